// The engines the mdbcare command can reach through automation.
//
// No database engine exists in this build yet, so nothing is registered and
// the maintenance commands report that "DAO.DBEngine" is not a registered
// class. The engine's automation server registers itself here, for example
//   platform::RegisterOleClass("DAO.DBEngine", [] { return ...; });
#include "cli/commands.h"

namespace mdbcare::cli {

void RegisterEngines() {}

}  // namespace mdbcare::cli
