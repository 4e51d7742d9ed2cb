// mdbcare-man OUT: writes the manual page of mdbcare (roff) to OUT, from
// the same words as `mdbcare --help` (cli/help.cc). Run at build time.
#include <fstream>
#include <iostream>

#include "cli/help.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mdbcare-man OUT\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << mdbcare::cli::ManPage(MDBCARE_VERSION);
  out.close();
  if (!out) {
    std::cerr << "mdbcare-man: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
