#include "platform/variant.h"

#include "platform/utf.h"

namespace platform {

const char* VarTypeName(VarType type) {
  switch (type) {
    case VarType::kUnassigned:
      return "Unassigned";
    case VarType::kNull:
      return "Null";
    case VarType::kBoolean:
      return "Boolean";
    case VarType::kInteger:
      return "Integer";
    case VarType::kString:
      return "String";
    case VarType::kStringRef:
      return "String by reference";
    case VarType::kDispatch:
      return "Dispatch";
  }
  return "?";
}

Variant Variant::Null() {
  Variant v;
  v.v_ = NullTag{};
  return v;
}

Variant::Variant(DispatchRef d) : v_(std::move(d)) {}

Variant Variant::StringRef(std::u16string* s) {
  Variant v;
  v.v_ = s;
  return v;
}

Variant Variant::FromUtf8(std::string_view s) { return Variant(Utf8ToUtf16(s)); }

// The cast holds only while VarType lists its enumerators in the order of the alternatives in
// Value: index 0 is kUnassigned, 3 is kInteger, 6 is kDispatch. Change both lists together.
VarType Variant::Type() const { return static_cast<VarType>(v_.index()); }

// Being noreturn, it lets the accessors end without a return statement after calling it.
void Variant::Wrong(const char* wanted) const {
  throw EVariantError(std::string("Invalid variant type conversion: ") + VarTypeName(Type()) + " is not " + wanted);
}

bool Variant::AsBoolean() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  Wrong("Boolean");
}

int64_t Variant::AsInteger() const {
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return *i;
  Wrong("Integer");
}

const std::u16string& Variant::AsString() const {
  if (const std::u16string* s = std::get_if<std::u16string>(&v_)) return *s;
  // A by-reference variant yields the caller's string itself, so later changes to that string show
  // through the returned reference.
  if (std::u16string* const* p = std::get_if<std::u16string*>(&v_)) return **p;
  Wrong("a String");
}

std::u16string* Variant::StringPtr() const {
  if (std::u16string* const* p = std::get_if<std::u16string*>(&v_)) return *p;
  Wrong("a String by reference");
}

std::string Variant::ToUtf8() const { return Utf16ToUtf8(AsString()); }

const DispatchRef& Variant::AsDispatch() const {
  if (const DispatchRef* d = std::get_if<DispatchRef>(&v_)) return *d;
  Wrong("a Dispatch");
}

}  // namespace platform
