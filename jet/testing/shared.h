// Where the tests find the material shared beside the checkout: the corpus
// of databases (with the passwords its MANIFEST gives), the independent
// readers that serve as oracles, and the large workload; and the build
// folder whose programs the end-to-end tests run. CTest sets
// MDBCARE_SHARED_DIR and MDBCARE_BUILD_DIR; without them the shared
// material is looked for in ../shared and the build in the current folder.
// Test code only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace jet::testing {

// The folder of the shared material.
std::string SharedDir();

// The build folder (its programs: BuildDir() + "/jet/tools/jet_repair").
std::string BuildDir();

// A corpus file, by its path relative to the corpus folder ("jet4/x.mdb").
std::string CorpusPath(const std::string& relative);

// Every .mdb of the corpus (all its folders), sorted, as paths relative to
// the corpus folder; empty when there is no corpus.
std::vector<std::string> CorpusFiles();

// The .accdb files of the corpus's ace/ folder, sorted, relative to the
// corpus folder ("ace/x.accdb").
std::vector<std::string> AceCorpusFiles();

// The password of a corpus file with a database password, as the corpus
// MANIFEST gives it ("the database password of `jet4/x.mdb` is `pw`").
// `file` is relative to the corpus folder or any path ending in such a
// name; nullopt for a file without a password.
std::optional<std::string> CorpusPassword(const std::string& file);

// One corpus file with a database password, for tests about a single one.
inline constexpr const char* kPasswordFile = "jet4/mdbreader-V2000-with-password.mdb";
inline constexpr const char* kCorpusPassword = "password";

// An oracle's script ("mdb-same", "mdb-canon").
std::string OraclePath(const std::string& name);

// Whether both independent readers (the oracle's mdb-same) see the same
// content in files a and b; what they print goes to *out.
bool OraclesSame(const std::string& a, const std::string& b, std::string* out);

// Runs a shell command and returns its exit status (pclose's), what it
// writes to stdout in *out; -1 when it cannot be started.
int RunCommand(const std::string& command, std::string* out);

}  // namespace jet::testing
