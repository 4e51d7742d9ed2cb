// Entry points of the mdbcare subcommands.
//
// Each subcommand is one function that takes the arguments after its name
// and returns the process's exit code (cli/exit_codes.h). It writes its
// results on stdout and its errors on stderr, and catches everything it
// can explain; main() turns anything that still escapes into kExitError.
// A subcommand is added by declaring its entry point here and adding one
// row to the table in cli/main.cc.
#pragma once

#include <string>
#include <vector>

#include "kepUtility/kepUtility.h"

namespace mdbcare::cli {

// Runs TkepUtility with the given options on an optional FILE argument
// (without one the open dialog asks). `verb` names the operation in
// messages ("compact", "repair", ...).
int RunComponentCommand(kepUtility::TkepUtility_Options options, const std::string& verb,
                        const std::vector<std::string>& args);

int RunCompactCommand(const std::vector<std::string>& args);        // compact [FILE]
int RunRepairCommand(const std::vector<std::string>& args);         // repair [FILE]
int RunRepairCompactCommand(const std::vector<std::string>& args);  // repair-compact [FILE]
int RunSelectCommand(const std::vector<std::string>& args);         // select [FILE]

// ---- Commands on the engine directly (one declaration each, rows in cli/main.cc):
int RunCheckCommand(const std::vector<std::string>& args);  // check [--json] FILE... (cli/check_command.cc)
int RunDumpCommand(const std::vector<std::string>& args);   // dump FILE [TABLE...] (cli/dump_command.cc)

// Registers the database engines the product ships with the automation
// class registry (cli/engines.cc). Called once by main() before any
// subcommand runs. Only a real engine may be registered here: with none,
// the maintenance commands fail with the automation system's "not
// registered" error, which is the truth.
void RegisterEngines();

}  // namespace mdbcare::cli
