// The mdbcare command: a thin front end over the TkepUtility component.
//
//   mdbcare [COMMAND] [ARGS...]
//
// The first argument picks the subcommand from the table below; a file
// name or an option runs the default, compact. A first word that is
// neither a command nor a file that exists, and does not look like a file
// name, is a mistyped command: it is refused with the nearest command
// named, never taken for a file. Each subcommand parses its own arguments.
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/help.h"
#include "jet/base/allocator.h"

namespace mdbcare::cli {
namespace {

struct Subcommand {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
  // True when the subcommand prints its own, fuller help for --help.
  bool own_help = false;
};

// The usage and summary of each row are in cli/help.cc.
const Subcommand kSubcommands[] = {
    {"compact", &RunCompactCommand},
    {"repair", &RunRepairCommand},
    {"repair-compact", &RunRepairCompactCommand},
    {"select", &RunSelectCommand},
    // ---- Commands on the engine directly, each with its own help:
    {"check", &RunCheckCommand, true},
    {"dump", &RunDumpCommand, true},
};

const Subcommand* Find(const std::string& name) {
  for (const Subcommand& s : kSubcommands)
    if (name == s.name) return &s;
  return nullptr;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn `a` into `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// A word that can only be meant as a command: no such file, and nothing of
// a file name about it (no dot, no slash).
bool LooksLikeACommand(const std::string& word) {
  struct stat st;
  if (word.empty() || word[0] == '-' || ::lstat(word.c_str(), &st) == 0) return false;
  return word.find('.') == std::string::npos && word.find('/') == std::string::npos;
}

int UnknownCommand(const std::string& word) {
  std::string best;
  size_t best_distance = SIZE_MAX;
  for (const Subcommand& s : kSubcommands) {
    size_t d = EditDistance(word, s.name);
    if (d < best_distance) {
      best_distance = d;
      best = s.name;
    }
  }
  std::cerr << "mdbcare: '" << word << "' is not a command";
  if (best_distance <= std::max<size_t>(2, word.size() / 3)) {
    std::cerr << "; did you mean 'mdbcare " << best << "'?";
  } else {
    std::cerr << "; the commands are";
    for (const Subcommand& s : kSubcommands) std::cerr << " " << s.name;
  }
  std::cerr << " (see mdbcare --help; use \"mdbcare -- " << word << "\" for a file of that name)\n";
  return kExitUsage;
}

// A command named after the options ("mdbcare -v check a.mdb") would
// otherwise be taken for a missing file, and the files after it compacted
// in place where a read-only check was meant. Such a word (a command's
// name, and no file of that name) is refused before any file is touched.
int MisplacedCommand(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (Find(a) == nullptr || !LooksLikeACommand(a)) continue;
    std::cerr << "mdbcare: '" << a << "' is a command and comes first: \"mdbcare " << a
              << " [OPTIONS] FILE...\" (see mdbcare --help; use \"./" << a << "\" for a file of that name)\n";
    return kExitUsage;
  }
  return kExitOk;
}

int Main(const std::vector<std::string>& argv) {
  if (!argv.empty() && (argv[0] == "--help" || argv[0] == "-h")) {
    std::cout << MainHelp();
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
        std::cout << MainHelp();
        return kExitOk;
      }
    }
  } else {
    if (!argv.empty() && LooksLikeACommand(argv[0])) return UnknownCommand(argv[0]);
    if (int code = MisplacedCommand(args); code != kExitOk) return code;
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
