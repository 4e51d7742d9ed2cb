// The engine's own path for ACE databases (".accdb"), which the component
// does not take: it validates ".mdb" names by design (cli/ace_command.cc).
#pragma once

#include <string>

#include "kepUtility/kepUtility.h"

namespace mdbcare::cli {

// True for a name that ends in ".accdb" (lower case, as ".mdb" must be).
bool IsAceFileName(const std::string& path);

// Runs the maintenance operations `options` names on the .accdb `file` with
// the component's engine (its GetDAO_Object, so a running engine's password
// applies) and the calls the component makes for an .mdb: RepairDataBase in
// place; CompactDataBase to kepTemp.accdb beside the file, which then takes
// its name in one rename with its permissions. False when the engine failed
// (its reason is the last OLE error); the file is then as it was, or as the
// repair left it.
bool RunAceOperations(kepUtility::TkepUtility& component, kepUtility::TkepUtility_Options options,
                      const std::string& file);

}  // namespace mdbcare::cli
