// A stand-alone driver: jet_repair [--json] [--password PW] FILE.
// Repairs FILE in place and prints the repair report (exit 0), or the
// engine's reason for refusing (exit 1). The engine and its report alone,
// without the component or the automation server (the crash test kills it
// at random moments).
#include <iostream>
#include <string>
#include <vector>

#include "cli/repair_report.h"
#include "jet/base/allocator.h"
#include "jet/base/error.h"
#include "jet/repair/repair.h"
#include "jet/tools/tool_main.h"

namespace {

const char kUsage[] =
    "usage: jet_repair [--json] [--password PW] [--] FILE\n"
    "\n"
    "Repairs the database FILE in place (a sound file is left as it is; the\n"
    "damaged original is kept beside it) and prints what was kept and lost.\n"
    "\n"
    "  --json          print the report as JSON\n"
    "  --password PW   the database password\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "\n"
    "Exit status: 0 the report was printed, 1 the repair failed (the reason is\n"
    "printed), 2 wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
  jet::KeepLargeBuffersApart();
  if (std::optional<int> rc = jet::AnswerHelpOrVersion(argc, argv, "jet_repair", kUsage)) return *rc;
  bool json = false;
  std::vector<std::string> files;
  jet::RepairOptions options;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!options_done && a == "--")
      options_done = true;
    else if (!options_done && a == "--json")
      json = true;
    else if (!options_done && a == "--password" && i + 1 < argc)
      options.password = argv[++i];
    else if (!options_done && a.size() > 1 && a[0] == '-')
      return jet::UsageFailure("jet_repair", "unknown option '" + a + "'", kUsage);
    else
      files.push_back(a);
  }
  if (files.size() != 1) return jet::UsageFailure("jet_repair", "needs one FILE", kUsage);
  try {
    jet::RepairReport r = jet::RepairDatabase(files[0], options);
    std::cout << (json ? mdbcare::cli::RepairReportJson(r) : mdbcare::cli::FormatRepairReport(r));
    return 0;
  } catch (const jet::Error& e) {
    std::cerr << "jet_repair: " << e.what() << "\n";
    return 1;
  }
}
