// Where the commands get a database password from: the command line, a
// file, or the terminal. The password is never echoed or printed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace mdbcare::cli {

// The first line of the file (without its line end). Raises
// jet::Error(kFileNotFound) when the file cannot be read.
std::string ReadPasswordFile(const std::string& path);

// Asks on the controlling terminal with echo off; nullopt when there is none.
std::optional<std::string> AskPassword();

// The password options of a command that opens a database:
//   --password PW, --password=PW  on the command line (which other users
//                                 of the machine can read in the process list)
//   --password-file FILE          the first line of FILE
//   --ask-password                asked on the terminal, not echoed
struct PasswordOptions {
  std::optional<std::string> password;
  std::optional<std::string> file;
  bool ask = false;

  enum class Taken { kNo, kYes, kMissingValue };
  // Takes args[*i] when it is one of the options, and the value after it
  // (advancing *i); kMissingValue when that value is missing.
  Taken Take(const std::vector<std::string>& args, size_t* i);
  // The password to use: --password, else the file's first line, else
  // the one asked for (--ask-password, with a terminal); nullopt when there
  // is none. Raises jet::Error(kFileNotFound) for a file it cannot read.
  std::optional<std::string> Resolve() const;
};

}  // namespace mdbcare::cli
