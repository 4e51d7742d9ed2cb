// What in-place maintenance of a database file needs from the file system
// beyond names: which file a name really reaches, whether the caller may
// change it, whether another process is using it, and which temporary
// files belong to a run that is still going.
//
// A database is maintained in place by writing a new file beside it and
// renaming that over it. That is only sound when
// - the name reaches the file itself: a symbolic link (or a directory part
//   that is one) is followed to the database it names, whose directory
//   gets the new file, and the link stays; a file with several hard links
//   is refused, since the rename would give only one of its names the new
//   content;
// - the caller could write the file itself (the rename needs only the
//   directory's rights, which must not be enough);
// - nobody else writes it meanwhile: no exclusive flock, no POSIX (fcntl)
//   record lock of another process (Samba and Wine take those for their
//   Windows clients), no other process with the file open for writing as
//   far as /proc shows, and the same for an Access lock file (.ldb) beside
//   it. The locks of both kinds are then held from the first read until
//   the file has been replaced.
// Every refusal comes with a one-line reason that names the file.
#pragma once

#include <string>

namespace platform {

enum class Refusal {
  kNone,
  kNotFound,    // nothing under the name (or a dangling link)
  kNotRegular,  // a directory, a named pipe, a device, a socket
  kLinks,       // several hard links, or a link that cannot be followed safely
  kPermission,  // the caller may not write the file
  kInUse,       // another process is using it
  kFailed,      // any other failure of the system (the reason says which)
};

// Resolves `name` for in-place work. When the name or a directory part of
// it is a symbolic link, *resolved is the absolute name of the file it
// reaches; otherwise it is `name` unchanged. Refuses (with *why, a reason
// to follow "NAME: ") a name that reaches no regular file, a file with
// several hard links, and one the caller may not write ("Permission
// denied").
Refusal ResolveForInPlace(const std::string& name, std::string* resolved, std::string* why);

// An open database file held for maintenance: a descriptor that carries
// a shared flock and an open-file-description record lock over the whole
// file (a write lock when `for_writing`, which needs the right to write
// the file; a read lock otherwise), taken after checking that it is a
// regular file that no other process has open for writing. The locks
// last as long as the descriptor (closing another descriptor of the same
// file does not drop them). fd is -1 on refusal, with the reason in why.
struct MaintenanceFile {
  int fd = -1;
  Refusal refusal = Refusal::kNone;
  std::string why;
};
MaintenanceFile OpenForMaintenance(const std::string& name, bool for_writing);

// An Access lock file (NAME.ldb) beside a database: kHeld when another
// process holds a lock on it (flock or fcntl) or has it open for writing,
// kStale when it is there but nobody uses it.
enum class LockFileState { kAbsent, kStale, kHeld };
LockFileState ProbeLockFile(const std::string& name, std::string* why);

// A temporary file of a run (the compacted copy under its fixed name):
// a run that creates one holds a record lock on it (MarkRunFile)
// until the file has taken the database's place or been removed, so that
// kLive tells a run still going from kLeft, a file that a run which did
// not finish (killed, a power cut) left behind.
enum class RunFileState { kAbsent, kLive, kLeft };
RunFileState ProbeRunFile(const std::string& name);
// Takes the run's lock on `name`, which the caller has just created;
// returns the descriptor that holds it (-1 when it cannot be taken).
int MarkRunFile(const std::string& name);

// Gives the file open on `to_fd` what the file `from` carries besides its
// bytes: owner and group where the process may set them, the permission
// bits, and the extended attributes (user.*, and system.* such as the
// POSIX ACLs where the process may set them). False, with the reason in
// *error, when the permission bits or a user.* attribute cannot be set.
bool CopyFileMetadata(const std::string& from, int to_fd, std::string* error);

// The absolute form of `name` (against the current directory), for
// messages that must say where a file is.
std::string AbsoluteName(const std::string& name);

}  // namespace platform
