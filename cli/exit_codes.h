// Exit codes of the mdbcare command, shared by all of its subcommands so
// that scripts can tell the outcomes apart.
#pragma once

namespace mdbcare::cli {

inline constexpr int kExitOk = 0;
// check: the database has error-level findings.
inline constexpr int kExitFindings = 1;
// The command line itself is wrong (unknown option, missing argument).
inline constexpr int kExitUsage = 2;
// The run stopped silently: the file dialog was cancelled, or the file is
// missing or not an .mdb file (the message has already been shown).
inline constexpr int kExitCancelledOrInvalid = 3;
// The operation ran and failed; the engine's reason is printed on stderr.
// check and dump use it for a file that cannot be read at all.
inline constexpr int kExitFailed = 4;
// Any other error; its message is printed on stderr.
inline constexpr int kExitError = 5;

}  // namespace mdbcare::cli
