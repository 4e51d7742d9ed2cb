#include "platform/typinfo.h"

#include <charconv>
#include <limits>

#include "platform/component.h"

namespace platform {

const char* TypeKindName(TTypeKind kind) {
  switch (kind) {
    case TTypeKind::kInteger:
      return "Integer";
    case TTypeKind::kEnumeration:
      return "Enumeration";
    case TTypeKind::kString:
      return "String";
  }
  return "?";
}

TTypeInfo::TTypeInfo(std::string name, TTypeKind kind, int64_t min, int64_t max, std::vector<std::string> identifiers)
    : name_(std::move(name)), kind_(kind), min_(min), max_(max), identifiers_(std::move(identifiers)) {}

TTypeInfo TTypeInfo::Enumeration(std::string name, std::vector<std::string> identifiers) {
  // Computed before identifiers is moved away on the next line. Four identifiers give the range 0
  // to 3; an empty list gives a maximum of -1, so no ordinal passes the range check.
  int64_t max = static_cast<int64_t>(identifiers.size()) - 1;
  return TTypeInfo(std::move(name), TTypeKind::kEnumeration, 0, max, std::move(identifiers));
}

std::string TTypeInfo::EnumName(int64_t ordinal) const {
  if (ordinal < 0 || ordinal >= static_cast<int64_t>(identifiers_.size())) return {};
  return identifiers_[static_cast<size_t>(ordinal)];
}

// The first match wins, so an identifier listed twice yields its lower index.
std::optional<int64_t> TTypeInfo::EnumValue(std::string_view identifier) const {
  for (size_t i = 0; i < identifiers_.size(); ++i)
    if (identifiers_[i] == identifier) return static_cast<int64_t>(i);
  return std::nullopt;
}

// Properties keep a plain pointer to their type record, so the record is a function-local static
// that is built on first use and keeps one address. The limits are those of int32_t although
// values travel as int64_t: 2147483648 arrives intact and can be refused before a setter narrows
// it.
const TTypeInfo& IntegerType() {
  static const TTypeInfo t("Integer", TTypeKind::kInteger, std::numeric_limits<int32_t>::min(),
                           std::numeric_limits<int32_t>::max(), {});
  return t;
}

const TTypeInfo& StringType() {
  // The zero limits have no effect, because string writes do no range check.
  static const TTypeInfo t("string", TTypeKind::kString, 0, 0, {});
  return t;
}

// Only ASCII is accepted, whatever the locale: the bytes of an accented UTF-8 letter fail both
// tests. "_a1" passes and "1a" fails on its first character.
bool IsValidIdent(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

bool SameIdent(std::string_view a, std::string_view b) {
  // Equal lengths make b[i] valid for every index of a in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<const TPropInfo*> GetPropList(const TComponent& instance) {
  return instance.ClassType()->PublishedProperties();
}

const TPropInfo* GetPropInfo(const TComponent& instance, std::string_view name) {
  return instance.ClassType()->FindProperty(name);
}

namespace {

// Turns a failed lookup into an exception, so the typed accessors can use the result without a
// null test.
const TPropInfo& Find(const TComponent& instance, std::string_view name) {
  const TPropInfo* p = GetPropInfo(instance, name);
  if (p == nullptr)
    throw EPropertyError("Class " + instance.ClassType()->ClassName() + " has no published property " +
                         std::string(name));
  return *p;
}

// Being noreturn, it lets callers test the kind in one line and carry on below as if the kind were
// right.
[[noreturn]] void WrongKind(const TPropInfo& p, const char* wanted) {
  throw EPropertyError("Property " + p.name + " is of type " + p.type->Name() + ", not " + wanted);
}

void CheckWritable(const TPropInfo& p) {
  if (!p.IsWritable()) throw EPropertyError("Property " + p.name + " is read-only");
}

// Everything except a string counts as ordinal, so a kind added to TTypeKind would be sent to
// get_ord and set_ord.
bool IsOrdinal(const TPropInfo& p) { return p.type->Kind() != TTypeKind::kString; }

// The caller must already know that the property is ordinal. Writability is tested first, so a
// read-only property reports that even when the value is also out of range.
void SetOrdChecked(TComponent& instance, const TPropInfo& p, int64_t value) {
  CheckWritable(p);
  if (value < p.type->MinValue() || value > p.type->MaxValue())
    throw EPropertyError("Value " + std::to_string(value) + " is out of range for property " + p.name);
  p.set_ord(instance, value);
}

void SetEnumChecked(TComponent& instance, const TPropInfo& p, std::string_view identifier) {
  if (p.type->Kind() != TTypeKind::kEnumeration) WrongKind(p, "an enumeration");
  CheckWritable(p);
  std::optional<int64_t> v = p.type->EnumValue(identifier);
  if (!v) throw EPropertyError("\"" + std::string(identifier) + "\" is not an identifier of " + p.type->Name());
  p.set_ord(instance, *v);
}

}  // namespace

int64_t GetOrdProp(const TComponent& instance, std::string_view name) {
  const TPropInfo& p = Find(instance, name);
  // The kind must be settled before the accessor is called: FieldProperty fills only the pair that
  // suits the type, and calling an empty std::function throws std::bad_function_call instead of
  // EPropertyError. An enumeration passes here and yields its index.
  if (!IsOrdinal(p)) WrongKind(p, "an ordinal type");
  return p.get_ord(instance);
}

void SetOrdProp(TComponent& instance, std::string_view name, int64_t value) {
  const TPropInfo& p = Find(instance, name);
  if (!IsOrdinal(p)) WrongKind(p, "an ordinal type");
  SetOrdChecked(instance, p, value);
}

std::string GetStrProp(const TComponent& instance, std::string_view name) {
  const TPropInfo& p = Find(instance, name);
  if (IsOrdinal(p)) WrongKind(p, "string");
  return p.get_str(instance);
}

void SetStrProp(TComponent& instance, std::string_view name, const std::string& value) {
  const TPropInfo& p = Find(instance, name);
  if (IsOrdinal(p)) WrongKind(p, "string");
  CheckWritable(p);
  p.set_str(instance, value);
}

std::string GetEnumProp(const TComponent& instance, std::string_view name) {
  const TPropInfo& p = Find(instance, name);
  if (p.type->Kind() != TTypeKind::kEnumeration) WrongKind(p, "an enumeration");
  // A stored ordinal outside the enumeration gives an empty string, not an exception.
  return p.type->EnumName(p.get_ord(instance));
}

void SetEnumProp(TComponent& instance, std::string_view name, std::string_view identifier) {
  SetEnumChecked(instance, Find(instance, name), identifier);
}

std::string GetPropText(const TComponent& instance, const TPropInfo& prop) {
  switch (prop.type->Kind()) {
    case TTypeKind::kInteger:
      return std::to_string(prop.get_ord(instance));
    case TTypeKind::kEnumeration:
      return prop.type->EnumName(prop.get_ord(instance));
    case TTypeKind::kString:
      return prop.get_str(instance);
  }
  return {};
}

void SetPropText(TComponent& instance, const TPropInfo& prop, const std::string& text) {
  switch (prop.type->Kind()) {
    case TTypeKind::kInteger: {
      int64_t v = 0;
      const char* end = text.data() + text.size();
      // from_chars takes no leading space or plus sign, and it stops at the first character that
      // does not fit. For "12x" ptr stays at the x, so the comparison with end rejects the text.
      // "3000000000" parses as an int64_t and is then refused by the range check in SetOrdChecked.
      auto [ptr, ec] = std::from_chars(text.data(), end, v);
      if (text.empty() || ec != std::errc() || ptr != end)
        throw EPropertyError("\"" + text + "\" is not a valid integer for property " + prop.name);
      SetOrdChecked(instance, prop, v);
      return;
    }
    case TTypeKind::kEnumeration:
      SetEnumChecked(instance, prop, text);
      return;
    case TTypeKind::kString:
      CheckWritable(prop);
      prop.set_str(instance, text);
      return;
  }
}

}  // namespace platform
