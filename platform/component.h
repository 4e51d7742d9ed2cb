// The component model: TComponent, class references and the class registry.
//
// A TComponent may have an owner. The owner destroys every component it
// owns when it is destroyed (last owned first); a component destroyed on
// its own leaves its owner's list first. A component has a Name (empty, or
// an identifier unique among the components of the same owner, compared
// without regard to case) and an integer Tag that the platform never reads.
// Both are published: every class's published properties begin with Name
// and Tag (Tag's default value is 0).
//
// A class reference (TComponentClass, a pointer to the class's TClass
// record) creates instances by class: it is what the designer and the form
// reader use where a virtual constructor would be used. Each component class
// C provides
//   static TComponentClass StaticClass();        // its own TClass record
//   TComponentClass ClassType() const override;  // returns StaticClass()
// and its TClass names its parent class, its factory and the properties it
// publishes itself (see platform/typinfo.h). The factory must construct a C
// with the given owner exactly as `new C(owner)` does.
//
// The class registry maps class names to class references; the form reader
// finds classes there. RegisterClass is idempotent for the same record and
// refuses a different record under a name already registered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exception.h"
#include "platform/typinfo.h"

namespace platform {

class TClass;
using TComponentClass = const TClass*;

class EComponentError : public Exception {
 public:
  explicit EComponentError(const std::string& message) : Exception(message) {}
};

class TComponent {
 public:
  // Joins `owner`'s list when owner is not null.
  explicit TComponent(TComponent* owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  static TComponentClass StaticClass();
  virtual TComponentClass ClassType() const;
  bool InheritsFrom(TComponentClass cls) const;

  const std::string& Name() const { return name_; }
  // Raises EComponentError for an invalid identifier or a name another
  // component of the same owner already has.
  void SetName(const std::string& name);
  int32_t Tag() const { return tag_; }
  void SetTag(int32_t tag) { tag_ = tag; }

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  // The owned components in creation order.
  TComponent* Components(int index) const { return components_.at(index); }
  // The owned component named `name` (case-insensitive), or nullptr.
  TComponent* FindComponent(std::string_view name) const;

  // Called by the form reader after all properties of the component (and of
  // the components it owns) have been read. The base does nothing.
  virtual void Loaded() {}

 private:
  void RemoveComponent(TComponent* child);

  TComponent* owner_;
  std::vector<TComponent*> components_;
  std::string name_;
  int32_t tag_ = 0;
};

// The class record behind a class reference.
class TClass {
 public:
  using Factory = TComponent* (*)(TComponent* owner);

  TClass(std::string name, TComponentClass parent, Factory factory, std::vector<TPropInfo> own_properties);

  const std::string& ClassName() const { return name_; }
  TComponentClass ClassParent() const { return parent_; }
  bool InheritsFrom(TComponentClass other) const;

  // Creates an instance of the class. With a non-null owner the owner owns
  // it; otherwise the caller must delete it.
  TComponent* Create(TComponent* owner) const { return factory_(owner); }

  // Published properties: the base class's first, then this class's own.
  std::vector<const TPropInfo*> PublishedProperties() const;
  const std::vector<TPropInfo>& OwnProperties() const { return own_; }
  // By name, case-insensitive; nullptr when not published.
  const TPropInfo* FindProperty(std::string_view name) const;

 private:
  std::string name_;
  TComponentClass parent_;
  Factory factory_;
  std::vector<TPropInfo> own_;
};

// A factory for TClass records: constructs C exactly as `new C(owner)`.
template <class C>
TComponent* ConstructComponent(TComponent* owner) {
  return new C(owner);
}

// The class registry. Registering is idempotent for the same record and
// raises EComponentError for another record under a registered name.
void RegisterClass(TComponentClass cls);
void UnRegisterClass(TComponentClass cls);
// The class registered under `name` (case-insensitive), or nullptr.
TComponentClass FindClass(std::string_view name);

}  // namespace platform
