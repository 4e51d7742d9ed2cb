/*
 * Takes file names apart and performs file operations straight through POSIX calls, reporting
 * failure by return value. Both name functions cut at the index NameStart finds, so they agree on
 * where the directory part ends. ReplaceFile first checks the target and prepares the replacement,
 * and touches the target's name only in the final rename, which is why an earlier return leaves
 * the target as it was.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/inplace.h"
#include "platform/interrupt.h"

namespace platform {

namespace {

bool IsSeparator(char c, PathRules rules) { return rules == PathRules::kPosix ? c == '/' : (c == '\\' || c == ':'); }

// Index just past the last separator (0 when there is none).
size_t NameStart(std::string_view name, PathRules rules) {
  // Scans from the end, so the first hit is the last separator: "C:\Data\shop.mdb" under kWindows
  // gives 8, "D:shop.mdb" gives 2.
  for (size_t i = name.size(); i > 0; --i)
    if (IsSeparator(name[i - 1], rules)) return i;
  return 0;
}

std::string Reason(const std::string& what, int err) { return what + ": " + std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string ExtractFileExt(std::string_view name, PathRules rules) {
  size_t start = NameStart(name, rules);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {};
  return std::string(name.substr(dot));
}

std::string ExtractFilePath(std::string_view name, PathRules rules) {
  return std::string(name.substr(0, NameStart(name, rules)));
}

bool FileExists(const std::string& name) {
  struct stat st;
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DeleteFile(const std::string& name) { return ::unlink(name.c_str()) == 0; }

bool RenameFile(const std::string& old_name, const std::string& new_name) {
  if (::renameat2(AT_FDCWD, old_name.c_str(), AT_FDCWD, new_name.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two errors lead to the fallback; any other, such as EEXIST, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without no-replace renames: link() refuses an existing
  // target just the same.
  if (::link(old_name.c_str(), new_name.c_str()) != 0) return false;
  ::unlink(old_name.c_str());
  return true;
}

bool ReplaceFile(const std::string& replacement, const std::string& target, std::string* error) {
  Fd fd(::open(replacement.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    *error = Reason("cannot open " + replacement, errno);
    return false;
  }
  struct stat st;
  // lstat looks at the name itself; stat would follow a link, and the check below could never see
  // one.
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      *error = target + " is a symbolic link: the rename would replace the link, not the database it names";
      return false;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      *error = target + " has " + std::to_string(st.st_nlink) +
               " hard links: the rename would give only this name the new file";
      return false;
    }
    // rename needs write permission on the directory, not on the file, so without this check a
    // read-only target would be replaced.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      *error = Reason("this user may not write " + target, errno);
      return false;
    }
    if (!CopyFileMetadata(target, fd.get(), error)) return false;
  } else if (errno != ENOENT) {
    *error = Reason("cannot examine " + target, errno);
    return false;
  }
  // Comes after the metadata copy and before the rename, so that the name does not lead to
  // contents that are not yet on disk.
  if (::fsync(fd.get()) != 0) {
    *error = Reason("cannot flush " + replacement + " to disk", errno);
    return false;
  }
  int err = 0;
  if (!CommitReplacement([&] {
        if (::rename(replacement.c_str(), target.c_str()) == 0) return true;
        // Saved at once, because later calls could overwrite errno before the message is built.
        err = errno;
        return false;
      })) {
    *error = Reason("cannot rename " + replacement + " to " + target, err);
    return false;
  }
  // Make the new directory entry durable; the rename has happened, so a
  // failure here is not a failure of the replacement.
  std::string dir = ExtractFilePath(target);
  Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
  return true;
}

}  // namespace platform
