/*
 * Keeps a form as a root component that owns everything placed on it, and turns it into text and
 * back through the platform's form streaming. Create and Load are the two ways to get a form; Drop
 * and Find then hand out references into the tree that root_ owns, and nothing reaches the disk
 * until Save. Platform exceptions from naming the root or reading a file are rethrown as
 * FormError.
 */
#include "designer/form_document.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/form_stream.h"
#include "platform/typinfo.h"

namespace mdbcare::designer {

std::string UniqueComponentName(const platform::TComponent& owner, const std::string& class_name) {
  std::string base = class_name;
  // A class named just "T" keeps its letter, since the base would otherwise be empty.
  if (base.size() > 1 && base[0] == 'T') base.erase(0, 1);
  for (int n = 1;; ++n) {
    const std::string name = base + std::to_string(n);
    // FindComponent covers the owned components, so the owner's own name is checked separately: on
    // a form called kepUtility1 the first TkepUtility becomes kepUtility2.
    if (owner.FindComponent(name) == nullptr && !platform::SameIdent(owner.Name(), name)) {
      return name;
    }
  }
}

FormDocument FormDocument::Create(const std::string& name) {
  auto root = std::make_unique<platform::TComponent>(nullptr);
  try {
    root->SetName(name);
  } catch (const platform::Exception& e) {
    throw FormError(e.what());
  }
  return FormDocument(std::move(root));
}

FormDocument FormDocument::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw FormError("cannot open form file '" + path + "'");
  try {
    return FormDocument(platform::ReadComponent(in));
  } catch (const platform::Exception& e) {
    throw FormError(path + ": " + e.what());
  }
}

std::string FormDocument::Text() const { return platform::WriteComponentToString(*root_); }

void FormDocument::Save(const std::string& path) const {
  const std::string text = Text();
  // In the same directory as the target, so the rename does not have to cross file systems.
  const std::string tmp = path + ".saving";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    // Pushes buffered text out so that a write error shows in the check below. The enclosing block
    // then closes the file before the rename.
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      throw FormError("cannot write form file '" + path + "'");
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::remove(tmp.c_str());
    throw FormError("cannot write form file '" + path + "': " + ec.message());
  }
}

platform::TComponent& FormDocument::Drop(const std::string& class_name) {
  platform::TComponentClass cls = platform::FindClass(class_name);
  if (cls == nullptr) {
    throw FormError("no registered component class '" + class_name + "'; install the package that provides it");
  }
  // Uses the class's own name rather than the caller's spelling of it.
  const std::string name = UniqueComponentName(*root_, cls->ClassName());
  // The root becomes the owner and frees the component, so the returned reference must not outlive
  // the form.
  platform::TComponent* c = cls->Create(root_.get());
  c->SetName(name);
  return *c;
}

platform::TComponent& FormDocument::Find(const std::string& name) {
  if (platform::SameIdent(root_->Name(), name)) return *root_;
  if (platform::TComponent* c = root_->FindComponent(name)) return *c;
  std::string names = root_->Name();
  for (int i = 0; i < root_->ComponentCount(); ++i) names += ", " + root_->Components(i)->Name();
  throw FormError("the form has no component '" + name + "' (it has " + names + ")");
}

}  // namespace mdbcare::designer
