// The engines the mdbcare command can reach through automation: the Jet
// engine's "DAO.DBEngine" server (dao/dbengine.h), checking with the
// engine's verifier, reporting progress to the console's busy cursor,
// handing repair reports to the repair commands (cli/repair_report.h) and
// its notes (a stale lock file, a wait for another run) to stderr.
#include <iostream>

#include "cli/commands.h"
#include "cli/repair_report.h"
#include "dao/dbengine.h"

namespace mdbcare::cli {

void RegisterEngines() {
  dao::EngineConfig config;
  config.on_repair = RecordRepairReport;
  config.on_notice = [](const std::string& text) { std::cerr << "mdbcare: " << text << "\n"; };
  dao::RegisterDBEngine(config);
}

}  // namespace mdbcare::cli
