/*
 * Reads and writes a component's published properties by name and text, and lays them out as a
 * table. Reading copies the type information and current values into plain rows, which do not
 * follow later changes to the component. Setting looks the property up, refuses what can be
 * refused from its type information alone, and leaves the rest to the platform's conversion, whose
 * errors are passed on as InspectorError.
 */
#include "designer/property_sheet.h"

#include <algorithm>
#include <sstream>

#include "platform/typinfo.h"

namespace mdbcare::designer {
namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

std::vector<PropertyRow> InspectProperties(const platform::TComponent& c) {
  std::vector<PropertyRow> rows;
  for (const platform::TPropInfo* p : platform::GetPropList(c)) {
    // The values are given by position, so they must stay in the order of PropertyRow's fields.
    // The row is read-only when the property is not writable.
    PropertyRow r{p->name,
                  p->type->Name(),
                  platform::TypeKindName(p->type->Kind()),
                  platform::GetPropText(c, *p),
                  !p->IsWritable(),
                  p->IsStored(),
                  {}};
    if (p->type->Kind() == platform::TTypeKind::kEnumeration) r.identifiers = p->type->Identifiers();
    rows.push_back(std::move(r));
  }
  return rows;
}

void SetProperty(platform::TComponent& c, const std::string& name, const std::string& text) {
  const platform::TPropInfo* p = platform::GetPropInfo(c, name);
  const std::string cls = c.ClassType()->ClassName();
  if (p == nullptr) {
    std::vector<std::string> names;
    // Gathered just for the message, so that the user sees which names would have worked.
    for (const platform::TPropInfo* q : platform::GetPropList(c)) names.push_back(q->name);
    throw InspectorError(cls + " has no published property '" + name + "' (it has " + Join(names) + ")");
  }
  if (!p->IsWritable()) {
    throw InspectorError(cls + "." + p->name + " is read-only and cannot be set");
  }
  // Checked before the conversion so that the message can list the valid identifiers.
  if (p->type->Kind() == platform::TTypeKind::kEnumeration && !p->type->EnumValue(text)) {
    throw InspectorError("'" + text + "' is not a value of " + p->type->Name() + " for " + cls + "." + p->name +
                         "; valid values: " + Join(p->type->Identifiers()));
  }
  // Catches what the check above does not cover, such as text that is no number for an integer
  // property. The message gets the class and property name in front.
  try {
    platform::SetPropText(c, *p, text);
  } catch (const platform::Exception& e) {
    throw InspectorError(cls + "." + p->name + ": " + e.what());
  }
}

std::string FormatProperties(const std::vector<PropertyRow>& rows) {
  // The starting widths are the lengths of the headings "Property", "Type" and "Value", so a table
  // without rows still lines up.
  std::size_t wn = 8, wt = 4, wv = 5;
  for (const PropertyRow& r : rows) {
    wn = std::max(wn, r.name.size());
    wt = std::max(wt, r.type.size());
    // Leaves room for the two quotation marks put around strings below.
    wv = std::max(wv, r.value.size() + 2);
  }
  std::ostringstream out;
  // Pads to the column width plus two spaces: "Tag" in a column of 8 gets 7 spaces, 10 characters
  // in all. The min keeps the unsigned subtraction from wrapping if the text is wider than the
  // column.
  auto cell = [&](const std::string& s, std::size_t w) { out << s << std::string(w - std::min(w, s.size()) + 2, ' '); };
  cell("Property", wn);
  cell("Type", wt);
  cell("Value", wv);
  out << "Access\n";
  for (const PropertyRow& r : rows) {
    cell(r.name, wn);
    cell(r.type, wt);
    // The quotation marks make an empty string visible in the table.
    cell(r.kind == "String" ? "\"" + r.value + "\"" : r.value, wv);
    out << (r.read_only ? "read-only" : "read-write");
    if (!r.identifiers.empty()) out << "  (" << Join(r.identifiers) << ")";
    out << "\n";
  }
  return out.str();
}

}  // namespace mdbcare::designer
