// Helpers shared by the verifier's tests and the other corpus tests: where
// the corpus is, the passwords of its files, and how to look for a finding
// in a report. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "jet/verify/finding.h"
#include "jet/verify/verify.h"

namespace jet::testing {

inline std::string SharedDir() {
  const char* d = std::getenv("MDBCARE_SHARED_DIR");
  return d ? d : "../shared";
}

inline std::string CorpusPath(const std::string& relative) { return SharedDir() + "/corpus/" + relative; }

// Every .mdb of the corpus, sorted, as paths relative to the corpus folder.
inline std::vector<std::string> CorpusFiles() {
  std::vector<std::string> out;
  const std::filesystem::path root = SharedDir() + "/corpus";
  if (!std::filesystem::is_directory(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".mdb")
      out.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The password of a corpus file with a database password, as the corpus
// MANIFEST gives it ("the database password of `jet4/x.mdb` is `pw`"): the
// one table of them, read once. `file` is relative to the corpus folder or
// any path ending in such a name; nullopt for a file without a password.
inline std::optional<std::string> CorpusPassword(const std::string& file) {
  static const std::vector<std::pair<std::string, std::string>> table = [] {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(SharedDir() + "/corpus/MANIFEST.md");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::regex sentence("database password of `([^`]+)` is `([^`]+)`");
    for (std::sregex_iterator m(text.begin(), text.end(), sentence), end; m != end; ++m)
      out.emplace_back((*m)[1].str(), (*m)[2].str());
    return out;
  }();
  for (const auto& [name, password] : table)
    if (file == name || (file.size() > name.size() && file.compare(file.size() - name.size(), name.size(), name) == 0 &&
                         file[file.size() - name.size() - 1] == '/'))
      return password;
  return std::nullopt;
}

// One corpus file with a database password, for tests about a single one.
inline constexpr const char* kPasswordFile = "jet4/mdbreader-V2000-with-password.mdb";
inline constexpr const char* kCorpusPassword = "password";

// A case's description as a test name: letters and digits kept, anything
// else an underscore.
inline std::string TestName(const char* description) {
  std::string n;
  for (const char* p = description; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

inline std::string Describe(const VerifyReport& r) {
  std::string s;
  for (const Finding& f : r.findings) s += "  " + FormatFinding(f) + "\n";
  if (r.suppressed_findings) s += "  (+" + std::to_string(r.suppressed_findings) + " suppressed)\n";
  return s;
}

inline std::vector<Finding> FindingsOf(const VerifyReport& r, Severity s) {
  std::vector<Finding> out;
  for (const Finding& f : r.findings)
    if (f.severity == s) out.push_back(f);
  return out;
}

// A file's bytes, and a file made of bytes (replaced when it exists).
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "mdbcare_test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // How many entries the folder holds.
  size_t entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
  }

 private:
  std::string path_;
};

// Whether both independent readers (the oracle's mdb-same) see the same
// content in files a and b; their output goes to `out`.
inline bool OraclesSame(const std::string& a, const std::string& b, std::string* out) {
  std::string cmd = "bash '" + SharedDir() + "/oracle/mdb-same' '" + a + "' '" + b + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  return ::pclose(p) == 0;
}

}  // namespace jet::testing
