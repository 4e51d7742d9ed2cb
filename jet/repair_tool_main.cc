// A stand-alone driver: jet_repair [--json] [--password PW] FILE.
// Repairs FILE in place and prints the repair report (exit 0), or the
// engine's reason for refusing (exit 1).
#include <iostream>
#include <string>

#include "jet/error.h"
#include "jet/repair.h"
#include "jet/allocator.h"

int main(int argc, char** argv) {
  jet::KeepLargeBuffersApart();
  bool json = false;
  std::string file;
  jet::RepairOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json")
      json = true;
    else if (a == "--password" && i + 1 < argc)
      options.password = argv[++i];
    else
      file = a;
  }
  if (file.empty()) {
    std::cerr << "usage: jet_repair [--json] [--password PW] FILE\n";
    return 2;
  }
  try {
    jet::RepairReport r = jet::RepairDatabase(file, options);
    std::cout << (json ? jet::RepairReportJson(r) : jet::FormatRepairReport(r));
    return 0;
  } catch (const jet::Error& e) {
    std::cerr << "jet_repair: " << e.what() << "\n";
    return 1;
  }
}
