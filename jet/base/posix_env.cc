// The real Env: POSIX file descriptors, pread/pwrite, fsync, flock.
#include "jet/base/posix_env.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "jet/base/env.h"
#include "jet/base/error.h"

namespace jet {
namespace {

std::string Describe(const std::string& what, const std::string& path, int err) {
  return what + " '" + path + "': " + std::strerror(err);
}

[[noreturn]] void RaiseWrite(const std::string& what, const std::string& path, int err) {
  ErrorCode code = (err == ENOSPC || err == EDQUOT) ? ErrorCode::kDiskFull : ErrorCode::kWriteFailed;
  throw Error(code, Describe(what, path, err));
}

size_t ReadAt(int fd, const std::string& path, uint64_t offset, size_t n, uint8_t* buf) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Error(ErrorCode::kReadFailed, Describe("cannot read", path, errno));
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// Stretches of `each` bytes from offset on into bufs[0..count) with one
// call while the kernel reads them whole; what a short read leaves is read
// stretch by stretch.
size_t ReadPartsAt(int fd, const std::string& path, uint64_t offset, size_t each, uint8_t* const* bufs, size_t count) {
  if (count == 0 || each == 0) return 0;
  constexpr size_t kMaxParts = 64;
  iovec parts[kMaxParts];
  const size_t n = std::min(count, kMaxParts);
  for (size_t k = 0; k < n; ++k) parts[k] = iovec{bufs[k], each};
  ssize_t r;
  do {
    r = ::preadv(fd, parts, static_cast<int>(n), static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  if (r < 0) throw Error(ErrorCode::kReadFailed, Describe("cannot read", path, errno));
  size_t done = static_cast<size_t>(r);
  if (done == count * each) return done;
  // The rest: the part the call stopped in, then the parts after it.
  size_t have = done % each;
  for (size_t k = done / each; k < count; ++k, have = 0) {
    const size_t got = ReadAt(fd, path, offset + k * each + have, each - have, bufs[k] + have);
    done += got;
    if (have + got < each) break;
  }
  return done;
}

void WriteAt(int fd, const std::string& path, uint64_t offset, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, data + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      RaiseWrite("cannot write", path, errno);
    }
    if (r == 0) RaiseWrite("cannot write", path, ENOSPC);
    done += static_cast<size_t>(r);
  }
}

// The descriptor of an open file, closed with the last handle on it.
struct SharedFd {
  explicit SharedFd(int f) : fd(f) {}
  ~SharedFd() { ::close(fd); }
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  const int fd;
};

// Handles duplicated from one another share the descriptor: pread takes
// its offset as an argument, so threads may read through it at once, and
// every one of them reads the file that was opened.
class PosixRandomAccessFile final : public RandomAccessFile {
 public:
  PosixRandomAccessFile(std::string path, std::shared_ptr<const SharedFd> fd, uint64_t size)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

  size_t Read(uint64_t offset, size_t n, uint8_t* buf) override { return ReadAt(fd_->fd, path_, offset, n, buf); }
  size_t ReadParts(uint64_t offset, size_t each, uint8_t* const* bufs, size_t count) override {
    return ReadPartsAt(fd_->fd, path_, offset, each, bufs, count);
  }
  uint64_t Size() const override { return size_; }
  std::unique_ptr<RandomAccessFile> Duplicate() const override {
    return std::make_unique<PosixRandomAccessFile>(path_, fd_, size_);
  }
  int fd() const { return fd_->fd; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::shared_ptr<const SharedFd> fd_;
  uint64_t size_;
};

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Takes over fd, a descriptor of `path`: checks that it is a regular file
// and puts it into blocking mode for reading.
std::unique_ptr<RandomAccessFile> RegularFile(int fd, const std::string& path) {
  auto shared = std::make_shared<const SharedFd>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw Error(ErrorCode::kReadFailed, Describe("cannot examine", path, errno));
  if (!S_ISREG(st.st_mode))
    throw Error(ErrorCode::kFileNotFound, "'" + path + "' is " + KindOf(st.st_mode) + ", not a database file.");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<PosixRandomAccessFile>(path, std::move(shared), static_cast<uint64_t>(st.st_size));
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void Write(uint64_t offset, const uint8_t* data, size_t n) override { WriteAt(fd_, path_, offset, data, n); }
  void Sync() override {
    if (::fsync(fd_) != 0) RaiseWrite("cannot flush", path_, errno);
  }
  void Close() override {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) RaiseWrite("cannot close", path_, errno);
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

// A scratch file: a descriptor of a file without a name.
class PosixScratchFile final : public ScratchFile {
 public:
  PosixScratchFile(std::string dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  ~PosixScratchFile() override { ::close(fd_); }
  PosixScratchFile(const PosixScratchFile&) = delete;
  PosixScratchFile& operator=(const PosixScratchFile&) = delete;
  void Write(uint64_t offset, const uint8_t* data, size_t n) override {
    WriteAt(fd_, "a scratch file in " + dir_, offset, data, n);
  }
  size_t Read(uint64_t offset, size_t n, uint8_t* buf) override {
    return ReadAt(fd_, "a scratch file in " + dir_, offset, n, buf);
  }

 private:
  std::string dir_;
  int fd_;
};

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What a file system, or a kernel, that cannot do the call at hand answers.
bool Unsupported(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EXDEV || err == EINVAL || err == ENOTTY ||
         err == EISDIR;
}

// A file system with reflinks clones in a moment; the kernel copies
// without the bytes passing through the process where it can.
FileCopyMethod CopyFastest(const KernelFileCopy& calls, PosixRandomAccessFile& from, PosixWritableFile& to) {
  const uint64_t size = from.Size();
  auto changed = [&] {
    throw Error(ErrorCode::kReadFailed, "'" + from.path() + "' changed while it was copied to '" + to.path() + "'.");
  };
  // A clone is all or nothing, whatever its answer: a failed one leaves
  // `to` empty, for the next means to fill.
  if (calls.clone(from.fd(), to.fd()) == 0) {
    struct stat st;
    if (::fstat(to.fd(), &st) != 0) RaiseWrite("cannot examine", to.path(), errno);
    if (static_cast<uint64_t>(st.st_size) != size) changed();
    return FileCopyMethod::kClone;
  }
  uint64_t done = 0;
  while (done < size) {
    off_t in = static_cast<off_t>(done), out = static_cast<off_t>(done);
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, uint64_t{1} << 30));
    ssize_t r = calls.copy_range(from.fd(), &in, to.fd(), &out, n);
    if (r < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // Not for these two files (another file system, an old kernel):
      // the rest goes the slow way, after what was copied.
      if (Unsupported(err)) return CopySequentially(from, to, done);
      RaiseWrite("cannot copy '" + from.path() + "' to", to.path(), err);
    }
    if (r == 0) {
      // Some file systems report nothing copied where they cannot copy.
      if (done == 0) return CopySequentially(from, to, 0);
      changed();
    }
    done += static_cast<uint64_t>(r);
  }
  return FileCopyMethod::kCopyRange;
}

class PosixEnv final : public Env {
 public:
  explicit PosixEnv(const KernelFileCopy& calls) : calls_(calls) {}

  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path, bool lock_shared) override {
    // Non-blocking, so that a named pipe is refused at once instead of
    // waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) throw Error(ErrorCode::kFileNotFound, "Could not find file '" + path + "'.");
      throw Error(ErrorCode::kReadFailed, Describe("cannot open", path, err));
    }
    std::unique_ptr<RandomAccessFile> file = RegularFile(fd, path);
    if (lock_shared && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      int err = errno;
      if (err == EWOULDBLOCK)
        throw Error(ErrorCode::kInUse, "The database '" + path + "' is in use by another process.");
      throw Error(ErrorCode::kReadFailed, Describe("cannot lock", path, err));
    }
    return file;
  }

  std::unique_ptr<WritableFile> CreateExclusive(const std::string& path, unsigned mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
      int err = errno;
      if (err == EEXIST) throw Error(ErrorCode::kAlreadyExists, "Database already exists.");
      RaiseWrite("cannot create", path, err);
    }
    return std::make_unique<PosixWritableFile>(path, fd);
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  void RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) RaiseWrite("cannot remove", path, errno);
  }

  void RenameFile(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) RaiseWrite("cannot rename '" + from + "' to", to, errno);
  }

  void SyncDir(const std::string& dir) override {
    std::string d = dir.empty() ? "." : dir;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) RaiseWrite("cannot open directory", d, errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL) RaiseWrite("cannot flush directory", d, err);
  }

  void CopyPermissions(const std::string& from, const std::string& to) override {
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) RaiseWrite("cannot read the permissions of", from, errno);
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) RaiseWrite("cannot set the permissions of", to, errno);
  }

  FileCopyMethod CopyFileContents(RandomAccessFile& from, WritableFile& to) override {
    auto* src = dynamic_cast<PosixRandomAccessFile*>(&from);
    auto* dst = dynamic_cast<PosixWritableFile*>(&to);
    // Handles of another kind (a wrapper that changes what is read or
    // written) see every byte go through them.
    if (src == nullptr || dst == nullptr || dst->fd() < 0) return CopySequentially(from, to);
    return CopyFastest(calls_, *src, *dst);
  }

  std::unique_ptr<ScratchFile> CreateScratchFile(const std::string& near) override {
    const std::string dir = DirOf(near);
    int fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<PosixScratchFile>(dir, fd);
    if (!Unsupported(errno)) RaiseWrite("cannot create a scratch file in", dir, errno);
    // A file system without unnamed files: a name of this process's own,
    // removed at once, so that only a kill between the two calls can leave
    // it behind.
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = near + ".scratch-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        RaiseWrite("cannot create a scratch file in", dir, errno);
      }
      if (::unlink(name.c_str()) != 0) {
        int err = errno;
        ::close(fd);
        RaiseWrite("cannot remove the scratch file", name, err);
      }
      return std::make_unique<PosixScratchFile>(dir, fd);
    }
    RaiseWrite("cannot create a scratch file in", dir, EEXIST);
  }

 private:
  KernelFileCopy calls_;
};

int RealClone(int src_fd, int dst_fd) { return ::ioctl(dst_fd, FICLONE, src_fd); }
ssize_t RealCopyRange(int src_fd, off_t* src_offset, int dst_fd, off_t* dst_offset, size_t n) {
  return ::copy_file_range(src_fd, src_offset, dst_fd, dst_offset, n, 0);
}

}  // namespace

std::unique_ptr<RandomAccessFile> FileFromDescriptor(int fd, const std::string& path) { return RegularFile(fd, path); }

KernelFileCopy RealKernelFileCopy() { return KernelFileCopy{&RealClone, &RealCopyRange}; }

std::unique_ptr<Env> NewPosixEnv(const KernelFileCopy& calls) { return std::make_unique<PosixEnv>(calls); }

Env* Env::Default() {
  static PosixEnv env(RealKernelFileCopy());
  return &env;
}

}  // namespace jet
