/*
 * Turns two environment variables into the paths the tests use, lists corpus files, looks up their
 * passwords and runs shell commands. The corpus and oracle paths are built on SharedDir, which
 * reads its variable at each call. The password table is the exception: it is built at the first
 * lookup and kept for the life of the process.
 */
#include "jet/testing/shared.h"

#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <utility>

namespace jet::testing {

namespace fs = std::filesystem;

std::string SharedDir() {
  const char* d = std::getenv("MDBCARE_SHARED_DIR");
  return d ? d : "../shared";
}

std::string BuildDir() {
  const char* d = std::getenv("MDBCARE_BUILD_DIR");
  return d ? d : ".";
}

std::string CorpusPath(const std::string& relative) { return SharedDir() + "/corpus/" + relative; }

namespace {

// The files under `folder` of the corpus whose extension is `extension`,
// relative to the corpus folder, sorted.
std::vector<std::string> FilesUnder(const std::string& folder, const std::string& extension) {
  std::vector<std::string> out;
  const fs::path root = fs::path(SharedDir()) / "corpus";
  const fs::path dir = folder.empty() ? root : root / folder;
  // Without this check the iterator would throw on a missing folder; the callers get an empty list
  // instead.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == extension) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no specified order, so sorting keeps the list the same from run to
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> CorpusFiles() { return FilesUnder("", ".mdb"); }

std::vector<std::string> AceCorpusFiles() { return FilesUnder("ace", ".accdb"); }

std::optional<std::string> CorpusPassword(const std::string& file) {
  // The MANIFEST's table of passwords, read once.
  static const std::vector<std::pair<std::string, std::string>> table = [] {
    std::vector<std::pair<std::string, std::string>> out;
    // If the MANIFEST cannot be opened, the text stays empty, no sentence matches, and every
    // lookup gives nullopt.
    std::ifstream in(CorpusPath("MANIFEST.md"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::regex sentence("database password of `([^`]+)` is `([^`]+)`");
    for (std::sregex_iterator m(text.begin(), text.end(), sentence), end; m != end; ++m)
      out.emplace_back((*m)[1].str(), (*m)[2].str());
    return out;
  }();
  // A name must match whole or after a slash: "/tmp/jet4/x.mdb" matches "jet4/x.mdb", but
  // "/tmp/myjet4/x.mdb" does not.
  for (const auto& [name, password] : table)
    if (file == name || (file.size() > name.size() && file.compare(file.size() - name.size(), name.size(), name) == 0 &&
                         file[file.size() - name.size() - 1] == '/'))
      return password;
  return std::nullopt;
}

std::string OraclePath(const std::string& name) { return SharedDir() + "/oracle/" + name; }

int RunCommand(const std::string& command, std::string* out) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  // Output was appended, so earlier text in *out stays. pclose waits for the command and returns
  // its wait status, in which 0 means a normal exit with code 0.
  return ::pclose(p);
}

bool OraclesSame(const std::string& a, const std::string& b, std::string* out) {
  return RunCommand("bash '" + OraclePath("mdb-same") + "' '" + a + "' '" + b + "' 2>&1", out) == 0;
}

}  // namespace jet::testing
