// The automation variant: the values that travel in automation calls.
//
// Unassigned (the default, "no value") and Null ("no valid value") are two
// distinct values. Besides them a Variant holds a boolean, an integer, a
// UTF-16 string, a string by reference (a pointer to a UTF-16 string that
// the caller owns and keeps alive for the call), or a reference to an
// automation object (DispatchRef, which keeps the object alive). Assigning
// Unassigned to a variant that holds an object releases the object.
//
// Reading a value of another type raises EVariantError; there are no
// implicit conversions between types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/dispatch.h"
#include "platform/exception.h"

namespace platform {

enum class VarType { kUnassigned, kNull, kBoolean, kInteger, kString, kStringRef, kDispatch };

// "Unassigned", "Null", "Boolean", "Integer", "String", "String by reference",
// "Dispatch".
const char* VarTypeName(VarType type);

// A variant used in a way its value does not allow, including a late-bound
// call on a variant that holds no object (Null or Unassigned).
class EVariantError : public Exception {
 public:
  explicit EVariantError(const std::string& message) : Exception(message) {}
};

class Variant {
 public:
  Variant() = default;
  static Variant Unassigned() { return Variant(); }
  static Variant Null();
  explicit Variant(bool b) : v_(b) {}
  explicit Variant(int32_t i) : v_(static_cast<int64_t>(i)) {}
  explicit Variant(int64_t i) : v_(i) {}
  explicit Variant(std::u16string s) : v_(std::move(s)) {}
  explicit Variant(DispatchRef d);
  Variant(const char*) = delete;  // say which string type is meant
  // A string by reference; `s` must outlive every use of the variant.
  static Variant StringRef(std::u16string* s);
  // A UTF-16 string converted from UTF-8 (platform/utf.h).
  static Variant FromUtf8(std::string_view s);

  VarType Type() const;
  bool IsUnassigned() const { return Type() == VarType::kUnassigned; }
  bool IsNull() const { return Type() == VarType::kNull; }

  bool AsBoolean() const;
  int64_t AsInteger() const;
  // The string of a kString or kStringRef variant.
  const std::u16string& AsString() const;
  // The referenced string of a kStringRef variant (writable).
  std::u16string* StringPtr() const;
  // The string, converted to UTF-8.
  std::string ToUtf8() const;
  const DispatchRef& AsDispatch() const;

 private:
  struct NullTag {
    bool operator==(const NullTag&) const = default;
  };
  using Value = std::variant<std::monostate, NullTag, bool, int64_t, std::u16string, std::u16string*, DispatchRef>;
  [[noreturn]] void Wrong(const char* wanted) const;

  Value v_;
};

}  // namespace platform
