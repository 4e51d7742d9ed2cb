// The engines the mdbcare command can reach through automation: the Jet
// engine's "DAO.DBEngine" server (dao/dbengine.h), checking with the
// engine's verifier and reporting progress to the console's busy cursor.
#include "cli/commands.h"
#include "dao/dbengine.h"

namespace mdbcare::cli {

void RegisterEngines() { dao::RegisterDBEngine(); }

}  // namespace mdbcare::cli
