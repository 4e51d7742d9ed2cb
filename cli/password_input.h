// Where the commands get a database password from, other than the command
// line: a file, or the terminal. The password is never echoed or printed.
#pragma once

#include <optional>
#include <string>

namespace mdbcare::cli {

// The first line of the file (without its line end). Raises
// jet::Error(kFileNotFound) when the file cannot be read.
std::string ReadPasswordFile(const std::string& path);

// Asks on the controlling terminal with echo off; nullopt when there is none.
std::optional<std::string> AskPassword();

}  // namespace mdbcare::cli
