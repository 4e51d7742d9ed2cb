// End-to-end runs of the mdbcare binary: exit codes and messages of the
// component operations as a user or a script sees them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/exit_codes.h"

namespace {

namespace fs = std::filesystem;
using namespace mdbcare::cli;

struct Result {
  int code = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MdbcareBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("MDBCARE_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "MDBCARE_BUILD_DIR is not set (run through ctest)";
    binary_ = fs::path(build) / "cli" / "mdbcare";
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    dir_ = fs::temp_directory_path() /
           ("mdbcare_e2e_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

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
    r.out = Slurp(out);
    r.err = Slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }
  void Make(const std::string& name, const std::string& content = "db") { std::ofstream(dir_ / name) << content; }

  fs::path binary_, dir_;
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
  EXPECT_NE(h.out.find("1  check: the database has error-level findings"), std::string::npos);
  // check and dump explain their own options.
  for (const char* cmd : {"check", "dump"}) {
    Result sub = Run({cmd, "--help"});
    EXPECT_EQ(sub.code, kExitOk) << cmd;
    EXPECT_EQ(sub.out.rfind(std::string("usage: mdbcare ") + cmd, 0), 0u) << sub.out;
  }
  Result v = Run({"--version"});
  EXPECT_EQ(v.code, kExitOk);
  EXPECT_EQ(v.out.rfind("mdbcare ", 0), 0u) << v.out;
}

TEST_F(MdbcareBinaryTest, InvalidFilesShowTheMessageAndExitCancelledOrInvalid) {
  Make("SHOP.MDB");
  Make("shop.mdb.bak");
  fs::create_directory(dir_ / "folder.mdb");
  const std::vector<std::string> cases[] = {
      {"missing.mdb"}, {"compact", "SHOP.MDB"}, {"repair", "shop.mdb.bak"}, {"select", "folder.mdb"},
  };
  for (const auto& args : cases) {
    Result r = Run(args);
    EXPECT_EQ(r.code, kExitCancelledOrInvalid) << args.back();
    EXPECT_EQ(r.err, kBadFile) << args.back();
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Slurp(dir_ / "SHOP.MDB"), "db");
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
  EXPECT_EQ(Slurp(dir_ / "shop.mdb"), "db");
}

TEST_F(MdbcareBinaryTest, AFileThatIsNoDatabaseFailsWithTheEnginesReason) {
  Make("shop.mdb");
  const std::vector<std::string> cases[] = {{"shop.mdb"}, {"compact", "shop.mdb"}, {"repair", "shop.mdb"},
                                            {"repair-compact", "shop.mdb"}};
  for (const auto& args : cases) {
    Result r = Run(args);
    EXPECT_EQ(r.code, kExitFailed) << args[0];
    EXPECT_NE(r.err.find("Unrecognized database format 'shop.mdb'."), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(dir_ / "shop.mdb"), "db");
  EXPECT_FALSE(fs::exists(dir_ / "kepTemp.mdb"));
}

TEST_F(MdbcareBinaryTest, ARealDatabaseIsCompactedInPlace) {
  const char* shared = std::getenv("MDBCARE_SHARED_DIR");
  fs::path src = shared ? fs::path(shared) / "corpus" / "jet4" / "jackcess-emptyV2000.mdb" : fs::path();
  if (!shared || !fs::exists(src)) GTEST_SKIP() << "no shared corpus beside the checkout";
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
  const char* shared = std::getenv("MDBCARE_SHARED_DIR");
  fs::path src = shared ? fs::path(shared) / "corpus" / "jet3" / "mdbtestdata-nwind.mdb" : fs::path();
  if (!shared || !fs::exists(src)) GTEST_SKIP() << "no shared corpus beside the checkout";
  fs::copy_file(src, dir_ / "shop.mdb");
  fs::resize_file(dir_ / "shop.mdb", fs::file_size(src) * 3 / 4);
  const std::string damaged = Slurp(dir_ / "shop.mdb");
  Result r = Run({"repair", "shop.mdb"});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_NE(r.out.find("shop.mdb: repaired"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Lost:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kept as shop.damaged.mdb"), std::string::npos) << r.out;
  EXPECT_EQ(Slurp(dir_ / "shop.damaged.mdb"), damaged);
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
  const std::vector<std::string> cases[] = {{"--bogus"}, {"compact", "-z", "a.mdb"}, {"a.mdb", "b.mdb"}};
  for (const auto& args : cases) {
    Result r = Run(args);
    EXPECT_EQ(r.code, kExitUsage) << args[0];
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
}

}  // namespace
