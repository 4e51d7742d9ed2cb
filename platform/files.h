// File and file-name utilities.
//
// Names are 8-bit strings (UTF-8 on Linux, but any bytes are kept as they
// are). Two sets of path rules exist side by side:
// - kWindows: a name's directory part ends at its last backslash or drive
//   colon ("C:\Data\shop.mdb", "D:shop.mdb");
// - kPosix: it ends at its last '/'; this is the native rule here, and the
//   default of every function that takes rules.
// Relative names are used as they are, resolved by the system against the
// current directory at the moment of each call.
#pragma once

#include <string>
#include <string_view>

namespace platform {

enum class PathRules { kWindows, kPosix };
inline constexpr PathRules kNativePathRules = PathRules::kPosix;

// The extension with its dot: from the last dot that follows the last
// separator to the end; empty when there is no such dot ("a.b.mdb" gives
// ".mdb", "dir.x/name" gives "").
std::string ExtractFileExt(std::string_view name, PathRules rules = kNativePathRules);
// Everything up to and including the last separator; empty when the name
// has none.
std::string ExtractFilePath(std::string_view name, PathRules rules = kNativePathRules);

// True when `name` is an existing regular file (following symbolic links);
// false for a directory, anything else, or a name that does not exist.
bool FileExists(const std::string& name);
// Removes the file; true on success.
bool DeleteFile(const std::string& name);
// Renames old_name to new_name; true on success. Fails, changing nothing,
// when something already exists under new_name.
bool RenameFile(const std::string& old_name, const std::string& new_name);

// Puts the finished file `replacement` in the place of `target` so that a
// file is under the name `target` at every moment: `replacement` is given
// what `target` carries besides its bytes (owner and group where the
// process may set them, permission bits, extended attributes and ACLs:
// CopyFileMetadata in platform/inplace.h), flushed to disk, then renamed
// over `target` in one atomic step (platform::CommitReplacement), and the
// directory entry is flushed. When `target` does not exist the
// replacement simply takes the name. Returns false, with a reason in
// *error, when any step that matters fails (permission bits, flushing,
// the rename) or when the rename would not be sound: `target` is a
// symbolic link (the link would be replaced, not the file it names), a
// file with several hard links (only this name would get the new file),
// or a file this user may not write. `target` is then untouched and
// `replacement` stays where it was. Both names must be in the same file
// system (the same directory, here).
bool ReplaceFile(const std::string& replacement, const std::string& target, std::string* error);

}  // namespace platform
