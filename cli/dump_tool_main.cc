// A stand-alone `dump` for the reader's own tests, until the mdbcare
// command carries the subcommand: jet_dump FILE [TABLE...] [options].
#include <string>
#include <vector>

#include "cli/dump_command.h"
#include "jet/tools/tool_main.h"

int main(int argc, char** argv) {
  if (std::optional<int> rc = jet::AnswerHelpOrVersion(argc, argv, "jet_dump", mdbcare::cli::DumpCommandHelp()))
    return *rc;
  return mdbcare::cli::RunDumpCommand(std::vector<std::string>(argv + 1, argv + argc));
}
