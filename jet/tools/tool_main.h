// What every program of the project answers on its command line: --help
// (the program's usage text on stdout) and --version ("NAME VERSION"), as
// the first argument; and how a wrong command line is reported.
#pragma once

#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#ifndef MDBCARE_VERSION
#define MDBCARE_VERSION "unknown"
#endif

namespace jet {

// The exit code when argv[1] asks for the help or the version (after
// printing it), nothing otherwise.
inline std::optional<int> AnswerHelpOrVersion(int argc, char** argv, const char* program, const char* usage) {
  if (argc < 2) return std::nullopt;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::cout << usage;
    return 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::cout << program << " " << MDBCARE_VERSION << "\n";
    return 0;
  }
  return std::nullopt;
}

// Prints "PROGRAM: WHAT" and the usage on stderr; returns the exit code of
// a wrong command line (2).
inline int UsageFailure(const char* program, const std::string& what, const char* usage) {
  std::cerr << program << ": " << what << "\n" << usage;
  return 2;
}

}  // namespace jet
