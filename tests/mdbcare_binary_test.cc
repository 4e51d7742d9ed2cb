// End-to-end runs of the mdbcare binary: exit codes and messages of the
// component operations as a user or a script sees them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"

namespace {

namespace fs = std::filesystem;
using namespace mdbcare::cli;

struct Result {
  int code = -1;
  std::string out, err;
};

using jet::testing::CorpusPath;
using jet::testing::ReadFileText;

class MdbcareBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    build_ = jet::testing::BuildDir();
    binary_ = build_ / "cli" / "mdbcare";
    ASSERT_TRUE(fs::exists(binary_)) << binary_ << " (MDBCARE_BUILD_DIR is set when run through ctest)";
    // Open to others as a folder made with mkdir is: some cases run the
    // program as another user.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }

  // Runs mdbcare in the scratch directory with standard input from
  // /dev/null (so no terminal to ask on), or from a pseudo-terminal that
  // has `typed` waiting on it.
  Result Run(const std::vector<std::string>& args, const std::string* typed = nullptr) {
    int master = -1;
    std::string slave_name;
    if (typed != nullptr) {
      master = posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master, 0);
      EXPECT_EQ(grantpt(master), 0);
      EXPECT_EQ(unlockpt(master), 0);
      slave_name = ptsname(master);
    }
    const fs::path out = dir_ / ".out", err = dir_ / ".err";
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      if (typed != nullptr) setsid();
      int in = open(typed != nullptr ? slave_name.c_str() : "/dev/null", O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv;
      std::string bin = binary_.string();
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    if (typed != nullptr) {
      EXPECT_EQ(write(master, typed->data(), typed->size()), static_cast<ssize_t>(typed->size()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (master >= 0) close(master);
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFileText(out);
    r.err = ReadFileText(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }
  void Make(const std::string& name, const std::string& content = "db") { std::ofstream(dir_ / name) << content; }

  // Runs another program of the build the same way.
  Result RunProgram(const fs::path& program, const std::vector<std::string>& args) {
    fs::path saved = binary_;
    binary_ = program;
    Result r = Run(args);
    binary_ = saved;
    return r;
  }
  // A copy of a corpus file in the scratch directory, or empty when the
  // shared corpus is not beside the checkout.
  bool CopyCorpus(const std::string& rel, const std::string& name) { return !tmp_.CopyFromCorpus(rel, name).empty(); }

  jet::testing::TempDir tmp_{"mdbcare_e2e"};
  fs::path binary_, build_, dir_ = tmp_.path();
};

const char kBadFile[] =
    "Error: There is a problem with the datafile you want to repair/ compress. \n"
    "The problam may be an invalid file name, the file does not exist or it is not the right type!\n";

TEST_F(MdbcareBinaryTest, HelpAndVersion) {
  Result h = Run({"--help"});
  EXPECT_EQ(h.code, kExitOk);
  for (const char* word : {"compact", "repair", "repair-compact", "select", "Exit status"})
    EXPECT_NE(h.out.find(word), std::string::npos) << word;
  EXPECT_EQ(Run({"repair", "--help"}).out, h.out);
  EXPECT_NE(h.out.find("check found error-level damage; repair lost"), std::string::npos) << h.out;
  for (const char* option : {"--quiet", "--verbose", "--jobs N", "--output DST", "--backup", "--quick"})
    EXPECT_NE(h.out.find(option), std::string::npos) << option;
  // check and dump explain their own options.
  for (const char* cmd : {"check", "dump"}) {
    Result sub = Run({cmd, "--help"});
    EXPECT_EQ(sub.code, kExitOk) << cmd;
    EXPECT_EQ(sub.out.rfind(std::string("usage: mdbcare ") + cmd, 0), 0u) << sub.out;
  }
  Result v = Run({"--version"});
  EXPECT_EQ(v.code, kExitOk);
  EXPECT_EQ(v.out.rfind("mdbcare ", 0), 0u) << v.out;
  // The engine's own programs answer the same way (and never take
  // "--help" for a file name).
  for (const char* tool : {"jet/tools/jet_compact", "cli/jet_repair", "cli/jet_dump"}) {
    Result th = RunProgram(build_ / tool, {"--help"});
    EXPECT_EQ(th.code, kExitOk) << tool << th.err;
    EXPECT_EQ(th.out.rfind("usage: ", 0), 0u) << tool << th.out;
    EXPECT_EQ(th.err, "") << tool;
    Result tv = RunProgram(build_ / tool, {"--version"});
    EXPECT_EQ(tv.code, kExitOk) << tool;
    EXPECT_EQ(tv.out, fs::path(tool).filename().string() + v.out.substr(7)) << tool;
    EXPECT_EQ(RunProgram(build_ / tool, {"--bogus"}).code, kExitUsage) << tool;
  }
  EXPECT_FALSE(fs::exists(dir_ / "--help"));
}

TEST_F(MdbcareBinaryTest, InvalidFilesShowTheMessageAndExitCancelledOrInvalid) {
  Make("SHOP.MDB");
  Make("shop.mdb.bak");
  fs::create_directory(dir_ / "folder.mdb");
  const std::vector<std::string> cases[] = {
      {"missing.mdb"},
      {"compact", "SHOP.MDB"},
      {"repair", "shop.mdb.bak"},
      {"select", "folder.mdb"},
  };
  const char* why[] = {"no such file", "its name ends in \".MDB\", not \".mdb\" (the extension must be lower case)",
                       "its name does not end in \".mdb\"", "is a directory, not a database file"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& args = cases[i];
    Result r = Run(args);
    EXPECT_EQ(r.code, kExitCancelledOrInvalid) << args.back();
    // The component's own message, then the command's line that says
    // what is wrong with this file.
    EXPECT_EQ(r.err, kBadFile + ("mdbcare: " + args.back() + ": " + why[i] + "\n")) << args.back();
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadFileText(dir_ / "SHOP.MDB"), "db");
}

TEST_F(MdbcareBinaryTest, WithoutAFileAndWithoutATerminalTheDialogCancels) {
  Make("shop.mdb");
  for (const char* cmd : {"compact", "select"}) {
    Result r = Run({cmd});
    EXPECT_EQ(r.code, kExitCancelledOrInvalid);
    EXPECT_EQ(r.err, "Select File To Open: no terminal to ask on; cancelled\n");
  }
  EXPECT_EQ(Run({}).code, kExitCancelledOrInvalid);
}

TEST_F(MdbcareBinaryTest, OnATerminalTheDialogListsTheFilesAndTakesTheAnswer) {
  Make("shop.mdb");
  Make("OTHER.MDB");
  Make("notes.txt");
  const std::string answer = "shop\n";
  Result r = Run({"select"}, &answer);
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_EQ(r.out, (fs::canonical(dir_) / "shop.mdb").string() + "\n");
  EXPECT_EQ(r.err, "Select File To Open\n  OTHER.MDB\n  shop.mdb\nFile name (empty to cancel): ");
  const std::string upper = "OTHER.MDB\n";
  r = Run({"select"}, &upper);  // listed, since the pattern ignores case, but refused
  EXPECT_EQ(r.code, kExitCancelledOrInvalid);
  EXPECT_NE(r.err.find(kBadFile), std::string::npos) << r.err;
  const std::string empty = "\n";
  EXPECT_EQ(Run({"select"}, &empty).code, kExitCancelledOrInvalid);
}

TEST_F(MdbcareBinaryTest, SelectValidatesWithoutAnEngine) {
  Make("shop.mdb");
  Result r = Run({"select", "shop.mdb"});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_EQ(r.out, "shop.mdb\n");
  EXPECT_EQ(ReadFileText(dir_ / "shop.mdb"), "db");
}

TEST_F(MdbcareBinaryTest, AFileThatIsNoDatabaseFailsWithTheEnginesReason) {
  Make("shop.mdb");
  const std::vector<std::string> cases[] = {
      {"shop.mdb"}, {"compact", "shop.mdb"}, {"repair", "shop.mdb"}, {"repair-compact", "shop.mdb"}};
  for (const auto& args : cases) {
    Result r = Run(args);
    EXPECT_EQ(r.code, kExitFailed) << args[0];
    EXPECT_NE(r.err.find("Unrecognized database format 'shop.mdb'."), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFileText(dir_ / "shop.mdb"), "db");
  EXPECT_FALSE(fs::exists(dir_ / "kepTemp.mdb"));
}

TEST_F(MdbcareBinaryTest, ARealDatabaseIsCompactedInPlace) {
  const fs::path src = CorpusPath("jet4/jackcess-emptyV2000.mdb");
  if (!fs::exists(src)) GTEST_SKIP() << "no shared corpus beside the checkout";
  fs::copy_file(src, dir_ / "real.mdb");
  EXPECT_EQ(Run({"select", "real.mdb"}).code, kExitOk);
  Result r = Run({"repair-compact", "real.mdb"});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_LT(fs::file_size(dir_ / "real.mdb"), fs::file_size(src));
  EXPECT_FALSE(fs::exists(dir_ / "kepTemp.mdb"));
}

// A damaged database repaired through the component: the report on
// stdout (for people, then as JSON), the damaged original kept beside it,
// and a second repair has nothing to do.
TEST_F(MdbcareBinaryTest, ADamagedDatabaseIsRepairedInPlaceWithAReport) {
  const fs::path src = CorpusPath("jet3/mdbtestdata-nwind.mdb");
  if (!fs::exists(src)) GTEST_SKIP() << "no shared corpus beside the checkout";
  fs::copy_file(src, dir_ / "shop.mdb");
  fs::resize_file(dir_ / "shop.mdb", fs::file_size(src) * 3 / 4);
  const std::string damaged = ReadFileText(dir_ / "shop.mdb");
  Result r = Run({"repair", "shop.mdb"});
  EXPECT_EQ(r.code, kExitFindings) << r.err;  // it lost the rows of the cut pages
  EXPECT_NE(r.out.find("shop.mdb: repaired"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rows kept, lost "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; the damaged original is shop.damaged.mdb, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Lost:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kept as shop.damaged.mdb"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFileText(dir_ / "shop.damaged.mdb"), damaged);
  Result again = Run({"repair", "--json", "shop.mdb"});
  EXPECT_EQ(again.code, kExitOk) << again.err;
  EXPECT_EQ(again.out.rfind("{\"path\":\"shop.mdb\",\"repaired\":false,", 0), 0u) << again.out;
  EXPECT_FALSE(fs::exists(dir_ / "shop.damaged-2.mdb"));
  // Compaction is strict, and now accepts the repaired file.
  EXPECT_EQ(Run({"compact", "shop.mdb"}).code, kExitOk);
  EXPECT_EQ(Run({"compact", "--json", "shop.mdb"}).code, kExitUsage);
}

TEST_F(MdbcareBinaryTest, CommandLineErrorsExitUsage) {
  Make("a.mdb");
  Make("b.mdb");
  const std::vector<std::string> cases[] = {{"--bogus"},
                                            {"compact", "-z", "a.mdb"},
                                            {"select", "a.mdb", "b.mdb"},
                                            {"chek", "a.mdb"},
                                            {"check", "-j", "0", "a.mdb"}};
  for (const auto& args : cases) {
    Result r = Run(args);
    EXPECT_EQ(r.code, kExitUsage) << args[0];
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFileText(dir_ / "a.mdb"), "db");
}

// A mistyped command is never taken for a file: it is named, with the
// command that was probably meant.
TEST_F(MdbcareBinaryTest, AMistypedCommandSaysWhatItIs) {
  Make("a.mdb");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"chek", "a.mdb"}, "mdbcare: 'chek' is not a command; did you mean 'mdbcare check'?"},
      {{"reapir", "a.mdb"}, "mdbcare: 'reapir' is not a command; did you mean 'mdbcare repair'?"},
      {{"compcat"}, "mdbcare: 'compcat' is not a command; did you mean 'mdbcare compact'?"},
      {{"frobnicate", "a.mdb"}, "mdbcare: 'frobnicate' is not a command; the commands are compact repair"},
      // Options first: the file after it is not compacted in its place.
      {{"-v", "check", "a.mdb"}, "mdbcare: 'check' is a command and comes first: \"mdbcare check [OPTIONS] FILE...\""},
      {{"-q", "a.mdb", "repair"}, "mdbcare: 'repair' is a command and comes first"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, kExitUsage) << c.args[0];
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // A file of such a name is still reachable.
  Make("chek");
  EXPECT_EQ(Run({"--", "chek"}).code, kExitCancelledOrInvalid);
}

// The same cause gives the same exit code from every command, and every
// failure ends with one "mdbcare:" line that names the file.
TEST_F(MdbcareBinaryTest, ExitCodesByCauseAndCommand) {
  if (!CopyCorpus("jet4/jackcess-testV2000.mdb", "sound.mdb")) GTEST_SKIP() << "no shared corpus";
  Make("text.mdb", std::string(9000, 'x'));
  fs::create_directory(dir_ / "folder.mdb");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.mdb").c_str(), 0600), 0);
  const std::vector<std::string> commands = {"compact", "repair", "repair-compact", "check", "dump"};
  struct Case {
    std::string file;
    int code;
    std::string reason;  // in the last line of stderr
  } cases[] = {
      {"missing.mdb", kExitCancelledOrInvalid, "no such file"},
      {"folder.mdb", kExitCancelledOrInvalid, "is a directory"},
      {"fifo.mdb", kExitCancelledOrInvalid, "is not a regular file (a FIFO)"},
      {"text.mdb", kExitFailed, "Unrecognized database format"},
      {"sound.mdb", kExitOk, ""},
      {"unreadable.mdb", kExitFailed, "Permission denied"},
  };
  CopyCorpus("jet4/jackcess-testV2000.mdb", "unreadable.mdb");
  fs::permissions(dir_ / "unreadable.mdb", fs::perms::none);
  // Nothing is unreadable to root: root runs that case as nobody.
  const bool root = ::geteuid() == 0;
  const fs::path setpriv = "/usr/bin/setpriv";
  for (const Case& c : cases) {
    const bool as_nobody = root && c.file == "unreadable.mdb";
    if (as_nobody && !fs::exists(setpriv)) continue;
    for (const std::string& cmd : commands) {
      Result r =
          as_nobody
              ? RunProgram(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", binary_.string(), cmd, c.file})
              : Run({cmd, c.file});
      EXPECT_EQ(r.code, c.code) << cmd << " " << c.file << ": " << r.err;
      if (c.code == kExitOk) {
        EXPECT_EQ(r.err, "") << cmd;
        continue;
      }
      std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      EXPECT_EQ(last.rfind("mdbcare: " + c.file + ": ", 0), 0u) << cmd << ": " << r.err;
      EXPECT_NE(last.find(c.reason), std::string::npos) << cmd << ": " << r.err;
      size_t ours = r.err.rfind("mdbcare:", 0) == 0;
      for (size_t at = 0; (at = r.err.find("\nmdbcare:", at)) != std::string::npos; ++at) ++ours;
      EXPECT_EQ(ours, 1u) << cmd << ": " << r.err;
    }
  }
  EXPECT_EQ(ReadFileText(dir_ / "text.mdb"), std::string(9000, 'x'));
  EXPECT_FALSE(fs::exists(dir_ / "kepTemp.mdb"));
}

// Several files in turn and a few at a time: each one's result line, the
// table, the worst exit code; with -j, never two runs in one directory.
TEST_F(MdbcareBinaryTest, SeveralFilesInTurnAndAtATime) {
  if (!CopyCorpus("generated/heavy-deletes-v2000.mdb", "a/one.mdb")) GTEST_SKIP() << "no shared corpus";
  for (const char* jobs : {"1", "3"}) {
    CopyCorpus("generated/heavy-deletes-v2000.mdb", "a/one.mdb");
    CopyCorpus("jet3/mdbtestdata-nwind.mdb", "a/two.mdb");
    CopyCorpus("jet4/jackcess-testV2000.mdb", "b/three.mdb");
    const uint64_t before = fs::file_size(dir_ / "a/one.mdb");
    Result r = Run({"compact", "-j", jobs, "a/one.mdb", "a/two.mdb", "b/three.mdb", "b/missing.mdb"});
    EXPECT_EQ(r.code, kExitCancelledOrInvalid) << r.err;
    EXPECT_NE(r.err.find("mdbcare: b/missing.mdb: no such file\n"), std::string::npos) << r.err;
    EXPECT_LT(fs::file_size(dir_ / "a/one.mdb"), before);
    std::istringstream lines(r.out);
    std::vector<std::string> v;
    for (std::string l; std::getline(lines, l);) v.push_back(l);
    ASSERT_EQ(v.size(), 9u) << r.out;  // three result lines, a blank, the header, four rows
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NE(v[i].find(" \u2192 "), std::string::npos) << v[i];
      EXPECT_NE(v[i].find(" reclaimed), verified, "), std::string::npos) << v[i];
    }
    EXPECT_EQ(v[4].rfind("file ", 0), 0u) << r.out;
    EXPECT_NE(v[4].find("before"), std::string::npos);
    EXPECT_EQ(v[5].rfind("a/one.mdb ", 0), 0u) << r.out;
    EXPECT_NE(v[5].find("compacted"), std::string::npos) << r.out;
    EXPECT_EQ(v[8].rfind("b/missing.mdb ", 0), 0u) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "a/kepTemp.mdb"));
    EXPECT_FALSE(fs::exists(dir_ / "b/kepTemp.mdb"));
  }
  // Four files of one directory with -j 4: they share its kepTemp.mdb, so
  // they run one after the other, and every one succeeds.
  std::vector<std::string> same_dir = {"compact", "-q", "-j", "4"};
  for (int i = 0; i < 4; ++i) {
    const std::string name = "c/" + std::to_string(i) + ".mdb";
    CopyCorpus("generated/memo-ole-v2003.mdb", name);
    same_dir.push_back(name);
  }
  Result together = Run(same_dir);
  EXPECT_EQ(together.code, kExitOk) << together.err;
  EXPECT_EQ(together.err, "");
  for (int i = 0; i < 4; ++i) EXPECT_LT(fs::file_size(dir_ / ("c/" + std::to_string(i) + ".mdb")), 2000000u) << i;
  Result checked = Run({"check", "-j", "2", "a/one.mdb", "a/two.mdb", "b/three.mdb"});
  EXPECT_EQ(checked.code, kExitOk) << checked.err;
  EXPECT_NE(checked.out.find("\nfile "), std::string::npos) << checked.out;
  EXPECT_LT(checked.out.find("a/one.mdb: "), checked.out.find("b/three.mdb: "));  // in the files' order
}

// compact SRC -o DST: a verified compacted copy, SRC untouched, DST never
// overwritten; --backup keeps the original as NAME.mdb~.
TEST_F(MdbcareBinaryTest, ACompactedCopyAndABackup) {
  if (!CopyCorpus("generated/heavy-deletes-v2000.mdb", "shop.mdb")) GTEST_SKIP() << "no shared corpus";
  const std::string original = ReadFileText(dir_ / "shop.mdb");
  Result r = Run({"compact", "shop.mdb", "-o", "copy.mdb"});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_EQ(r.out.rfind("shop.mdb \u2192 copy.mdb: ", 0), 0u) << r.out;
  EXPECT_EQ(ReadFileText(dir_ / "shop.mdb"), original);
  ASSERT_TRUE(fs::exists(dir_ / "copy.mdb"));
  EXPECT_LT(fs::file_size(dir_ / "copy.mdb"), original.size());
  EXPECT_EQ(Run({"check", "copy.mdb"}).code, kExitOk);
  const std::string same = "bash " + jet::testing::OraclePath("mdb-same") + " " + (dir_ / "shop.mdb").string() + " " +
                           (dir_ / "copy.mdb").string() + " --quiet >/dev/null 2>&1";
  EXPECT_EQ(std::system(same.c_str()), 0) << "the copy's content differs";
  const std::string copy = ReadFileText(dir_ / "copy.mdb");
  Result again = Run({"compact", "shop.mdb", "--output=copy.mdb"});
  EXPECT_EQ(again.code, kExitFailed);
  EXPECT_NE(again.err.find("mdbcare: shop.mdb: compact to copy.mdb failed: Database already exists."),
            std::string::npos)
      << again.err;
  EXPECT_EQ(ReadFileText(dir_ / "copy.mdb"), copy);

  Result b = Run({"compact", "--backup", "shop.mdb"});
  EXPECT_EQ(b.code, kExitOk) << b.err;
  EXPECT_EQ(ReadFileText(dir_ / "shop.mdb~"), original);
  EXPECT_EQ(ReadFileText(dir_ / "shop.mdb"), copy);
  Result b2 = Run({"compact", "--backup", "shop.mdb"});
  EXPECT_EQ(b2.code, kExitFailed);
  EXPECT_EQ(ReadFileText(dir_ / "shop.mdb~"), original);
}

// check --quick: the header, the catalog and the maps, and one line on
// what a compaction would do.
TEST_F(MdbcareBinaryTest, AQuickCheck) {
  if (!CopyCorpus("generated/heavy-deletes-v2000.mdb", "shop.mdb")) GTEST_SKIP() << "no shared corpus";
  CopyCorpus("jet3/mdbtestdata-nwind.mdb", "cut.mdb");
  fs::resize_file(dir_ / "cut.mdb", fs::file_size(dir_ / "cut.mdb") * 3 / 4);
  Result r = Run({"check", "--quick", "shop.mdb"});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_NE(r.out.find("quick check of the header, catalog and maps: no damage found"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a compaction would run and give back at least "), std::string::npos) << r.out;
  Result cut = Run({"check", "--quick", "cut.mdb"});
  EXPECT_EQ(cut.code, kExitFindings) << cut.out;
  EXPECT_NE(cut.out.find("DAMAGED"), std::string::npos) << cut.out;
  EXPECT_NE(cut.out.find("a compaction would not run"), std::string::npos) << cut.out;
  Make("kepTemp.mdb", "left over");
  Result blocked = Run({"check", "--quick", "--json", "shop.mdb"});
  EXPECT_EQ(blocked.code, kExitOk);
  EXPECT_NE(blocked.out.find("\"compaction\":{\"would_run\":false"), std::string::npos) << blocked.out;
}

// dump takes "--" before a file that begins with '-', and gives the
// header's creation date in the form of row dates.
TEST_F(MdbcareBinaryTest, DumpNamesAndDates) {
  if (!CopyCorpus("jet4/jackcess-testV2000.mdb", "-x.mdb")) GTEST_SKIP() << "no shared corpus";
  Result r = Run({"dump", "--json", "--schema", "--", "-x.mdb"});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_NE(first.find("\"creation_date\":{\"date\":\""), std::string::npos) << first;
  EXPECT_NE(first.find("\",\"days\":"), std::string::npos) << first;
  EXPECT_EQ(Run({"dump", "-x.mdb"}).code, kExitUsage);
}

// On a pipe the run writes its result and nothing else; with -v the
// stages and their times follow on stderr; -q writes nothing at all.
TEST_F(MdbcareBinaryTest, QuietAndVerbose) {
  if (!CopyCorpus("generated/heavy-deletes-v2000.mdb", "shop.mdb")) GTEST_SKIP() << "no shared corpus";
  Result v = Run({"compact", "-v", "shop.mdb"});
  EXPECT_EQ(v.code, kExitOk) << v.err;
  size_t at = 0;
  for (const char* stage : {"reading ", "copying ", "writing ", "verifying ", "replacing ", "total "}) {
    size_t found = v.err.find(std::string("\n") + stage, at ? at : 0);
    if (at == 0 && v.err.rfind(stage, 0) == 0) found = 0;
    EXPECT_NE(found, std::string::npos) << stage << " in " << v.err;
    if (found != std::string::npos) at = found + 1;
  }
  EXPECT_EQ(v.err.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1) << v.out;
  CopyCorpus("generated/heavy-deletes-v2000.mdb", "shop.mdb");
  Result q = Run({"repair-compact", "-q", "shop.mdb"});
  EXPECT_EQ(q.code, kExitOk) << q.err;
  EXPECT_EQ(q.out, "");
  EXPECT_EQ(q.err, "");
}

// On a terminal: one line, redrawn in place, with the file, the stage and
// a percentage that never goes down; it is erased before the result, which
// goes to stdout alone.
TEST_F(MdbcareBinaryTest, ProgressOnATerminal) {
  // A file check finds nothing in (repair leaves it, the compaction runs).
  if (!CopyCorpus("jet3/mdbtestdata-nwind.mdb", "shop.mdb")) GTEST_SKIP() << "no shared corpus";
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const fs::path out = dir_ / ".out";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(slave.c_str(), O_WRONLY);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::string bin = binary_.string(), cmd = "repair-compact", file = "shop.mdb";
    char* argv[] = {bin.data(), cmd.data(), file.data(), nullptr};
    execv(bin.c_str(), argv);
    _exit(127);
  }
  std::string screen;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    screen.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitOk) << screen;
  const std::string erase = "\r\x1b[K";
  ASSERT_NE(screen.find(erase + "shop.mdb: "), std::string::npos) << screen;
  EXPECT_EQ(screen.substr(screen.size() - erase.size()), erase);  // nothing left on the line
  EXPECT_EQ(screen.find('\n'), std::string::npos) << screen;      // never more than the one line
  int last = -1;
  for (size_t at = 0; (at = screen.find(" %", at)) != std::string::npos; ++at) {
    size_t begin = screen.find_last_not_of("0123456789", at - 1) + 1;
    int pct = std::stoi(screen.substr(begin, at - begin));
    EXPECT_GE(pct, last) << screen;
    EXPECT_LE(pct, 100);
    last = pct;
  }
  EXPECT_GE(last, 0) << screen;
  const std::string result = ReadFileText(out);
  EXPECT_EQ(result.rfind("shop.mdb: nothing to repair; ", 0), 0u) << result;
  EXPECT_EQ(std::count(result.begin(), result.end(), '\n'), 1) << result;
}

// A password given once reaches every file of the run: in turn, a few at
// a time (each run gets it through a pipe, never on a command line), and
// for a compacted copy; it is never printed.
TEST_F(MdbcareBinaryTest, APasswordForSeveralFiles) {
  const std::string rel = jet::testing::kPasswordFile;
  std::optional<std::string> password = jet::testing::CorpusPassword(rel);
  if (!password || !CopyCorpus(rel, "a/one.mdb")) GTEST_SKIP() << "no shared corpus";
  Make("pw.txt", *password + "\n");
  for (const char* jobs : {"1", "2"}) {
    CopyCorpus(rel, "a/one.mdb");
    CopyCorpus(rel, "b/two.mdb");
    Result r = Run({"compact", "-j", jobs, "--password-file", "pw.txt", "a/one.mdb", "b/two.mdb"});
    EXPECT_EQ(r.code, kExitOk) << jobs << ": " << r.err;
    EXPECT_EQ((r.out + r.err).find(*password + "\n"), std::string::npos);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;  // two results, a blank, the table
    Result none = Run({"compact", "-j", jobs, "a/one.mdb", "b/two.mdb"});
    EXPECT_EQ(none.code, kExitFailed) << none.err;
    EXPECT_NE(none.err.find("Not a valid password."), std::string::npos) << none.err;
  }
  Result copy = Run({"compact", "--password-file", "pw.txt", "a/one.mdb", "-o", "copy.mdb"});
  EXPECT_EQ(copy.code, kExitOk) << copy.err;
  EXPECT_EQ(Run({"check", "--password-file", "pw.txt", "copy.mdb"}).code, kExitOk);
}

}  // namespace
