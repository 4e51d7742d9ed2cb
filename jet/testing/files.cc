/*
 * Helpers for tests that read and write whole files and work in a throwaway folder. A TempDir
 * creates a uniquely named folder on construction and deletes it with its contents on destruction,
 * so paths taken from it are valid only during its lifetime.
 */
#include "jet/testing/files.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "jet/testing/shared.h"

namespace jet::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, the same as one with no bytes.
Bytes ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteFileText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name afterwards.
  std::string tmpl = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::Names() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

void TempDir::Clear() const {
  for (const auto& e : fs::directory_iterator(path_)) fs::remove_all(e.path());
}

std::string TempDir::CopyFromCorpus(const std::string& relative, const std::string& name) const {
  const fs::path from = CorpusPath(relative);
  // An empty result tells the caller that the corpus has no such file.
  if (!fs::is_regular_file(from)) return "";
  const fs::path to = path_ / name;
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // copy_file carries over the source's mode, so a copy of a read-only file would not be writable
  // without this.
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  return to.string();
}

}  // namespace jet::testing
