// An Env that makes a chosen file operation fail, or changes the bytes of
// writes on their way to the file, over another Env (the real files by
// default): how tests show that a full disk, a failed flush or a page that
// reaches the disk damaged never costs the original. Test code only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jet/base/bytes.h"
#include "jet/base/env.h"
#include "jet/base/error.h"

namespace jet::testing {

class FaultEnv : public ForwardingEnv {
 public:
  // The operations it counts and can fail. kStep is any operation that
  // changes something on disk: create, write, sync, close, rename,
  // directory sync, permissions, a scratch file (not a removal: cleanup
  // after a fault).
  enum Op { kOpen, kCreate, kWrite, kSync, kClose, kRename, kSyncDir, kPermissions, kScratch, kStep, kOpCount };

  explicit FaultEnv(Env* base = Env::Default()) : ForwardingEnv(base) {}

  // Fails the `at`-th call (from 1) of `op`, or every one when `at` is 0,
  // with `code` and the message "injected fault at <op>". One fault at a
  // time: a later call replaces it.
  void Fail(Op op, int at, ErrorCode code = ErrorCode::kDiskFull);
  // Scratch files hold at most `room` bytes between them: a write beyond
  // raises kDiskFull (a disk that fills while they are written).
  void LimitScratch(uint64_t room) { scratch_room_ = room; }
  // No scratch file is made beside a path in the folder `dir` (a
  // read-only folder): kWriteFailed, not counted as a fault.
  void RefuseScratchIn(const std::string& dir) { refused_dir_ = dir; }
  // Counts (and so fails) only the scratch files made beside a path in the
  // folder `dir`: an operation's own, not those of a check of a file
  // elsewhere that runs beside it.
  void CountScratchIn(const std::string& dir) { counted_scratch_dir_ = dir; }
  // Counts (and so fails) only the openings of paths that end in `suffix`.
  void CountOpensOf(const std::string& suffix) { open_suffix_ = suffix; }

  // What a write passes to an edit: the file's path, the offset and the
  // number of the write (from 1, over all files).
  struct Write {
    const std::string& path;
    uint64_t offset;
    int number;
  };
  // Every write goes through `edit` with a copy of its bytes, until the
  // first time it returns true (it changed them): that write writes the
  // changed copy, and the rest are left alone.
  void EditWrites(std::function<bool(const Write&, Bytes*)> edit) { edit_ = std::move(edit); }
  // Whether an edit has changed a write.
  bool edited() const {
    std::lock_guard<std::mutex> lock(mu_);
    return edited_;
  }

  // How many calls of `op` were made (kOpen: of the counted paths).
  int calls(Op op) const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_[op];
  }

  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path, bool lock_shared = false) override;
  std::unique_ptr<WritableFile> CreateExclusive(const std::string& path, unsigned mode = 0644) override;
  void RenameFile(const std::string& from, const std::string& to) override;
  void SyncDir(const std::string& dir) override;
  void CopyPermissions(const std::string& from, const std::string& to) override;
  std::unique_ptr<ScratchFile> CreateScratchFile(const std::string& near) override;

 private:
  class File;
  // Counts a call of `op` (and a step, for the operations that are one)
  // and raises the fault when it is the one; returns the call's number.
  int Count(Op op);

  // Calls may come from several threads (a copy made beside other work).
  mutable std::mutex mu_;
  Op op_ = kOpCount;
  int at_ = 0;
  ErrorCode code_ = ErrorCode::kDiskFull;
  std::string open_suffix_;
  class Scratch;
  std::atomic<uint64_t> scratch_room_{UINT64_MAX};
  std::string refused_dir_;
  std::string counted_scratch_dir_;
  int calls_[kOpCount] = {};
  std::function<bool(const Write&, Bytes*)> edit_;
  bool edited_ = false;
};

}  // namespace jet::testing
