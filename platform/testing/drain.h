// Everything a test can read from a file descriptor until end of file (or,
// for a non-blocking one, until nothing more is waiting).
#pragma once

#include <unistd.h>

#include <string>

namespace platform::testing {

inline std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace platform::testing
