// `mdbcare dump`: prints the logical content of a database.
#pragma once

#include <string>
#include <vector>

namespace mdbcare::cli {

// Runs `dump` with the arguments that follow the subcommand name, e.g.
// {"shop.mdb", "Orders", "--json"}. Writes the dump to standard output and
// problems to standard error; returns an exit code of cli/exit_codes.h.
int RunDumpCommand(const std::vector<std::string>& args);

// The help text of `dump`.
const char* DumpCommandHelp();

}  // namespace mdbcare::cli
