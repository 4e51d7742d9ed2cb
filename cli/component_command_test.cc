// The component subcommands run in-process against a scripted engine and
// scripted dialogs: exit codes and what reaches stdout and stderr.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/command_testing.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "platform/ole.h"
#include "platform/testing/scripted_dialogs.h"
#include "platform/testing/scripted_engine.h"

namespace mdbcare::cli {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScriptedEngine;

class ComponentCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cli_cmd_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "shop.mdb").string();
    std::ofstream(db_) << "db";
    engine_.On("CompactDataBase", [](const std::vector<std::string>& a) { std::ofstream(a.at(1)) << "compacted"; });
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Run(int (*cmd)(const std::vector<std::string>&), const std::vector<std::string>& args) {
    testing::CapturedRun r = testing::RunCaptured(cmd, args);
    out_ = r.out;
    err_ = r.err;
    return r.rc;
  }
  std::string Content() {
    std::ifstream in(db_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::string db_, out_, err_;
  ScriptedEngine engine_;
  platform::testing::ScriptedDialogs dialogs_;
};

TEST_F(ComponentCommandTest, EachCommandRunsItsOperations) {
  struct Case {
    int (*cmd)(const std::vector<std::string>&);
    std::vector<std::string> calls;
    const char* out;
  };
  const Case cases[] = {
      {&RunCompactCommand, {"CompactDataBase"}, ": compact done\n"},
      {&RunRepairCommand, {"RepairDataBase"}, ": repair done\n"},
      {&RunRepairCompactCommand, {"RepairDataBase", "CompactDataBase"}, ": repair-compact done\n"},
      {&RunSelectCommand, {}, "\n"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.cmd, {db_}), kExitOk) << err_;
    std::vector<std::string> names = engine_.CallNames();
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(seen), names.end()), c.calls);
    seen = names.size();
    EXPECT_EQ(out_, db_ + c.out);
    EXPECT_EQ(err_, "");
  }
}

TEST_F(ComponentCommandTest, EngineFailureExitsFailedWithTheEnginesReason) {
  engine_.On("CompactDataBase", ScriptedEngine::RaiseOle(3356, "DAO.DBEngine", "The database is opened exclusively."));
  EXPECT_EQ(Run(&RunCompactCommand, {db_}), kExitFailed);
  EXPECT_EQ(err_, "mdbcare: compact of " + db_ + " failed: The database is opened exclusively. (DAO.DBEngine)\n");
  EXPECT_EQ(Content(), "db");
}

TEST_F(ComponentCommandTest, FailedRepairIsAFailureNotACancellation) {
  engine_.On("RepairDataBase", ScriptedEngine::RaiseOle(3049, "DAO.DBEngine", "Cannot repair."));
  EXPECT_EQ(Run(&RunRepairCompactCommand, {db_}), kExitFailed);
  EXPECT_NE(err_.find("Cannot repair."), std::string::npos) << err_;
  EXPECT_EQ(engine_.CallNames(), std::vector<std::string>{"RepairDataBase"});
}

TEST_F(ComponentCommandTest, CopyThatCannotReplaceTheDatabaseIsAFailure) {
  engine_.On("CompactDataBase", [](const std::vector<std::string>&) {});  // writes no copy
  EXPECT_EQ(Run(&RunCompactCommand, {db_}), kExitFailed);
  EXPECT_NE(err_.find("could not replace the database"), std::string::npos) << err_;
  EXPECT_EQ(Content(), "db");
}

TEST_F(ComponentCommandTest, InvalidFileOrCancelledDialogIsTheSilentAbort) {
  EXPECT_EQ(Run(&RunCompactCommand, {(dir_ / "none.mdb").string()}), kExitCancelledOrInvalid);
  ASSERT_EQ(dialogs_.Messages().size(), 1u);
  dialogs_.Cancel();
  EXPECT_EQ(Run(&RunCompactCommand, {}), kExitCancelledOrInvalid);
  EXPECT_EQ(dialogs_.OpenDialogs().size(), 1u);
  EXPECT_EQ(err_, "");
  dialogs_.ConfirmWith(db_);
  EXPECT_EQ(Run(&RunCompactCommand, {}), kExitOk);
  EXPECT_EQ(Content(), "compacted");
}

TEST_F(ComponentCommandTest, OtherErrorsExitWithTheirMessage) {
  engine_.On("CompactDataBase", ScriptedEngine::RaiseOther("no space left"));
  EXPECT_EQ(Run(&RunCompactCommand, {db_}), kExitError);
  EXPECT_EQ(err_, "mdbcare: no space left\n");
}

TEST_F(ComponentCommandTest, AnEngineThatCannotStartIsExplainedByItsOwnReason) {
  engine_.FailCreation([] { throw platform::EOleException(-1, "DAO.DBEngine", "licence expired"); });
  EXPECT_EQ(Run(&RunRepairCommand, {db_}), kExitError);
  EXPECT_NE(err_.find("Null"), std::string::npos) << err_;
  EXPECT_NE(err_.find("mdbcare: the engine reported: licence expired\n"), std::string::npos) << err_;
}

// A password reaches the engine as the source's connect string, the
// SrcLocale argument after the component's own, through the running
// engine of the run; without one the calls are the component's as they
// are. The password is never printed, and nothing stays running.
TEST_F(ComponentCommandTest, APasswordReachesTheEngineAsTheSourcesConnectString) {
  const std::string pwfile = (dir_ / "pw.txt").string();
  std::ofstream(pwfile) << "s3cret;x\r\nsecond line\n";
  using platform::VarType;
  struct Case {
    int (*cmd)(const std::vector<std::string>&);
    std::vector<std::string> options;
    std::vector<std::vector<std::string>> calls;  // the arguments of each call, in order
  };
  const std::string temp = (dir_ / "kepTemp.mdb").string();
  const Case cases[] = {
      {&RunCompactCommand, {"--password-file", pwfile}, {{db_, temp, "", "", ";pwd={s3cret;x}"}}},
      {&RunCompactCommand, {"--password", "pw"}, {{db_, temp, "", "", ";pwd=pw"}}},
      {&RunRepairCommand, {"--password=pw"}, {{db_, ";pwd=pw"}}},
      {&RunRepairCompactCommand,
       {"--password-file", pwfile},
       {{db_, ";pwd={s3cret;x}"}, {db_, temp, "", "", ";pwd={s3cret;x}"}}},
      {&RunCompactCommand, {}, {{db_, temp}}},
      {&RunRepairCommand, {}, {{db_}}},
  };
  for (const Case& c : cases) {
    const size_t before = engine_.Calls().size();
    std::vector<std::string> args = c.options;
    args.push_back(db_);
    EXPECT_EQ(Run(c.cmd, args), kExitOk) << err_;
    ASSERT_EQ(engine_.Calls().size(), before + c.calls.size());
    for (size_t k = 0; k < c.calls.size(); ++k) {
      const platform::testing::DispatchCall& call = engine_.Calls()[before + k];
      EXPECT_EQ(call.args, c.calls[k]) << call.name;
      if (call.args.size() == 5) {
        EXPECT_EQ(call.arg_types[2], VarType::kUnassigned);
        EXPECT_EQ(call.arg_types[3], VarType::kUnassigned);
      }
    }
    EXPECT_EQ((out_ + err_).find("s3cret"), std::string::npos);
    EXPECT_THROW(platform::GetActiveOleObject("DAO.DBEngine"), platform::EOleSysError);
  }
  // The engine's refusal is reported as it comes, the password not with it.
  engine_.On("CompactDataBase", ScriptedEngine::RaiseOle(3031, "DAO.DBEngine", "Not a valid password."));
  EXPECT_EQ(Run(&RunCompactCommand, {"--password", "s3cret", db_}), kExitFailed);
  EXPECT_EQ(err_, "mdbcare: compact of " + db_ + " failed: Not a valid password. (DAO.DBEngine)\n");
  EXPECT_EQ(Content(), "compacted");
}

TEST_F(ComponentCommandTest, PasswordOptionErrors) {
  const size_t calls = engine_.Calls().size();
  EXPECT_EQ(Run(&RunCompactCommand, {db_, "--password"}), kExitUsage);
  EXPECT_NE(err_.find("--password needs a value"), std::string::npos) << err_;
  EXPECT_EQ(Run(&RunRepairCommand, {db_, "--password-file"}), kExitUsage);
  EXPECT_NE(err_.find("--password-file needs a value"), std::string::npos) << err_;
  EXPECT_EQ(Run(&RunSelectCommand, {"--password", "x", db_}), kExitUsage);  // select opens nothing
  EXPECT_EQ(Run(&RunCompactCommand, {"--password-file", (dir_ / "none.txt").string(), db_}), kExitFailed);
  EXPECT_NE(err_.find("none.txt"), std::string::npos) << err_;
  EXPECT_EQ(engine_.Calls().size(), calls);
  EXPECT_EQ(Content(), "db");
}

TEST_F(ComponentCommandTest, CommandLineErrors) {
  const std::vector<std::string> cases[] = {{"--bogus"}, {"-x", db_}, {db_, db_}};
  for (const auto& args : cases) {
    EXPECT_EQ(Run(&RunCompactCommand, args), kExitUsage);
    EXPECT_NE(err_.find("--help"), std::string::npos);
  }
  EXPECT_TRUE(engine_.Calls().empty());
  std::ofstream(dir_ / "-odd.mdb") << "db";
  EXPECT_EQ(Run(&RunSelectCommand, {"--", (dir_ / "-odd.mdb").string()}), kExitOk) << err_;
}

}  // namespace
}  // namespace mdbcare::cli
