// The platform's exception base and the silent abort.
//
// Every exception the platform layer raises derives from platform::Exception
// (itself a std::runtime_error, so what() is the message). EAbort is the
// "silent" exception: an operation raises it through Abort() to end a run
// without a message of its own; a front end's default handling must never
// display it (it has already shown whatever the user needed to see).
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// Raised by Abort(); carries the fixed message "Operation aborted", which is
// never meant to be shown.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
};

// Raises EAbort.
[[noreturn]] void Abort();

}  // namespace platform
