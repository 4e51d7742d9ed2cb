// An Env whose files live in memory: for tests and fuzzing, where a whole
// repair or compaction must run without touching the disk.
//
// Files are byte vectors under their names; renames and removals change
// the map, directory syncs do nothing, locks are not modelled. Not shared
// between threads except for reading files that are no longer written.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/env.h"
#include "jet/base/thread_annotations.h"

namespace jet {

// A RandomAccessFile over bytes in memory: for tests, fuzzing, and damaged
// copies made on the fly.
class MemoryFile final : public RandomAccessFile {
 public:
  explicit MemoryFile(Bytes data) : data_(std::move(data)) {}
  size_t Read(uint64_t offset, size_t n, uint8_t* buf) override;
  uint64_t Size() const override { return data_.size(); }
  std::unique_ptr<RandomAccessFile> Duplicate() const override { return std::make_unique<MemoryFile>(data_); }

 private:
  Bytes data_;
};

// A RandomAccessFile over bytes owned by someone else, which must outlive
// it and not change while it is read: the salvaged image served to the
// writer without a copy.
class ByteViewFile final : public RandomAccessFile {
 public:
  explicit ByteViewFile(const Bytes& data) : data_(data) {}
  size_t Read(uint64_t offset, size_t n, uint8_t* buf) override;
  uint64_t Size() const override { return data_.size(); }
  std::unique_ptr<RandomAccessFile> Duplicate() const override { return std::make_unique<ByteViewFile>(data_); }
  FileView View() override { return FileView{data_.data(), data_.size()}; }

 private:
  const Bytes& data_;
};

class MemoryEnv final : public Env {
 public:
  void Put(const std::string& path, Bytes bytes);
  // The file's bytes, or nullopt when there is none.
  std::optional<Bytes> Get(const std::string& path) const;
  std::vector<std::string> Names() const;

  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path, bool lock_shared) override;
  std::unique_ptr<WritableFile> CreateExclusive(const std::string& path, unsigned mode) override;
  bool Exists(const std::string& path) override;
  void RemoveFile(const std::string& path) override;
  void RenameFile(const std::string& from, const std::string& to) override;
  void SyncDir(const std::string& dir) override;
  FileCopyMethod CopyFileContents(RandomAccessFile& from, WritableFile& to) override;
  // Scratch files live in memory, under no name, up to 4 GiB each (then
  // kDiskFull).
  std::unique_ptr<ScratchFile> CreateScratchFile(const std::string& near) override;
  // How many scratch files are open: each is gone with its handle.
  int scratch_files() const { return *scratch_files_; }

 private:
  std::shared_ptr<std::atomic<int>> scratch_files_ = std::make_shared<std::atomic<int>>(0);
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Bytes>> files_ MDBCARE_GUARDED_BY(mu_);
};

}  // namespace jet
