// Where the engine's repair report meets the mdbcare command.
//
// The component calls "RepairDataBase" through automation and learns only
// whether it returned; the report of what the repair kept and lost travels
// beside it: the engine's server hands it to RecordRepairReport (hooked up
// in cli/engines.cc), and the repair commands print it after the run.
#pragma once

#include <vector>

#include "jet/repair/repair.h"

namespace mdbcare::cli {

void RecordRepairReport(const jet::RepairReport& report);
// The reports recorded since the last call, oldest first; clears them.
std::vector<jet::RepairReport> TakeRepairReports();

}  // namespace mdbcare::cli
