// Files for tests: a whole file read or written at once, and a fresh
// temporary folder that goes with everything in it. Test code only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "jet/base/bytes.h"

namespace jet::testing {

// A file's bytes; empty when it cannot be read.
Bytes ReadFileBytes(const std::filesystem::path& path);
// The same as text.
std::string ReadFileText(const std::filesystem::path& path);

// Makes `path` hold exactly `bytes` (replaced when it exists).
void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes);
void WriteFileText(const std::filesystem::path& path, const std::string& text);

// A fresh folder under the system's temporary folder (named `prefix` and a
// unique suffix), removed with all it holds when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "mdbcare-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in the folder.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // The names of the entries in the folder, sorted.
  std::vector<std::string> Names() const;
  // How many entries the folder holds.
  size_t entries() const { return Names().size(); }
  // Removes everything in the folder.
  void Clear() const;
  // Copies the corpus file `relative` into the folder as `name` (its
  // folders made, a file of that name replaced), readable and writable by
  // its owner (the corpus files are read-only). Returns the copy's path,
  // or "" when the corpus has no such file.
  std::string CopyFromCorpus(const std::string& relative, const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace jet::testing
