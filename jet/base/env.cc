#include "jet/base/env.h"

namespace jet {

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
    if (it != pinned_.end())
      if (std::unique_ptr<RandomAccessFile> dup = it->second->Duplicate()) return dup;
  }
  return base()->OpenForRead(path, lock_shared);
}

}  // namespace jet
