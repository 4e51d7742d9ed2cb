/*
 * Keeps files as byte vectors in a map from name to shared pointer, so file operations run without
 * a disk. A handle from CreateExclusive shares its vector with the map, so what it writes shows in
 * Get without Sync or Close, while OpenForRead hands out a copy that stays as it was at opening.
 * Scratch files never enter the map; a counter shared with the environment tracks them. The mutex
 * covers the map, not later writes through a handle.
 */
#include "jet/base/memory_env.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "jet/base/error.h"

namespace jet {

size_t MemoryFile::Read(uint64_t offset, size_t n, uint8_t* buf) {
  if (offset >= data_.size()) return 0;
  // The check above keeps the subtraction from wrapping. With 10 bytes held, a read of 4 at offset
  // 8 gives k = 2, and that short count tells the caller the file ended.
  size_t k = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - offset));
  std::memcpy(buf, data_.data() + offset, k);
  return k;
}

namespace {

// Compared with the end of a write, not its length, so a write ending exactly at 4 GiB still
// passes.
constexpr uint64_t kMemoryFileLimit = uint64_t{1} << 32;

class MemoryWritableFile final : public WritableFile {
 public:
  explicit MemoryWritableFile(std::shared_ptr<Bytes> data) : data_(std::move(data)) {}
  void Write(uint64_t offset, const uint8_t* data, size_t n) override {
    if (offset + n > kMemoryFileLimit) throw Error(ErrorCode::kDiskFull, "memory file too large");
    // Only ever grows: 100 bytes written at offset 5 of an empty file make it 105 long, and a
    // later, shorter write keeps the old tail.
    if (data_->size() < offset + n) data_->resize(offset + n);
    if (n > 0) std::memcpy(data_->data() + offset, data, n);
  }
  void Sync() override {}
  void Close() override {}

 private:
  // Shared ownership keeps the bytes alive for this handle after RemoveFile or a replacing Put
  // drops them from the map.
  std::shared_ptr<Bytes> data_;
};

class MemoryScratchFile final : public ScratchFile {
 public:
  explicit MemoryScratchFile(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
  ~MemoryScratchFile() override { --*count_; }
  // A copy would lower the count on destruction without having raised it.
  MemoryScratchFile(const MemoryScratchFile&) = delete;
  MemoryScratchFile& operator=(const MemoryScratchFile&) = delete;
  void Write(uint64_t offset, const uint8_t* data, size_t n) override {
    if (offset + n > kMemoryFileLimit) throw Error(ErrorCode::kDiskFull, "memory scratch file too large");
    if (data_.size() < offset + n) data_.resize(offset + n);
    if (n > 0) std::memcpy(data_.data() + offset, data, n);
  }
  size_t Read(uint64_t offset, size_t n, uint8_t* buf) override {
    if (offset >= data_.size()) return 0;
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - offset));
    std::memcpy(buf, data_.data() + offset, k);
    return k;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
  Bytes data_;
};

}  // namespace

size_t ByteViewFile::Read(uint64_t offset, size_t n, uint8_t* buf) {
  if (offset >= data_.size()) return 0;
  size_t k = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - offset));
  std::memcpy(buf, data_.data() + offset, k);
  return k;
}

void MemoryEnv::Put(const std::string& path, Bytes bytes) {
  MutexLock l(mu_);
  // Installs a new vector instead of overwriting the old one, so a writer still open on the old
  // one no longer affects this name.
  files_[path] = std::make_shared<Bytes>(std::move(bytes));
}

std::optional<Bytes> MemoryEnv::Get(const std::string& path) const {
  MutexLock l(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return *it->second;
}

std::vector<std::string> MemoryEnv::Names() const {
  MutexLock l(mu_);
  std::vector<std::string> v;
  for (const auto& [name, data] : files_) v.push_back(name);
  return v;
}

std::unique_ptr<RandomAccessFile> MemoryEnv::OpenForRead(const std::string& path, bool /*lock_shared*/) {
  MutexLock l(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) throw Error(ErrorCode::kFileNotFound, "Could not find file '" + path + "'.");
  return std::make_unique<MemoryFile>(*it->second);
}

std::unique_ptr<WritableFile> MemoryEnv::CreateExclusive(const std::string& path, unsigned /*mode*/) {
  MutexLock l(mu_);
  if (files_.count(path)) throw Error(ErrorCode::kAlreadyExists, "Database already exists.");
  auto data = std::make_shared<Bytes>();
  files_[path] = data;
  return std::make_unique<MemoryWritableFile>(data);
}

bool MemoryEnv::Exists(const std::string& path) {
  MutexLock l(mu_);
  return files_.count(path) > 0;
}

void MemoryEnv::RemoveFile(const std::string& path) {
  MutexLock l(mu_);
  if (files_.erase(path) == 0) throw Error(ErrorCode::kWriteFailed, "cannot remove '" + path + "': no such file");
}

void MemoryEnv::RenameFile(const std::string& from, const std::string& to) {
  MutexLock l(mu_);
  auto it = files_.find(from);
  if (it == files_.end()) throw Error(ErrorCode::kWriteFailed, "cannot rename '" + from + "': no such file");
  // Taken before the erase, which invalidates the iterator. Inserting last replaces an existing
  // target and lets a rename onto the same name keep its file.
  auto data = it->second;
  files_.erase(it);
  files_[to] = std::move(data);
}

void MemoryEnv::SyncDir(const std::string& /*dir*/) {}

}  // namespace jet

namespace jet {

// One read and one write: the bytes are in memory already.
FileCopyMethod MemoryEnv::CopyFileContents(RandomAccessFile& from, WritableFile& to) {
  Bytes all(static_cast<size_t>(from.Size()));
  // Checked before the write, so a source that comes up short leaves the destination untouched.
  if (from.Read(0, all.size(), all.data()) != all.size())
    throw Error(ErrorCode::kReadFailed, "the file being copied ended before its size: it was changed meanwhile");
  to.Write(0, all.data(), all.size());
  return FileCopyMethod::kSequential;
}

std::unique_ptr<ScratchFile> MemoryEnv::CreateScratchFile(const std::string& /*near*/) {
  return std::make_unique<MemoryScratchFile>(scratch_files_);
}

}  // namespace jet
