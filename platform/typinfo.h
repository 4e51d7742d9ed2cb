// Run-time type information for published properties.
//
// A component class publishes an ordered list of properties (see TClass in
// platform/component.h); a designer's property inspector, the form streaming
// of platform/form_stream.h and application code all reach them through the
// functions here, by name, without compile-time knowledge of the class.
//
// Contract:
// - A property has a name, a type (TTypeInfo), a reader and possibly a
//   writer. Readable = has a reader (every published property has one).
//   Writable = has a writer. Stored = writable and not marked "not stored";
//   a property without a writer is never stored, whatever its flag says.
// - An optional default value (ordinal types only) means "not written to a
//   form when the value equals it"; a property without one is always written.
// - Enumerations keep their identifiers in declaration order; the ordinal of
//   an identifier is its index.
// - Setting through RTTI a property that has no writer, a name that the class
//   does not publish, an identifier the enumeration does not have, an ordinal
//   out of range, or a value of the wrong kind raises EPropertyError. Nothing
//   is changed in that case.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/exception.h"

namespace platform {

class TComponent;

enum class TTypeKind {
  kInteger,      // a signed 32-bit integer
  kEnumeration,  // an ordinal with named values
  kString,       // an 8-bit (UTF-8 on Linux) string
};

// "Integer", "Enumeration", "String".
const char* TypeKindName(TTypeKind kind);

class TTypeInfo {
 public:
  // An enumeration type named `name` with the identifiers in ordinal order.
  static TTypeInfo Enumeration(std::string name, std::vector<std::string> identifiers);

  const std::string& Name() const { return name_; }
  TTypeKind Kind() const { return kind_; }
  // Lowest and highest ordinal allowed.
  int64_t MinValue() const { return min_; }
  int64_t MaxValue() const { return max_; }
  // Enumeration only: the identifiers, in ordinal order.
  const std::vector<std::string>& Identifiers() const { return identifiers_; }
  // Enumeration only: the identifier of `ordinal`; empty when out of range.
  std::string EnumName(int64_t ordinal) const;
  // Enumeration only: the ordinal of `identifier` (exact, case-sensitive
  // match); nullopt when there is none.
  std::optional<int64_t> EnumValue(std::string_view identifier) const;

 private:
  friend const TTypeInfo& IntegerType();
  friend const TTypeInfo& StringType();
  TTypeInfo(std::string name, TTypeKind kind, int64_t min, int64_t max, std::vector<std::string> identifiers);

  std::string name_;
  TTypeKind kind_;
  int64_t min_;
  int64_t max_;
  std::vector<std::string> identifiers_;
};

// The shared type records of the built-in types.
const TTypeInfo& IntegerType();  // "Integer"
const TTypeInfo& StringType();   // "string"

// One published property. Accessors receive the instance as TComponent; the
// class that publishes the property guarantees the dynamic type.
struct TPropInfo {
  std::string name;
  const TTypeInfo* type = nullptr;
  // Ordinal types (integer, enumeration).
  std::function<int64_t(const TComponent&)> get_ord;
  std::function<void(TComponent&, int64_t)> set_ord;
  // Strings.
  std::function<std::string(const TComponent&)> get_str;
  std::function<void(TComponent&, const std::string&)> set_str;
  // False marks a writable property that is still not written to forms.
  bool stored_flag = true;
  // Ordinal types: the value that is not written to a form.
  std::optional<int64_t> default_ord;

  bool IsReadable() const { return get_ord || get_str; }
  bool IsWritable() const { return set_ord || set_str; }
  bool IsStored() const { return IsWritable() && stored_flag; }
};

class EPropertyError : public Exception {
 public:
  explicit EPropertyError(const std::string& message) : Exception(message) {}
};

// How a field-backed property may be reached.
enum class PropAccess { kReadOnly, kReadWrite };

// A property that reads and writes the field `field` of class C straight,
// with no code run on either side. F is an integral or enumeration type for
// ordinal types, std::string for strings.
template <class C, class F>
TPropInfo FieldProperty(std::string name, const TTypeInfo& type, F C::*field, PropAccess access) {
  TPropInfo p;
  p.name = std::move(name);
  p.type = &type;
  if constexpr (std::is_same_v<F, std::string>) {
    p.get_str = [field](const TComponent& c) { return static_cast<const C&>(c).*field; };
    if (access == PropAccess::kReadWrite)
      p.set_str = [field](TComponent& c, const std::string& v) { static_cast<C&>(c).*field = v; };
  } else {
    p.get_ord = [field](const TComponent& c) { return static_cast<int64_t>(static_cast<const C&>(c).*field); };
    if (access == PropAccess::kReadWrite)
      p.set_ord = [field](TComponent& c, int64_t v) { static_cast<C&>(c).*field = static_cast<F>(v); };
  }
  return p;
}

// The published properties of the instance's class, base class first.
std::vector<const TPropInfo*> GetPropList(const TComponent& instance);
// The published property `name` (case-insensitive, as identifiers of the
// platform are), or nullptr.
const TPropInfo* GetPropInfo(const TComponent& instance, std::string_view name);

// Typed access by name; each raises EPropertyError as the contract says.
int64_t GetOrdProp(const TComponent& instance, std::string_view name);
void SetOrdProp(TComponent& instance, std::string_view name, int64_t value);
std::string GetStrProp(const TComponent& instance, std::string_view name);
void SetStrProp(TComponent& instance, std::string_view name, const std::string& value);
std::string GetEnumProp(const TComponent& instance, std::string_view name);
void SetEnumProp(TComponent& instance, std::string_view name, std::string_view identifier);

// The value as an inspector shows it: decimal for integers, the identifier
// for enumerations, the text itself for strings.
std::string GetPropText(const TComponent& instance, const TPropInfo& prop);
// Sets from the inspector's text (decimal, identifier, or the text itself).
void SetPropText(TComponent& instance, const TPropInfo& prop, const std::string& text);

// Whether `name` is a valid identifier (letter or '_', then letters, digits
// or '_').
bool IsValidIdent(std::string_view name);
// ASCII case-insensitive equality, the platform's rule for identifiers.
bool SameIdent(std::string_view a, std::string_view b);

}  // namespace platform
