// A form in the designer: a root component that owns the components dropped
// on it, kept in a text form file through the platform's form streaming
// (platform/form_stream.h).
//
// Create starts an empty form (a TComponent named like "Form1"); Drop
// creates an instance of a registered class on it under the first free
// name made of the class name without its leading "T" and a number
// ("kepUtility1", "kepUtility2", ...). Save writes the form to a temporary
// file beside the target and renames it over, so a failed save never
// leaves half a form; Load reads a form file back, which refuses unknown
// classes, properties and identifiers and properties that cannot be set.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/component.h"

namespace mdbcare::designer {

class FormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FormDocument {
 public:
  static FormDocument Create(const std::string& name = "Form1");
  // Throws FormError naming the file (and, for a bad form, its line).
  static FormDocument Load(const std::string& path);
  void Save(const std::string& path) const;
  std::string Text() const;

  platform::TComponent& root() { return *root_; }
  const platform::TComponent& root() const { return *root_; }
  // Throws FormError for a class that is not registered.
  platform::TComponent& Drop(const std::string& class_name);
  // The component on the form named `name`, or the root under its own name;
  // throws FormError naming the components that are there.
  platform::TComponent& Find(const std::string& name);

 private:
  explicit FormDocument(std::unique_ptr<platform::TComponent> root) : root_(std::move(root)) {}
  std::unique_ptr<platform::TComponent> root_;
};

// "kepUtility1" for TkepUtility when the owner has no component of that
// name yet, else the next free number.
std::string UniqueComponentName(const platform::TComponent& owner, const std::string& class_name);

}  // namespace mdbcare::designer
