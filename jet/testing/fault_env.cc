/*
 * Wraps another Env so that chosen operations throw an injected error or have their bytes altered
 * before they reach it. Overridden operations go through Count first and are forwarded only if it
 * returns, so an injected fault leaves the underlying env untouched. Files handed out keep a raw
 * pointer back to the FaultEnv for its counters, edit and scratch budget, so it must outlive them.
 */
#include "jet/testing/fault_env.h"

#include <filesystem>
#include <mutex>
#include <utility>

namespace jet::testing {

namespace {

const char* OpName(FaultEnv::Op op) {
  switch (op) {
    case FaultEnv::kOpen:
      return "open";
    case FaultEnv::kCreate:
      return "create";
    case FaultEnv::kWrite:
      return "write";
    case FaultEnv::kSync:
      return "sync";
    case FaultEnv::kClose:
      return "close";
    case FaultEnv::kRename:
      return "rename";
    case FaultEnv::kSyncDir:
      return "sync dir";
    case FaultEnv::kPermissions:
      return "permissions";
    case FaultEnv::kScratch:
      return "scratch";
    case FaultEnv::kStep:
    case FaultEnv::kOpCount:
      break;
  }
  return "step";
}

}  // namespace

class FaultEnv::File final : public ForwardingFile {
 public:
  File(FaultEnv* env, std::unique_ptr<WritableFile> f, std::string path)
      : ForwardingFile(std::move(f)), env_(env), path_(std::move(path)) {}
  void Write(uint64_t offset, const uint8_t* data, size_t n) override {
    // Count takes mu_ itself and the mutex is not recursive, so it has to finish before the lock
    // below.
    const int number = env_->Count(kWrite);
    {
      std::unique_lock<std::mutex> lock(env_->mu_);
      if (env_->edit_ && !env_->edited_) {
        // The edit works on a copy because the caller's buffer is const; if it returns false, the
        // copy is dropped and the original bytes are written.
        Bytes copy(data, data + n);
        if (env_->edit_(FaultEnv::Write{path_, offset, number}, &copy)) {
          env_->edited_ = true;
          // Released so the real write does not run under mu_, which every other counted call
          // needs.
          lock.unlock();
          ForwardingFile::Write(offset, copy.data(), copy.size());
          return;
        }
      }
    }
    ForwardingFile::Write(offset, data, n);
  }
  void Sync() override {
    env_->Count(kSync);
    ForwardingFile::Sync();
  }
  void Close() override {
    env_->Count(kClose);
    ForwardingFile::Close();
  }

 private:
  FaultEnv* env_;
  std::string path_;
};

// Counters are not reset here, so `at` is measured from the construction of the env: after five
// writes, the next one is number 6.
void FaultEnv::Fail(Op op, int at, ErrorCode code) {
  std::lock_guard<std::mutex> lock(mu_);
  op_ = op;
  at_ = at;
  code_ = code;
}

int FaultEnv::Count(Op op) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before any throw, so a failed call still uses up its number.
  const int n = ++calls_[op];
  const char* what = OpName(op);
  // Opening for read changes nothing on disk, so it is not a step. With Fail(kStep, 3), a create,
  // a write and a sync make the sync throw, and the message names the sync.
  if (op != kOpen) {
    const int step = ++calls_[kStep];
    if (op_ == kStep && (at_ == 0 || step == at_)) throw Error(code_, std::string("injected fault at ") + what);
  }
  if (op_ == op && (at_ == 0 || n == at_)) throw Error(code_, std::string("injected fault at ") + what);
  return n;
}

std::unique_ptr<RandomAccessFile> FaultEnv::OpenForRead(const std::string& path, bool lock_shared) {
  if (path.ends_with(open_suffix_)) Count(kOpen);
  return ForwardingEnv::OpenForRead(path, lock_shared);
}

std::unique_ptr<WritableFile> FaultEnv::CreateExclusive(const std::string& path, unsigned mode) {
  Count(kCreate);
  return std::make_unique<File>(this, ForwardingEnv::CreateExclusive(path, mode), path);
}

void FaultEnv::RenameFile(const std::string& from, const std::string& to) {
  Count(kRename);
  ForwardingEnv::RenameFile(from, to);
}

void FaultEnv::SyncDir(const std::string& dir) {
  Count(kSyncDir);
  ForwardingEnv::SyncDir(dir);
}

void FaultEnv::CopyPermissions(const std::string& from, const std::string& to) {
  Count(kPermissions);
  ForwardingEnv::CopyPermissions(from, to);
}

class FaultEnv::Scratch final : public ScratchFile {
 public:
  Scratch(std::unique_ptr<ScratchFile> file, FaultEnv* env) : file_(std::move(file)), env_(env) {}
  void Write(uint64_t offset, const uint8_t* data, size_t n) override {
    uint64_t room = env_->scratch_room_.load();
    // Reserves n bytes atomically. A failed exchange reloads room, so the size check runs again on
    // the fresh value. With 100 bytes left, a write of 60 leaves 40 and a second one throws, still
    // leaving 40. Rewriting the same offset is charged again.
    do {
      if (room < n) throw Error(ErrorCode::kDiskFull, "injected fault: no space left for a scratch file");
    } while (!env_->scratch_room_.compare_exchange_weak(room, room - n));
    file_->Write(offset, data, n);
  }
  size_t Read(uint64_t offset, size_t n, uint8_t* buf) override { return file_->Read(offset, n, buf); }

 private:
  std::unique_ptr<ScratchFile> file_;
  FaultEnv* env_;
};

std::unique_ptr<ScratchFile> FaultEnv::CreateScratchFile(const std::string& near) {
  // The folders are compared as written, without resolving links or relative parts. A refusal
  // comes before Count, so it uses up no number.
  if (!refused_dir_.empty() && std::filesystem::path(near).parent_path() == refused_dir_)
    throw Error(ErrorCode::kWriteFailed, "cannot create a scratch file in a read-only folder");
  if (counted_scratch_dir_.empty() || std::filesystem::path(near).parent_path() == counted_scratch_dir_)
    Count(kScratch);
  return std::make_unique<Scratch>(ForwardingEnv::CreateScratchFile(near), this);
}

}  // namespace jet::testing
