// The POSIX Env with its kernel copy calls replaced, so that tests can take
// each of the slower paths of Env::CopyFileContents, or fail one midway.
// Env::Default() uses the real calls.
#pragma once

#include <sys/types.h>

#include <memory>

#include "jet/base/env.h"

namespace jet {

struct KernelFileCopy {
  // Makes dst_fd share the blocks of src_fd (ioctl FICLONE): 0, or -1 with
  // errno set.
  int (*clone)(int src_fd, int dst_fd);
  // copy_file_range(2) from src_fd at *src_offset to dst_fd at
  // *dst_offset, both advanced by what was copied.
  ssize_t (*copy_range)(int src_fd, off_t* src_offset, int dst_fd, off_t* dst_offset, size_t n);
};

// The calls Env::Default() makes.
KernelFileCopy RealKernelFileCopy();

std::unique_ptr<Env> NewPosixEnv(const KernelFileCopy& calls);

}  // namespace jet
