// The real Env: POSIX file descriptors, pread/pwrite, fsync, flock.
#include <cerrno>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

  size_t Read(uint64_t offset, size_t n, uint8_t* buf) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_->fd, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw Error(ErrorCode::kReadFailed, Describe("cannot read", path_, errno));
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }
  uint64_t Size() const override { return size_; }
  std::unique_ptr<RandomAccessFile> Duplicate() const override {
    return std::make_unique<PosixRandomAccessFile>(path_, fd_, size_);
  }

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

  void Write(uint64_t offset, const uint8_t* data, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, data + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        RaiseWrite("cannot write", path_, errno);
      }
      if (r == 0) RaiseWrite("cannot write", path_, ENOSPC);
      done += static_cast<size_t>(r);
    }
  }
  void Sync() override {
    if (::fsync(fd_) != 0) RaiseWrite("cannot flush", path_, errno);
  }
  void Close() override {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) RaiseWrite("cannot close", path_, errno);
  }

 private:
  std::string path_;
  int fd_;
};

class PosixEnv final : public Env {
 public:
  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path, bool lock_shared) override {
    // Non-blocking, so that a named pipe is refused at once instead of
    // waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR)
        throw Error(ErrorCode::kFileNotFound, "Could not find file '" + path + "'.");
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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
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
};

}  // namespace

std::unique_ptr<RandomAccessFile> FileFromDescriptor(int fd, const std::string& path) { return RegularFile(fd, path); }

Env* Env::Default() {
  static PosixEnv env;
  return &env;
}

}  // namespace jet
