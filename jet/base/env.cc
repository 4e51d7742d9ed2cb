/*
 * Copies files chunk by chunk through open handles, and serves pinned names from duplicates of
 * handles opened earlier, with a mutex guarding the table of pins.
 */
#include "jet/base/env.h"

#include <algorithm>
#include <vector>

#include "jet/base/error.h"

namespace jet {

FileCopyMethod CopySequentially(RandomAccessFile& from, WritableFile& to, uint64_t start) {
  // Large enough that the calls cost nothing beside the bytes, small enough
  // to stay out of the way of the operation's memory budget.
  constexpr size_t kChunk = size_t{8} << 20;
  const uint64_t size = from.Size();
  // A 20 MiB file copied from 0 gets an 8 MiB buffer and moves in steps of 8, 8 and 4; a start at
  // or past the end gives an empty buffer and skips the loop.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(kChunk, size > start ? size - start : 0)));
  for (uint64_t at = start; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    if (from.Read(at, n, buf.data()) != n)
      throw Error(ErrorCode::kReadFailed, "the file being copied ended before its size: it was changed meanwhile");
    to.Write(at, buf.data(), n);
    at += n;
  }
  return FileCopyMethod::kSequential;
}

FileCopyMethod Env::CopyFileContents(RandomAccessFile& from, WritableFile& to) { return CopySequentially(from, to); }

void PinnedFileEnv::Pin(const std::string& path, bool lock_shared) {
  Pin(path, base()->OpenForRead(path, lock_shared));
}

void PinnedFileEnv::Pin(const std::string& path, std::shared_ptr<RandomAccessFile> file) {
  std::lock_guard<std::mutex> lock(mu_);
  pinned_[path] = std::move(file);
}

std::unique_ptr<RandomAccessFile> PinnedFileEnv::OpenForRead(const std::string& path, bool lock_shared) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pinned_.find(path);
    // The lock is held through Duplicate(), so a concurrent Pin cannot replace the entry
    // meanwhile; a null duplicate falls through to the base, opened after the lock is released.
    if (it != pinned_.end())
      if (std::unique_ptr<RandomAccessFile> dup = it->second->Duplicate()) return dup;
  }
  return base()->OpenForRead(path, lock_shared);
}

}  // namespace jet
