#include "platform/inplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace platform {

namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

std::string NotRegular(const std::string& name) { return Quoted(name) + " is not a regular file"; }

std::string NoWrite(const std::string& name, int err) {
  return std::string(std::strerror(err)) + ": this user may not write " + Quoted(name) + "; nothing was changed";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The first other process (as far as /proc lets this one see) that has
// the file (dev, ino) open for writing: "process 123 (name)"; empty when
// there is none.
std::string OtherWriter(dev_t dev, ino_t ino) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  const std::string self = std::to_string(::getpid());
  std::string found;
  while (found.empty()) {
    dirent* p = ::readdir(proc);
    if (!p) break;
    const std::string pid = p->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // gone, or another user's
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st;
      if (::stat((fd_dir + "/" + f->d_name).c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
      std::ifstream info("/proc/" + pid + "/fdinfo/" + f->d_name);
      std::string key;
      unsigned long flags = 0;
      while (info >> key)
        if (key == "flags:") {
          info >> std::oct >> flags;
          break;
        }
      if ((flags & O_ACCMODE) == O_RDONLY) continue;
      std::string comm;
      std::getline(std::ifstream("/proc/" + pid + "/comm"), comm);
      found = "process " + pid + (comm.empty() ? "" : " (" + comm + ")");
      break;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

// The whole file, from its first byte to beyond its end.
struct flock WholeFile(short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fl;
}

// Who holds a record lock that conflicts with `type` over the file, ""
// when nobody does.
std::string RecordLockHolder(int fd, short type) {
  struct flock fl = WholeFile(type);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    fl = WholeFile(type);
    if (::fcntl(fd, F_GETLK, &fl) != 0) return {};
  }
  if (fl.l_type == F_UNLCK) return {};
  return fl.l_pid > 0 ? "process " + std::to_string(fl.l_pid) : std::string("another process");
}

}  // namespace

std::string AbsoluteName(const std::string& name) {
  std::error_code ec;
  fs::path p = fs::absolute(name, ec);
  return ec ? name : p.lexically_normal().string();
}

Refusal ResolveForInPlace(const std::string& name, std::string* resolved, std::string* why) {
  *resolved = name;
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) {
    *why = std::strerror(errno);
    return Refusal::kNotFound;
  }
  std::error_code ec;
  fs::path real = fs::canonical(name, ec);
  if (ec) {
    *why = "a symbolic link that leads to no file (" + ec.message() + ")";
    return ec == std::errc::too_many_symbolic_link_levels ? Refusal::kLinks : Refusal::kNotFound;
  }
  // The database the name reaches, in its own directory: a link (in the
  // name or in a directory part of it) is followed and stays as it is.
  if (real != fs::absolute(name).lexically_normal()) *resolved = real.string();
  const std::string via = *resolved == name ? "" : "the database it names, " + Quoted(*resolved) + ", ";
  if (::stat(resolved->c_str(), &st) != 0) {
    *why = via + std::strerror(errno);
    return Refusal::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = via + "is not a regular file";
    return Refusal::kNotRegular;
  }
  if (st.st_nlink > 1) {
    *why = via + "has " + std::to_string(st.st_nlink) +
           " hard links (names of one file); replacing it would give only one name the new file and leave "
           "the others the old one, so it is left as it is";
    return Refusal::kLinks;
  }
  if (::faccessat(AT_FDCWD, resolved->c_str(), W_OK, AT_EACCESS) != 0) {
    *why = std::string(std::strerror(errno)) + ": this user may not write " + (via.empty() ? "it" : Quoted(*resolved)) +
           "; nothing was changed";
    return Refusal::kPermission;
  }
  const std::string dir = real.parent_path().string();
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    *why = std::string(std::strerror(errno)) + ": this user may not create files in " + Quoted(dir) +
           ", where the new file is made; nothing was changed";
    return Refusal::kPermission;
  }
  return Refusal::kNone;
}

MaintenanceFile OpenForMaintenance(const std::string& name, bool for_writing) {
  MaintenanceFile m;
  auto refuse = [&](Refusal r, std::string why) {
    m.refusal = r;
    m.why = std::move(why);
    return m;
  };
  // Non-blocking, so that a named pipe is refused at once.
  Fd fd(::open(name.c_str(), (for_writing ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return refuse(Refusal::kNotFound, "Could not find file " + Quoted(name) + ".");
    if (err == EISDIR) return refuse(Refusal::kNotRegular, NotRegular(name));
    if (err == EACCES || err == EPERM || err == EROFS) return refuse(Refusal::kPermission, NoWrite(name, err));
    if (err == ETXTBSY) return refuse(Refusal::kInUse, Quoted(name) + " is in use (it is being executed)");
    return refuse(Refusal::kFailed, "cannot open " + Quoted(name) + ": " + std::strerror(err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return refuse(Refusal::kFailed, "cannot examine " + Quoted(name) + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse(Refusal::kNotRegular, NotRegular(name));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  const std::string in_use = "The database " + Quoted(name) + " is in use: ";
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return refuse(Refusal::kInUse, in_use + "another process holds an exclusive lock (flock) on it.");
    return refuse(Refusal::kFailed, "cannot lock " + Quoted(name) + ": " + std::strerror(errno));
  }
  // A lock of the open file description: it stays while this descriptor
  // does, whatever else of the file the process opens and closes.
  const short type = for_writing ? F_WRLCK : F_RDLCK;
  struct flock fl = WholeFile(type);
  int rc = ::fcntl(fd.get(), F_OFD_SETLK, &fl);
  if (rc != 0 && errno == EINVAL) {  // a system without such locks: the process's own
    fl = WholeFile(type);
    rc = ::fcntl(fd.get(), F_SETLK, &fl);
  }
  if (rc != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      const std::string holder = RecordLockHolder(fd.get(), type);
      return refuse(Refusal::kInUse,
                    in_use + (holder.empty() ? "another process" : holder) + " holds a lock (fcntl) on it.");
    }
    return refuse(Refusal::kFailed, "cannot lock " + Quoted(name) + ": " + std::strerror(errno));
  }
  const std::string writer = OtherWriter(st.st_dev, st.st_ino);
  if (!writer.empty()) return refuse(Refusal::kInUse, in_use + writer + " has it open for writing.");
  m.fd = fd.release();
  return m;
}

LockFileState ProbeLockFile(const std::string& name, std::string* why) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) return LockFileState::kAbsent;
  Fd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    *why = "its lock file " + Quoted(name) + " cannot be examined (" + std::strerror(errno) + ")";
    return LockFileState::kHeld;
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "its lock file " + Quoted(name) + " is not a regular file";
    return LockFileState::kHeld;
  }
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    *why = "another process holds a lock (flock) on its lock file " + Quoted(name);
    return LockFileState::kHeld;
  }
  std::string holder = RecordLockHolder(fd.get(), F_WRLCK);
  if (!holder.empty()) {
    *why = holder + " holds a lock (fcntl) on its lock file " + Quoted(name);
    return LockFileState::kHeld;
  }
  holder = OtherWriter(st.st_dev, st.st_ino);
  if (!holder.empty()) {
    *why = holder + " has its lock file " + Quoted(name) + " open for writing";
    return LockFileState::kHeld;
  }
  *why = "the lock file " + Quoted(name) + " is stale (no process holds it); it is left as it is";
  return LockFileState::kStale;
}

// The run's mark is a record lock of an open file description, not a
// flock: readers that take a shared flock (check, dump) are not kept out
// of the file when it has become the database.
RunFileState ProbeRunFile(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) return errno == ENOENT ? RunFileState::kAbsent : RunFileState::kLeft;
  Fd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return RunFileState::kLeft;
  return RecordLockHolder(fd.get(), F_WRLCK).empty() ? RunFileState::kLeft : RunFileState::kLive;
}

int MarkRunFile(const std::string& name) {
  Fd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct flock fl = WholeFile(F_RDLCK);
  if (fd.get() < 0 || ::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) return -1;
  return fd.release();
}

bool CopyFileMetadata(const std::string& from, int to_fd, std::string* error) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) {
    *error = "cannot examine " + from + ": " + std::strerror(errno);
    return false;
  }
  // Owner first: changing it may clear set-id bits that chmod then sets.
  // Setting both fails for an unprivileged process unless nothing
  // changes; the group alone may still be set when the user belongs to it.
  if (::fchown(to_fd, st.st_uid, st.st_gid) != 0) (void)::fchown(to_fd, static_cast<uid_t>(-1), st.st_gid);
  // Extended attributes (an access ACL among them) before the permission
  // bits, which then set the ACL's mask to what the file had.
  ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
  if (size > 0) {
    std::vector<char> names(static_cast<size_t>(size));
    size = ::listxattr(from.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < size;) {
      const std::string attr(names.data() + at);
      at += static_cast<ssize_t>(attr.size()) + 1;
      ssize_t n = ::getxattr(from.c_str(), attr.c_str(), nullptr, 0);
      if (n < 0) continue;
      std::vector<char> value(static_cast<size_t>(n));
      n = ::getxattr(from.c_str(), attr.c_str(), value.data(), value.size());
      if (n < 0) continue;
      if (::fsetxattr(to_fd, attr.c_str(), value.data(), static_cast<size_t>(n), 0) != 0 &&
          attr.compare(0, 5, "user.") == 0) {
        *error =
            "cannot give the new file the extended attribute " + attr + " of " + from + ": " + std::strerror(errno);
        return false;
      }
      // Other namespaces (system.*, security.*, trusted.*) only where the
      // process may set them.
    }
  }
  if (::fchmod(to_fd, st.st_mode & 07777) != 0) {
    *error = "cannot give the new file the permissions of " + from + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace platform
