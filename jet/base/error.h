// Engine errors.
//
// Every failure the engine reports to its caller is a jet::Error: a code
// that says what kind of failure it is (callers branch on it; the
// automation server maps it to a DAO-style error number) and a message for
// the user that names the file and, where it applies, the table and page.
// Damage found while reading is not an error by itself: readers and the
// verifier report it as findings; an Error is raised only when an
// operation cannot go on.
#pragma once

#include <stdexcept>
#include <string>

namespace jet {

enum class ErrorCode {
  kFileNotFound,        // "Could not find file '...'."
  kUnrecognizedFormat,  // "Unrecognized database format '...'."
  kAlreadyExists,       // "Database already exists."
  kInvalidPassword,     // "Not a valid password."
  kEncoded,             // the database is encoded and cannot be read yet
  kInUse,               // another process has the database open for writing
  kDiskFull,            // no space left on the device
  kWriteFailed,         // any other failure to write, flush, rename or remove
  kReadFailed,          // an I/O error while reading
  kNeedsRepair,         // the database is damaged; repair it first
  kCorrupt,             // a structure cannot be decoded at all
  kVerifyFailed,        // a written database does not match its source
  kInvalidArgument,     // the caller's request itself is wrong
  kInternal,            // a broken invariant of the engine itself
  kCancelled,           // the caller asked the operation to stop (jet/base/cancel.h)
};

// Human-readable name of a code, for logs and JSON output ("file-not-found").
const char* ErrorCodeName(ErrorCode code);

class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_;
};

}  // namespace jet
