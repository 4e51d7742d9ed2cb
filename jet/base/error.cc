/*
 * Maps an ErrorCode to a fixed hyphenated string through one switch over string literals, so the
 * returned pointer stays valid for the whole run and the caller has nothing to free.
 */
#include "jet/base/error.h"

namespace jet {

const char* ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kFileNotFound:
      return "file-not-found";
    case ErrorCode::kUnrecognizedFormat:
      return "unrecognized-format";
    case ErrorCode::kAlreadyExists:
      return "already-exists";
    case ErrorCode::kInvalidPassword:
      return "invalid-password";
    case ErrorCode::kEncoded:
      return "encoded";
    case ErrorCode::kInUse:
      return "in-use";
    case ErrorCode::kDiskFull:
      return "disk-full";
    case ErrorCode::kWriteFailed:
      return "write-failed";
    case ErrorCode::kReadFailed:
      return "read-failed";
    case ErrorCode::kNeedsRepair:
      return "needs-repair";
    case ErrorCode::kCorrupt:
      return "corrupt";
    case ErrorCode::kVerifyFailed:
      return "verify-failed";
    case ErrorCode::kInvalidArgument:
      return "invalid-argument";
    case ErrorCode::kInternal:
      return "internal";
    case ErrorCode::kCancelled:
      return "cancelled";
  }
  // Reached only by a value that matches no case, such as an integer cast to ErrorCode; the result
  // is therefore never null.
  return "unknown";
}

}  // namespace jet
