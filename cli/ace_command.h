// The engine's own path for ACE databases (".accdb"), which the component
// does not take (cli/ace_command.cc).
#pragma once

#include <optional>
#include <string>

#include "kepUtility/kepUtility.h"

namespace mdbcare::cli {

// True for a name that ends in ".accdb" (lower case, as ".mdb" must be).
bool IsAceFileName(const std::string& path);

// Compacts and/or repairs FILE in place through the engine (options as the
// component's); returns the exit code. The password, if any, is wiped.
int RunAceCommand(kepUtility::TkepUtility_Options options, const std::string& verb, const std::string& file,
                  std::optional<std::string> password, bool json);

}  // namespace mdbcare::cli
