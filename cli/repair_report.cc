#include "cli/repair_report.h"

#include <sstream>
#include <vector>

#include "cli/finding_json.h"
#include "cli/json_string.h"

namespace mdbcare::cli {
namespace {

std::vector<jet::RepairReport>& Reports() {
  static std::vector<jet::RepairReport> reports;
  return reports;
}

}  // namespace

void RecordRepairReport(const jet::RepairReport& report) { Reports().push_back(report); }

std::vector<jet::RepairReport> TakeRepairReports() {
  std::vector<jet::RepairReport> out;
  out.swap(Reports());
  return out;
}

std::string FormatRepairReport(const jet::RepairReport& r) {
  std::ostringstream out;
  auto leftovers = [&] {
    for (const std::string& f : r.leftovers)
      out << "A file left by an earlier, interrupted repair is in the way (not touched): " << f << "\n";
  };
  if (!r.repaired) {
    out << r.path << ": nothing to repair; the file was not changed.\n";
    leftovers();
    return out.str();
  }
  out << r.path << ": repaired (" << r.tables << " tables, " << r.rows << " rows kept).\n";
  // In the words of `mdbcare check`.
  out << "Damage found: " << r.errors << " error(s), " << r.warnings << " warning(s).\n";
  if (r.lost.empty()) {
    out << "Nothing was lost.\n";
  } else {
    out << "Lost:\n";
    for (const jet::Finding& f : r.lost) out << "  " << f.message << "\n";
  }
  for (const jet::RecoveryTable& t : r.recovery_tables) {
    out << t.reasons.size() << " row(s) of table '" << t.table << "' could not go back and are in table '" << t.name
        << "':\n";
    for (const std::string& why : t.reasons) out << "  " << why << "\n";
  }
  if (!r.unrelated.empty()) {
    out << r.unrelated.size() << " row(s) kept in their tables refer to no row of a related table:\n";
    for (const jet::Finding& f : r.unrelated) out << "  " << f.message << "\n";
  }
  out << "The original was kept as " << r.damaged_copy << ".\n";
  leftovers();
  return out.str();
}

std::string RepairReportJson(const jet::RepairReport& r) {
  std::ostringstream out;
  out << "{\"path\":";
  JsonString(out, r.path);
  out << ",\"repaired\":" << (r.repaired ? "true" : "false") << ",\"damaged_copy\":";
  if (r.damaged_copy.empty())
    out << "null";
  else
    JsonString(out, r.damaged_copy);
  out << ",\"leftovers\":[";
  for (size_t i = 0; i < r.leftovers.size(); ++i) {
    out << (i ? "," : "");
    JsonString(out, r.leftovers[i]);
  }
  out << "],\"tables\":" << r.tables << ",\"rows\":" << r.rows << ",\"errors\":" << r.errors
      << ",\"warnings\":" << r.warnings << ",\"damage\":";
  JsonFindings(out, r.damage);
  out << ",\"lost\":";
  JsonFindings(out, r.lost);
  out << ",\"unrelated\":";
  JsonFindings(out, r.unrelated);
  out << ",\"recovery_tables\":[";
  for (size_t i = 0; i < r.recovery_tables.size(); ++i) {
    const jet::RecoveryTable& t = r.recovery_tables[i];
    out << (i ? "," : "") << "{\"table\":";
    JsonString(out, t.table);
    out << ",\"name\":";
    JsonString(out, t.name);
    out << ",\"rows\":[";
    for (size_t k = 0; k < t.reasons.size(); ++k) {
      out << (k ? "," : "");
      JsonString(out, t.reasons[k]);
    }
    out << "]}";
  }
  out << ']';
  out << "}\n";
  return out.str();
}

}  // namespace mdbcare::cli
