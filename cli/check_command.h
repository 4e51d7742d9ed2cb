// `mdbcare check [--json] [--password PW | --password-file F | --ask-password] FILE...`
//
// Verifies each database and prints its findings and its space accounting
// (text for people, or one JSON document with --json). Exit status:
// kExitOk when every file is clean at error level (warnings do not count),
// kExitFindings when some file has error-level findings, kExitFailed when
// some file cannot be read at all (missing, not a Jet 3/4 database, wrong
// password, encoded), kExitUsage for a bad command line. With several
// files the worst outcome wins (failed over findings over clean).
//
// A database with a password is opened with the password given (on the
// command line, from a file, or asked for); without one, when standard
// input is a terminal, it is asked for there (not echoed). The password is
// never printed.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace mdbcare::cli {

// `args` are the words after "check".
int RunCheckCommand(const std::vector<std::string>& args);

// The same with explicit streams (tests). `allow_prompt` permits asking
// for a password on the terminal.
int RunCheckCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool allow_prompt);

// The --help text of the check command.
const char* CheckCommandHelp();

}  // namespace mdbcare::cli
