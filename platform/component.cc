/*
 * Implements component ownership, naming and class lookup at run time. A component enters its
 * owner's list when constructed and leaves it when destroyed, which lets the owner's destructor
 * empty the list by deleting from its end. A class describes itself in a static TClass record
 * linked to its parent's, and inheritance tests and property searches walk these links. A
 * process-wide registry behind a mutex finds records by name; it stores only pointers, so a record
 * must stay alive while registered.
 */
#include "platform/component.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace platform {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_ != nullptr) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  // Last owned first; each child's destructor takes itself off the list.
  while (!components_.empty()) delete components_.back();
  // Without this step the owner would keep a dangling pointer, and its own destructor would delete
  // this component a second time.
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

// Erasing keeps the remaining children in creation order, which Components and the destruction
// order depend on.
void TComponent::RemoveComponent(TComponent* child) {
  auto it = std::find(components_.begin(), components_.end(), child);
  if (it != components_.end()) components_.erase(it);
}

// The record is built once, on the first call. Its address is the identity of the class, since
// InheritsFrom compares pointers.
TComponentClass TComponent::StaticClass() {
  static const TClass cls("TComponent", nullptr, &ConstructComponent<TComponent>,
                          {
                              [] {
                                TPropInfo p;
                                p.name = "Name";
                                p.type = &StringType();
                                p.get_str = [](const TComponent& c) { return c.Name(); };
                                p.set_str = [](TComponent& c, const std::string& v) { c.SetName(v); };
                                return p;
                              }(),
                              [] {
                                TPropInfo p;
                                p.name = "Tag";
                                p.type = &IntegerType();
                                p.get_ord = [](const TComponent& c) { return static_cast<int64_t>(c.Tag()); };
                                // Ordinal properties travel as int64_t, so the value is narrowed
                                // to the 32 bits of Tag here.
                                p.set_ord = [](TComponent& c, int64_t v) { c.SetTag(static_cast<int32_t>(v)); };
                                p.default_ord = 0;
                                return p;
                              }(),
                          });
  return &cls;
}

TComponentClass TComponent::ClassType() const { return StaticClass(); }

bool TComponent::InheritsFrom(TComponentClass cls) const { return ClassType()->InheritsFrom(cls); }

void TComponent::SetName(const std::string& name) {
  if (name == name_) return;
  if (!name.empty() && !IsValidIdent(name)) throw EComponentError("\"" + name + "\" is not a valid component name");
  // An empty name skips both checks, so an owner may have several unnamed components. When only
  // the case changes, as from "shop" to "Shop", the lookup finds this component itself, hence the
  // comparison with this.
  if (!name.empty() && owner_ != nullptr) {
    TComponent* other = owner_->FindComponent(name);
    if (other != nullptr && other != this) throw EComponentError("A component named " + name + " already exists");
  }
  name_ = name;
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  // Without this an empty name would match the first unnamed child.
  if (name.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameIdent(c->Name(), name)) return c;
  return nullptr;
}

TClass::TClass(std::string name, TComponentClass parent, Factory factory, std::vector<TPropInfo> own_properties)
    : name_(std::move(name)), parent_(parent), factory_(factory), own_(std::move(own_properties)) {}

// The walk starts at the class itself, so a class inherits from itself; a null argument gives
// false.
bool TClass::InheritsFrom(TComponentClass other) const {
  for (TComponentClass c = this; c != nullptr; c = c->parent_)
    if (c == other) return true;
  return false;
}

// The recursion puts the root class's properties first. The pointers refer into the records and
// are valid as long as those are.
std::vector<const TPropInfo*> TClass::PublishedProperties() const {
  std::vector<const TPropInfo*> out;
  if (parent_ != nullptr) out = parent_->PublishedProperties();
  for (const TPropInfo& p : own_) out.push_back(&p);
  return out;
}

// Searches from the class towards the root, so a property declared again in a derived class hides
// the parent's, whereas PublishedProperties lists both.
const TPropInfo* TClass::FindProperty(std::string_view name) const {
  for (TComponentClass c = this; c != nullptr; c = c->parent_)
    for (const TPropInfo& p : c->own_)
      if (SameIdent(p.name, name)) return &p;
  return nullptr;
}

namespace {

struct ClassRegistry {
  std::mutex mu;
  std::vector<TComponentClass> classes;
};

// The base class is always known, so a form may use a plain TComponent as
// its root.
ClassRegistry& Registry() {
  static ClassRegistry r{{}, {TComponent::StaticClass()}};
  return r;
}

}  // namespace

void RegisterClass(TComponentClass cls) {
  ClassRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (TComponentClass c : r.classes) {
    // Tested before the name, because a record registered again would otherwise collide with
    // itself.
    if (c == cls) return;
    if (SameIdent(c->ClassName(), cls->ClassName()))
      throw EComponentError("A class named " + cls->ClassName() + " is already registered");
  }
  r.classes.push_back(cls);
}

void UnRegisterClass(TComponentClass cls) {
  ClassRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::erase(r.classes, cls);
}

TComponentClass FindClass(std::string_view name) {
  ClassRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (TComponentClass c : r.classes)
    if (SameIdent(c->ClassName(), name)) return c;
  return nullptr;
}

}  // namespace platform
