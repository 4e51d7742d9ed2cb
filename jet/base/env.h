// The engine's window on the file system.
//
// Every file operation of the engine goes through an Env, so that tests can
// serve damaged bytes, fail a read or a write at a chosen moment, or report
// a full disk. Env::Default() is the real POSIX implementation. Failures
// are raised as jet::Error with a code (kFileNotFound, kReadFailed,
// kDiskFull, kWriteFailed, kAlreadyExists, kInUse) and a message that
// names the path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace jet {

// A file's bytes as they are in memory, read without a copy. `data` is
// null when the file has no view.
struct FileView {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// A file opened for reading at any offset. Not shared between threads:
// another thread reads through a Duplicate().
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Another handle on the same open file, for another thread: it reads the
  // bytes this handle reads, whatever the file's name has come to name
  // since (a compaction elsewhere may rename a new file over it). Locks
  // taken when the file was opened stay while any handle lives. nullptr
  // when this kind of file cannot hand one out; the caller then opens the
  // name again.
  virtual std::unique_ptr<RandomAccessFile> Duplicate() const { return nullptr; }
  // Reads up to n bytes at offset into buf and returns how many were read;
  // fewer than n only at the end of the file. Raises kReadFailed on an I/O
  // error.
  virtual size_t Read(uint64_t offset, size_t n, uint8_t* buf) = 0;
  // Reads `count` stretches of `each` bytes that follow one another from
  // offset on, the k-th into bufs[k], and returns how many bytes were read
  // in all; fewer only at the end of the file. The same as one Read of the
  // whole stretch (which is what this does, through a buffer of its own,
  // unless the kind of file reads into the parts directly).
  virtual size_t ReadParts(uint64_t offset, size_t each, uint8_t* const* bufs, size_t count) {
    // Not cleared first: Read writes every byte it counts.
    std::unique_ptr<uint8_t[]> whole(new uint8_t[each * count]);
    const size_t got = Read(offset, each * count, whole.get());
    for (size_t k = 0; k < count && k * each < got; ++k)
      std::memcpy(bufs[k], whole.get() + k * each, std::min(each, got - k * each));
    return got;
  }
  // The file's size in bytes at the time it was opened.
  virtual uint64_t Size() const = 0;
  // The whole file (Size() bytes) in memory, when this kind of file can
  // offer it; an empty view otherwise, and the bytes are read through
  // Read(). The view stays valid while this handle or any Duplicate()
  // lives, and every Duplicate() offers the same view; the bytes do not
  // change meanwhile.
  virtual FileView View() { return {}; }
};

// A new file being written. Writes may land at any offset (pages are
// written as they are finished); Sync makes everything written durable.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes n bytes at offset. Raises kDiskFull or kWriteFailed.
  virtual void Write(uint64_t offset, const uint8_t* data, size_t n) = 0;
  // Flushes data and metadata to stable storage (fsync).
  virtual void Sync() = 0;
  // Closes the file; raises kWriteFailed when the close reports an error.
  // Destroying an open file closes it and ignores errors.
  virtual void Close() = 0;
};

// A file of the process's own scratch data (records spilled beyond a memory
// budget), read and written at any offset. It has no name another process
// sees, and it is gone, its space given back, when the handle is destroyed,
// and when the process ends in any way, even killed. Not shared between
// threads.
class ScratchFile {
 public:
  virtual ~ScratchFile() = default;
  // Writes n bytes at offset. Raises kDiskFull or kWriteFailed.
  virtual void Write(uint64_t offset, const uint8_t* data, size_t n) = 0;
  // Reads up to n bytes at offset into buf and returns how many were read;
  // fewer than n only past what was written. Raises kReadFailed.
  virtual size_t Read(uint64_t offset, size_t n, uint8_t* buf) = 0;
};

// How Env::CopyFileContents copied a file.
enum class FileCopyMethod {
  kClone,      // the file system shares the blocks (a reflink): no data moved
  kCopyRange,  // the kernel copied the bytes (copy_file_range), none through the process
  kSequential  // read and written in large chunks
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide POSIX implementation.
  static Env* Default();

  // Opens an existing regular file read-only. Raises kFileNotFound when it
  // does not exist or is not a regular file (a named pipe, a device, a
  // directory: refused at once, never waited on) and kReadFailed otherwise.
  // When lock_shared is set, takes a shared advisory lock (flock) and
  // raises kInUse when another process holds an exclusive one.
  virtual std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path, bool lock_shared = false) = 0;

  // Creates a new file that must not exist yet (O_CREAT|O_EXCL, no
  // following of a symbolic link), with permission bits `mode` before the
  // umask. Raises kAlreadyExists when anything is in the way.
  virtual std::unique_ptr<WritableFile> CreateExclusive(const std::string& path, unsigned mode = 0644) = 0;

  // True when something (file, directory, link, even a dangling one)
  // exists under the name.
  virtual bool Exists(const std::string& path) = 0;

  // Removes a file; raises kWriteFailed when it cannot.
  virtual void RemoveFile(const std::string& path) = 0;

  // Renames atomically, replacing `to` when it exists (rename(2)).
  virtual void RenameFile(const std::string& from, const std::string& to) = 0;

  // Makes a completed rename or create in `dir` durable (fsync of the
  // directory). `dir` empty means the current directory.
  virtual void SyncDir(const std::string& dir) = 0;

  // Gives the file `to` the permission bits of the file `from`, so that a
  // file that takes another's place (a repaired database) is no more open
  // than the one it replaces. Raises kWriteFailed. The default does nothing
  // (Envs without permissions: in memory, test doubles).
  virtual void CopyPermissions(const std::string& from, const std::string& to) {
    (void)from;
    (void)to;
  }

  // Copies the whole of `from` (its Size() bytes) to the start of `to`, a
  // file just created through this Env and not written yet, by the
  // cheapest means the two files allow: the default reads and writes large
  // chunks through the two handles; the POSIX Env first asks the file
  // system for a clone, then the kernel for an in-kernel copy. It does not
  // flush: the caller syncs `to`, and removes it when this raises. Raises
  // what Read and Write raise, and kReadFailed when `from` ends before its
  // size (it was changed meanwhile).
  virtual FileCopyMethod CopyFileContents(RandomAccessFile& from, WritableFile& to);

  // A new scratch file in the directory of `near` (the file an operation
  // writes, so that its scratch data takes space on the same file system
  // and never in a memory-backed /tmp). Raises kDiskFull or kWriteFailed
  // when it cannot be created.
  virtual std::unique_ptr<ScratchFile> CreateScratchFile(const std::string& near) = 0;
};

// The large sequential copy of Env::CopyFileContents, from byte `start` on
// (what is before it is in `to` already).
FileCopyMethod CopySequentially(RandomAccessFile& from, WritableFile& to, uint64_t start = 0);

// An Env that passes every operation to another one: the base of Envs
// that change a few operations (tests that inject faults).
class ForwardingEnv : public Env {
 public:
  explicit ForwardingEnv(Env* base) : base_(base) {}
  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path, bool lock_shared = false) override {
    return base_->OpenForRead(path, lock_shared);
  }
  std::unique_ptr<WritableFile> CreateExclusive(const std::string& path, unsigned mode = 0644) override {
    return base_->CreateExclusive(path, mode);
  }
  bool Exists(const std::string& path) override { return base_->Exists(path); }
  void RemoveFile(const std::string& path) override { base_->RemoveFile(path); }
  void RenameFile(const std::string& from, const std::string& to) override { base_->RenameFile(from, to); }
  void SyncDir(const std::string& dir) override { base_->SyncDir(dir); }
  void CopyPermissions(const std::string& from, const std::string& to) override { base_->CopyPermissions(from, to); }
  FileCopyMethod CopyFileContents(RandomAccessFile& from, WritableFile& to) override {
    return base_->CopyFileContents(from, to);
  }
  std::unique_ptr<ScratchFile> CreateScratchFile(const std::string& near) override {
    return base_->CreateScratchFile(near);
  }

 protected:
  Env* base() const { return base_; }

 private:
  Env* base_;
};

// A WritableFile that passes every operation to another one.
class ForwardingFile : public WritableFile {
 public:
  explicit ForwardingFile(std::unique_ptr<WritableFile> base) : base_(std::move(base)) {}
  void Write(uint64_t offset, const uint8_t* data, size_t n) override { base_->Write(offset, data, n); }
  void Sync() override { base_->Sync(); }
  void Close() override { base_->Close(); }

 private:
  std::unique_ptr<WritableFile> base_;
};

// An Env that serves some names from files already open: every
// OpenForRead of a pinned name gets a Duplicate() of its file, so that all
// threads of one operation read the one file it opened, never the name
// again (which another process may rename a new file over meanwhile).
// Everything else, and a pinned file that cannot be duplicated, goes to
// the base. Safe to open from several threads at once.
class PinnedFileEnv final : public ForwardingEnv {
 public:
  explicit PinnedFileEnv(Env* base) : ForwardingEnv(base) {}
  // Opens `path` through the base and pins it.
  void Pin(const std::string& path, bool lock_shared);
  void Pin(const std::string& path, std::shared_ptr<RandomAccessFile> file);

  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path, bool lock_shared = false) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RandomAccessFile>> pinned_;
};

// A RandomAccessFile over an open POSIX descriptor of a regular file,
// which it takes over (closes with its last handle). `path` names the
// file in messages. For callers that open a file in their own way (with
// locks and checks of their own) and hand it to the engine.
std::unique_ptr<RandomAccessFile> FileFromDescriptor(int fd, const std::string& path);

}  // namespace jet
