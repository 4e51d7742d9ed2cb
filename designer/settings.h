// The designer's remembered installations: which package modules the user
// has installed, kept in a small text file in the user's configuration
// directory so that the list survives a restart.
//
// Each entry records the module's absolute path and a fingerprint of the
// file at installation time (size, modification time, a 64-bit FNV-1a hash
// of the contents). On start the host loads a remembered module only when
// its file is still there and unchanged; a module that has moved, gone or
// changed is reported and left unloaded, never loaded blindly.
//
// File format (docs/package-module.md): a comment line, then one line per
// package, "package <size> <mtime-ns> <hash-hex16> <path>", the path last
// so that it may contain blanks. The file is replaced atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mdbcare::designer {

struct ModuleFingerprint {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t hash = 0;
  friend bool operator==(const ModuleFingerprint&, const ModuleFingerprint&) = default;
};

struct RememberedPackage {
  std::string path;  // absolute
  ModuleFingerprint fingerprint;
};

enum class ModuleState { kUnchanged, kMissing, kChanged };

// $XDG_CONFIG_HOME/mdbcare/designer-packages, or
// ~/.config/mdbcare/designer-packages when XDG_CONFIG_HOME is unset or
// empty. Throws std::runtime_error when neither it nor HOME is set.
std::filesystem::path DefaultSettingsFile();

// Throws std::runtime_error when the file cannot be read.
ModuleFingerprint FingerprintOf(const std::filesystem::path& module);
ModuleState CheckModule(const RememberedPackage& p);

class PackageSettings {
 public:
  explicit PackageSettings(std::filesystem::path file) : file_(std::move(file)) {}

  // A missing file is an empty list. A damaged line is an error that names
  // the file and line (std::runtime_error): the list is never half read.
  std::vector<RememberedPackage> Load() const;
  // Creates the directory when needed; writes a temporary file beside the
  // settings and renames it over them.
  void Save(const std::vector<RememberedPackage>& packages) const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace mdbcare::designer
