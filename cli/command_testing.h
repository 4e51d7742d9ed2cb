// Test helper: runs a subcommand in-process, capturing what it writes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mdbcare::cli::testing {

struct CapturedRun {
  int rc = 0;
  std::string out, err;
};

inline CapturedRun RunCaptured(int (*cmd)(const std::vector<std::string>&), const std::vector<std::string>& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  CapturedRun r;
  r.rc = cmd(args);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace mdbcare::cli::testing
