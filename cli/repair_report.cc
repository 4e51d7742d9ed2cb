/*
 * Holds repair reports in one process-wide list: recording appends a copy, and taking swaps the
 * list out, leaving it empty.
 */
#include "cli/repair_report.h"

#include <vector>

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

}  // namespace mdbcare::cli
