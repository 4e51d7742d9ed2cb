// The mdbcare command: a thin front end over the TkepUtility component.
//
//   mdbcare [COMMAND] [ARGS...]
//
// The first argument picks the subcommand from the table below; anything
// else (a file name) runs the default, compact. Each subcommand parses its
// own arguments.
#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "jet/allocator.h"

#ifndef MDBCARE_VERSION
#define MDBCARE_VERSION "unknown"
#endif

namespace mdbcare::cli {
namespace {

struct Subcommand {
  const char* name;
  const char* usage;
  const char* summary;
  int (*run)(const std::vector<std::string>& args);
  // True when the subcommand prints its own, fuller help for --help.
  bool own_help = false;
};

const Subcommand kSubcommands[] = {
    {"compact", "compact [FILE]", "compact FILE in place (the default command)", &RunCompactCommand},
    {"repair", "repair [--json] [FILE]", "repair FILE in place and print what was lost\n"
     "                          (the damaged original is kept beside it)", &RunRepairCommand},
    {"repair-compact", "repair-compact [--json] [FILE]", "repair FILE, then compact it", &RunRepairCompactCommand},
    {"select", "select [FILE]", "only choose and check FILE, then print its name", &RunSelectCommand},
    // ---- Rows added at merge time:
    {"check", "check [--json] FILE...", "verify FILE (read-only): findings, space, what a compaction gains\n"
     "                          (--password P; exit 1 when damaged)", &RunCheckCommand, true},
    {"dump", "dump FILE [TABLE...]", "print tables, columns and rows (--json: JSON lines; --system; --schema;\n"
     "                          --password-file F or --ask-password for a password)", &RunDumpCommand, true},
};

const Subcommand* Find(const std::string& name) {
  for (const Subcommand& s : kSubcommands)
    if (name == s.name) return &s;
  return nullptr;
}

void PrintHelp() {
  std::cout << "Usage: mdbcare [COMMAND] [FILE]\n"
               "       mdbcare --help | --version\n"
               "\n"
               "Repairs and compacts Microsoft Access databases in place: .mdb (Access 97-2003)\n"
               "and .accdb (Access 2007-2019, not encrypted ones).\n"
               "Without a COMMAND, mdbcare compacts: \"mdbcare shop.mdb\" is \"mdbcare compact shop.mdb\".\n"
               "\n"
               "Commands (\"mdbcare check --help\" and \"mdbcare dump --help\" tell more):\n";
  for (const Subcommand& s : kSubcommands) {
    std::string u = s.usage;
    u.resize(std::max<size_t>(u.size() + 2, 24), ' ');
    std::cout << "  " << u << s.summary << "\n";
  }
  std::cout << "\n"
               "FILE must exist and end in \".mdb\" or \".accdb\" exactly (lower case). Without FILE, mdbcare\n"
               "lists the .mdb files of the current directory on the terminal and asks for one;\n"
               "an empty answer, end of input, or no terminal cancels. Compaction writes the\n"
               "compacted copy to kepTemp.mdb beside FILE, which then replaces FILE in one step,\n"
               "keeping its permissions. Use \"--\" before a FILE that begins with '-', or that\n"
               "is named like a command.\n"
               "\n"
               "An .accdb file: the component takes .mdb files only, so compact, repair and\n"
               "repair-compact of an .accdb run the engine itself, with the same safety\n"
               "(kepTemp.accdb beside FILE, read back and verified, flushed, then one rename).\n"
               "A file with Office encryption is refused and left as it is.\n"
               "\n"
               "A database with a password: compact, repair and repair-compact take\n"
               "  --password-file FILE   the password is the first line of FILE\n"
               "  --ask-password         ask for it on the terminal (not echoed)\n"
               "  --password PW          PW itself; other users of the machine can read it\n"
               "                         in the process list, so prefer the two above\n"
               "Without the right password such a database is refused (\"Not a valid\n"
               "password.\") and left as it is; the result keeps its password.\n"
               "\n"
               "Exit status:\n"
               "  0  success\n"
               "  1  check: the database has error-level findings\n"
               "  2  wrong command line\n"
               "  3  cancelled, or the file is missing or not an .mdb file\n"
               "  4  the operation failed (the engine's reason is printed)\n"
               "  5  any other error (its message is printed)\n";
}

int Main(const std::vector<std::string>& argv) {
  if (!argv.empty() && (argv[0] == "--help" || argv[0] == "-h")) {
    PrintHelp();
    return kExitOk;
  }
  if (!argv.empty() && argv[0] == "--version") {
    std::cout << "mdbcare " << MDBCARE_VERSION << "\n";
    return kExitOk;
  }
  const Subcommand* cmd = argv.empty() ? nullptr : Find(argv[0]);
  std::vector<std::string> args = argv;
  if (cmd != nullptr) {
    args.erase(args.begin());
    for (const std::string& a : args) {
      if (cmd->own_help) break;
      if (a == "--") break;
      if (a == "--help" || a == "-h") {
        PrintHelp();
        return kExitOk;
      }
    }
  } else {
    cmd = Find("compact");
  }
  RegisterEngines();
  return cmd->run(args);
}

}  // namespace
}  // namespace mdbcare::cli

int main(int argc, char** argv) {
  jet::KeepLargeBuffersApart();
  try {
    return mdbcare::cli::Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "mdbcare: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "mdbcare: unexpected error\n";
  }
  return mdbcare::cli::kExitError;
}
