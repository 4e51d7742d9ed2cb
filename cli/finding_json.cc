/*
 * Writes findings to a stream as compact JSON, the array form calling the object form for each
 * element.
 */
#include "cli/finding_json.h"

#include <ostream>

#include "cli/json_string.h"

namespace mdbcare::cli {

void JsonFinding(std::ostream& out, const jet::Finding& f) {
  out << "{\"severity\":";
  JsonString(out, jet::SeverityName(f.severity));
  out << ",\"kind\":";
  JsonString(out, jet::FindingKindName(f.kind));
  out << ",\"table\":";
  // An empty name means no table and becomes null; message and repair_loses stay strings even when
  // empty.
  if (f.table.empty())
    out << "null";
  else
    JsonString(out, f.table);
  out << ",\"page\":";
  if (f.page == jet::kNoPage)
    out << "null";
  else
    out << f.page;
  out << ",\"row\":";
  if (f.row == jet::kNoRow)
    out << "null";
  else
    out << f.row;
  out << ",\"message\":";
  JsonString(out, f.message);
  out << ",\"repairable\":" << (f.repairable ? "true" : "false") << ",\"repair_loses\":";
  JsonString(out, f.repair_loses);
  out << "}";
}

void JsonFindings(std::ostream& out, const std::vector<jet::Finding>& findings) {
  out << '[';
  for (size_t i = 0; i < findings.size(); ++i) {
    // The comma goes before each element but the first, so an empty list gives [].
    if (i) out << ',';
    JsonFinding(out, findings[i]);
  }
  out << ']';
}

}  // namespace mdbcare::cli
