// Where the engine's repair report meets the mdbcare command: the report
// for people and as JSON, and how it reaches the command.
//
// The component calls "RepairDataBase" through automation and learns only
// whether it returned; the report of what the repair kept and lost travels
// beside it: the engine's server hands it to RecordRepairReport (hooked up
// in cli/engines.cc), and the repair commands print it after the run.
#pragma once

#include <string>
#include <vector>

#include "jet/repair/repair.h"

namespace mdbcare::cli {

void RecordRepairReport(const jet::RepairReport& report);
// The reports recorded since the last call, oldest first; clears them.
std::vector<jet::RepairReport> TakeRepairReports();

// The report for people: one line per loss, the name of the kept original.
std::string FormatRepairReport(const jet::RepairReport& report);
// The report as one JSON object on one line (`mdbcare repair --json`);
// findings as `check --json` writes them.
std::string RepairReportJson(const jet::RepairReport& report);

}  // namespace mdbcare::cli
