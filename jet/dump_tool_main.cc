// A stand-alone `dump` for the reader's own tests, until the mdbcare
// command carries the subcommand: jet_dump FILE [TABLE...] [options].
#include <string>
#include <vector>

#include "cli/dump_command.h"

int main(int argc, char** argv) {
  return mdbcare::cli::RunDumpCommand(std::vector<std::string>(argv + 1, argv + argc));
}
