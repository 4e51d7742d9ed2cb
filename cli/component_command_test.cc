// The component subcommands run in-process against a scripted engine and
// scripted dialogs: exit codes and what reaches stdout and stderr.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/command_testing.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/repair_report.h"
#include "jet/testing/files.h"
#include "platform/ole.h"
#include "platform/testing/scripted_dialogs.h"
#include "platform/testing/scripted_engine.h"

namespace mdbcare::cli {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScriptedEngine;

// Runs the compact, repair, repair-compact and select commands as plain functions inside the test
// process and checks their exit codes, output and effect on the file. Each test starts with a
// temporary directory holding a two-byte database, an engine whose calls are answered by handlers,
// and dialogs whose answers are set in advance. Run keeps only the latest output in out_ and err_,
// so checks must come before the next run. Handlers stay in force until On replaces them, while
// the engine's call log grows over the whole test, so tests with several runs compare only the new
// entries.
class ComponentCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = (dir_ / "shop.mdb").string();
    // The unnamed stream is closed at the end of the statement, so the two bytes are on disk
    // before a command looks at the file.
    std::ofstream(db_) << "db";
    // The default compaction writes 9 bytes to its second argument, the destination. Together with
    // the 2-byte original this gives the "2 B → 9 B (7 B larger)" that the tests expect.
    engine_.On("CompactDataBase", [](const std::vector<std::string>& a) { std::ofstream(a.at(1)) << "compacted"; });
  }

  int Run(int (*cmd)(const std::vector<std::string>&), const std::vector<std::string>& args) {
    testing::CapturedRun r = testing::RunCaptured(cmd, args);
    out_ = r.out;
    err_ = r.err;
    return r.rc;
  }
  std::string Content() { return jet::testing::ReadFileText(db_); }

  // The order of these members matters: dir_ is initialised from tmp_, and tmp_, declared first,
  // is destroyed after the engine and the dialogs.
  jet::testing::TempDir tmp_{"cli_cmd"};
  fs::path dir_ = tmp_.path();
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
  // The cases depend on their order. The first one compacts the file from 2 to 9 bytes, so the
  // later repair-compact starts at 9 and reports 0 % reclaimed. RepairDataBase has no handler here
  // and so records no report, which is why the line says just "repair done".
  const Case cases[] = {
      {&RunCompactCommand, {"CompactDataBase"}, ": 2 B \u2192 9 B (7 B larger), verified, "},
      {&RunRepairCommand, {"RepairDataBase"}, ": repair done, "},
      {&RunRepairCompactCommand,
       {"RepairDataBase", "CompactDataBase"},
       ": repair done; 9 B \u2192 9 B (0 % reclaimed), verified, "},
      {&RunSelectCommand, {}, "\n"},
  };
  // Length of the call log after the previous case; the names from this index on belong to the
  // current run.
  size_t seen = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.cmd, {db_}), kExitOk) << err_;
    std::vector<std::string> names = engine_.CallNames();
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(seen), names.end()), c.calls);
    seen = names.size();
    // One result line: what was done, then how long it took.
    EXPECT_EQ(out_.rfind(db_ + c.out, 0), 0u) << out_;
    EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 1) << out_;
    // Select makes no engine call and prints the bare path, so its line has no duration at the
    // end.
    if (c.cmd != &RunSelectCommand) {
      EXPECT_EQ(out_.substr(out_.size() - 3), " s\n") << out_;
    }
    EXPECT_EQ(err_, "");
  }
}

TEST_F(ComponentCommandTest, EngineFailureExitsFailedWithTheEnginesReason) {
  // Replaces the handler from SetUp. This one raises before any copy is written, so the database
  // must still hold its first content.
  engine_.On("CompactDataBase", ScriptedEngine::RaiseOle(3356, "DAO.DBEngine", "The database is opened exclusively."));
  EXPECT_EQ(Run(&RunCompactCommand, {db_}), kExitFailed);
  EXPECT_EQ(err_, "mdbcare: " + db_ + ": compact failed: The database is opened exclusively. (DAO.DBEngine)\n");
  EXPECT_EQ(Content(), "db");
}

TEST_F(ComponentCommandTest, FailedRepairIsAFailureNotACancellation) {
  engine_.On("RepairDataBase", ScriptedEngine::RaiseOle(3049, "DAO.DBEngine", "Cannot repair."));
  EXPECT_EQ(Run(&RunRepairCompactCommand, {db_}), kExitFailed);
  EXPECT_EQ(err_, "mdbcare: " + db_ + ": repair failed: Cannot repair. (DAO.DBEngine)\n");
  // The compaction handler from SetUp would succeed if it were called. A log with the repair alone
  // shows that a failed repair ends the run before the second step.
  EXPECT_EQ(engine_.CallNames(), std::vector<std::string>{"RepairDataBase"});
}

TEST_F(ComponentCommandTest, CopyThatCannotReplaceTheDatabaseIsAFailure) {
  // The engine reports success here without producing a destination file, so the command has to
  // notice the missing copy itself and leave the database alone.
  engine_.On("CompactDataBase", [](const std::vector<std::string>&) {});  // writes no copy
  EXPECT_EQ(Run(&RunCompactCommand, {db_}), kExitFailed);
  EXPECT_NE(err_.find("could not replace the database"), std::string::npos) << err_;
  EXPECT_EQ(Content(), "db");
}

TEST_F(ComponentCommandTest, InvalidFileOrCancelledDialogIsTheSilentAbort) {
  EXPECT_EQ(Run(&RunCompactCommand, {(dir_ / "none.mdb").string()}), kExitCancelledOrInvalid);
  // The invalid path is reported in a dialog message, not on stderr. ASSERT stops the test here if
  // that message did not come.
  ASSERT_EQ(dialogs_.Messages().size(), 1u);
  dialogs_.Cancel();
  EXPECT_EQ(Run(&RunCompactCommand, {}), kExitCancelledOrInvalid);
  // One open dialog after two runs: the first run had a path and asked for none, the second had no
  // argument and asked.
  EXPECT_EQ(dialogs_.OpenDialogs().size(), 1u);
  EXPECT_EQ(err_, "");
  // Replaces the cancel answer, so the same call without arguments now compacts the file chosen in
  // the dialog.
  dialogs_.ConfirmWith(db_);
  EXPECT_EQ(Run(&RunCompactCommand, {}), kExitOk);
  EXPECT_EQ(Content(), "compacted");
}

TEST_F(ComponentCommandTest, OtherErrorsExitWithTheirMessage) {
  // An exception that is not an OLE error gives kExitError instead of kExitFailed, and its text
  // follows the path directly, without "compact failed:".
  engine_.On("CompactDataBase", ScriptedEngine::RaiseOther("no space left"));
  EXPECT_EQ(Run(&RunCompactCommand, {db_}), kExitError);
  EXPECT_EQ(err_, "mdbcare: " + db_ + ": no space left\n");
}

TEST_F(ComponentCommandTest, AnEngineThatCannotStartIsExplainedByItsOwnReason) {
  // The failure comes while the engine object is being created, before any operation could be
  // called on it.
  engine_.FailCreation([] { throw platform::EOleException(-1, "DAO.DBEngine", "licence expired"); });
  EXPECT_EQ(Run(&RunRepairCommand, {db_}), kExitError);
  // The message is checked in pieces: it starts with the path, contains "Null" and ends its
  // explanation with the engine's own reason. The wording between them is left open.
  EXPECT_NE(err_.find("Null"), std::string::npos) << err_;
  EXPECT_NE(err_.find("; the engine reported: licence expired\n"), std::string::npos) << err_;
  EXPECT_EQ(err_.rfind("mdbcare: " + db_ + ": ", 0), 0u) << err_;
}

// A password reaches the engine as the source's connect string, the
// SrcLocale argument after the component's own, through the running
// engine of the run; without one the calls are the component's as they
// are. The password is never printed, and nothing stays running.
TEST_F(ComponentCommandTest, APasswordReachesTheEngineAsTheSourcesConnectString) {
  const std::string pwfile = (dir_ / "pw.txt").string();
  // The first line ends in CR LF and a second line follows. The expected connect strings hold
  // "s3cret;x" alone, so neither the line end nor the second line may become part of the password.
  std::ofstream(pwfile) << "s3cret;x\r\nsecond line\n";
  using platform::VarType;
  struct Case {
    int (*cmd)(const std::vector<std::string>&);
    std::vector<std::string> options;
    std::vector<std::vector<std::string>> calls;  // the arguments of each call, in order
  };
  const std::string temp = (dir_ / "kepTemp.mdb").string();
  // A password containing a semicolon is put in braces, since the semicolon separates the parts of
  // a connect string; "pw" goes in as it is. Compaction takes the connect string as its fifth
  // argument, so two omitted arguments come before it, while repair takes it as its second.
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
    // The log also holds the calls of earlier cases, so this case's calls start at this index.
    const size_t before = engine_.Calls().size();
    std::vector<std::string> args = c.options;
    args.push_back(db_);
    EXPECT_EQ(Run(c.cmd, args), kExitOk) << err_;
    ASSERT_EQ(engine_.Calls().size(), before + c.calls.size());
    for (size_t k = 0; k < c.calls.size(); ++k) {
      const platform::testing::DispatchCall& call = engine_.Calls()[before + k];
      EXPECT_EQ(call.args, c.calls[k]) << call.name;
      // An omitted argument and an empty string look the same in args. The types tell them apart:
      // arguments three and four must be unassigned, not empty strings.
      if (call.args.size() == 5) {
        EXPECT_EQ(call.arg_types[2], VarType::kUnassigned);
        EXPECT_EQ(call.arg_types[3], VarType::kUnassigned);
      }
    }
    EXPECT_EQ((out_ + err_).find("s3cret"), std::string::npos);
    // Looking up a running engine must fail after each run, which shows that the run did not leave
    // its own engine registered.
    EXPECT_THROW(platform::GetActiveOleObject("DAO.DBEngine"), platform::EOleSysError);
  }
  // The engine's refusal is reported as it comes, the password not with it.
  engine_.On("CompactDataBase", ScriptedEngine::RaiseOle(3031, "DAO.DBEngine", "Not a valid password."));
  EXPECT_EQ(Run(&RunCompactCommand, {"--password", "s3cret", db_}), kExitFailed);
  EXPECT_EQ(err_, "mdbcare: " + db_ + ": compact failed: Not a valid password. (DAO.DBEngine)\n");
  // This content comes from the successful runs above; the refused one must not have touched it.
  EXPECT_EQ(Content(), "compacted");
}

TEST_F(ComponentCommandTest, PasswordOptionErrors) {
  const size_t calls = engine_.Calls().size();
  EXPECT_EQ(Run(&RunCompactCommand, {db_, "--password"}), kExitUsage);
  EXPECT_NE(err_.find("--password needs a value"), std::string::npos) << err_;
  EXPECT_EQ(Run(&RunRepairCommand, {db_, "--password-file"}), kExitUsage);
  EXPECT_NE(err_.find("--password-file needs a value"), std::string::npos) << err_;
  EXPECT_EQ(Run(&RunSelectCommand, {"--password", "x", db_}), kExitUsage);  // select opens nothing
  // The command line itself is well formed, so a password file that cannot be read gives
  // kExitFailed, not kExitUsage.
  EXPECT_EQ(Run(&RunCompactCommand, {"--password-file", (dir_ / "none.txt").string(), db_}), kExitFailed);
  EXPECT_NE(err_.find("none.txt"), std::string::npos) << err_;
  // None of the four runs may reach the engine: the password options are settled before any
  // operation starts.
  EXPECT_EQ(engine_.Calls().size(), calls);
  EXPECT_EQ(Content(), "db");
}

TEST_F(ComponentCommandTest, CommandLineErrors) {
  // The cases cover unknown options, a bad or missing -j value, options that exclude each other,
  // and options or file counts that the command refuses. Each must point the user to --help.
  struct Case {
    int (*cmd)(const std::vector<std::string>&);
    std::vector<std::string> args;
  } cases[] = {
      {&RunCompactCommand, {"--bogus"}},
      {&RunCompactCommand, {"-x", db_}},
      {&RunCompactCommand, {"-j", "0", db_}},
      {&RunCompactCommand, {"-jx", db_}},
      {&RunCompactCommand, {db_, "-j"}},
      {&RunCompactCommand, {"-q", "-v", db_}},
      {&RunCompactCommand, {db_, db_, "-o", "copy.mdb"}},
      {&RunCompactCommand, {db_, "-o", "copy.mdb", "--backup"}},
      {&RunCompactCommand, {"--json", db_}},
      {&RunRepairCommand, {"-o", "copy.mdb", db_}},
      {&RunSelectCommand, {db_, db_}},
      {&RunSelectCommand, {"--backup", db_}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.cmd, c.args), kExitUsage) << c.args[0];
    EXPECT_NE(err_.find("--help"), std::string::npos);
  }
  EXPECT_TRUE(engine_.Calls().empty());
  std::ofstream(dir_ / "-odd.mdb") << "db";
  // Select refuses two files, so success here also shows that "--" is not counted as one.
  EXPECT_EQ(Run(&RunSelectCommand, {"--", (dir_ / "-odd.mdb").string()}), kExitOk) << err_;
}

// --backup keeps the original under NAME.mdb~ and never overwrites one;
// a run that leaves the database unchanged takes its backup away again.
TEST_F(ComponentCommandTest, BackupKeepsTheOriginalAndNeverOverwritesOne) {
  EXPECT_EQ(Run(&RunCompactCommand, {"--backup", db_}), kExitOk) << err_;
  EXPECT_EQ(Content(), "compacted");
  EXPECT_EQ(jet::testing::ReadFileText(db_ + "~"), "db");
  // A second run finds the backup in the way: nothing is changed.
  std::ofstream(db_) << "second";
  EXPECT_EQ(Run(&RunCompactCommand, {"--backup", db_}), kExitFailed);
  EXPECT_EQ(err_, "mdbcare: " + db_ + "~: a backup of that name already exists; it is not overwritten; " + db_ +
                      " was not changed\n");
  EXPECT_EQ(Content(), "second");
  // Only the first run called the engine. The second stopped at the existing backup, before any
  // work on the database.
  EXPECT_EQ(engine_.CallNames().size(), 1u);
  // Clears the way for a third run that can make its own backup and then fails in the engine.
  fs::remove(db_ + "~");
  engine_.On("CompactDataBase", ScriptedEngine::RaiseOle(3045, "DAO.DBEngine", "in use"));
  EXPECT_EQ(Run(&RunCompactCommand, {"--backup", db_}), kExitFailed);
  EXPECT_FALSE(fs::exists(db_ + "~"));
}

// Repair's exit code follows its report: 0 when nothing was lost, 1 when
// the report lists a loss; -q prints nothing but errors.
TEST_F(ComponentCommandTest, RepairExitsOneWhenTheReportListsALoss) {
  struct Case {
    bool repaired;
    bool lost;
    int code;
    const char* line;
  } cases[] = {
      {false, false, kExitOk, ": nothing to repair; the file was not changed, "},
      {true, false, kExitOk, ": repaired, 12 rows kept, lost nothing; the damaged original is shop.damaged.mdb, "},
      {true, true, kExitFindings, ": repaired, 12 rows kept, lost 1 row; the damaged original is shop.damaged.mdb, "},
  };
  for (const Case& c : cases) {
    // Capturing by reference is fine because both runs of this case happen inside the loop body,
    // and the next case installs a new handler.
    engine_.On("RepairDataBase", [&](const std::vector<std::string>& a) {
      jet::RepairReport r;
      r.path = a.at(0);
      r.repaired = c.repaired;
      r.rows = 12;
      if (c.repaired) r.damaged_copy = "shop.damaged.mdb";
      if (c.lost) {
        jet::Finding f;
        f.kind = jet::FindingKind::kRowStructure;
        f.message = "row 3 of page 9 of table 'Orders' is lost";
        r.lost.push_back(f);
      }
      // Hands the report to the command, which runs in the same process. Exit code and result line
      // are then built from it.
      RecordRepairReport(r);
    });
    EXPECT_EQ(Run(&RunRepairCommand, {db_}), c.code) << c.line;
    // Takes the last line. The search starts at size - 2 to pass over the final newline: in
    // "a\nb\n" it finds index 1 and yields "b\n". With a single line rfind returns npos, and npos
    // + 1 wraps to 0, the whole text.
    const std::string last = out_.substr(out_.rfind('\n', out_.size() - 2) + 1);
    EXPECT_EQ(last.rfind(db_ + c.line, 0), 0u) << out_;
    EXPECT_EQ(out_.find("repair/"), std::string::npos);
    if (c.lost) {
      EXPECT_NE(out_.find("row 3 of page 9 of table 'Orders' is lost"), std::string::npos) << out_;
    }
    // Quiet mode drops the loss from the output, so the exit code alone must still tell of it.
    EXPECT_EQ(Run(&RunRepairCommand, {"-q", db_}), c.code);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "");
  }
}

// repair-compact says that there was nothing to repair and what the
// compaction did, in one line.
TEST_F(ComponentCommandTest, RepairCompactReportsBothSteps) {
  engine_.On("RepairDataBase", [](const std::vector<std::string>& a) {
    // Only the path is filled in; the report's defaults stand for a file that needed no repair.
    jet::RepairReport r;
    r.path = a.at(0);
    RecordRepairReport(r);
  });
  EXPECT_EQ(Run(&RunRepairCompactCommand, {db_}), kExitOk) << err_;
  EXPECT_EQ(out_.rfind(db_ + ": nothing to repair; 2 B \u2192 9 B (7 B larger), verified, ", 0), 0u) << out_;
  // Plain repair says "the file was not changed" in this case. Here that would be untrue, as the
  // compaction that follows rewrites the file.
  EXPECT_EQ(out_.find("not changed"), std::string::npos) << out_;
}

// Several files: each in turn, a summary table, the worst exit code.
TEST_F(ComponentCommandTest, SeveralFilesInTurnWithASummary) {
  const std::string other = (dir_ / "other.mdb").string();
  std::ofstream(other) << "other";
  const std::string upper = (dir_ / "UPPER.MDB").string();
  std::ofstream(upper) << "x";
  // The refused file stands in the middle on purpose: the file after it must still be compacted,
  // and its success must not hide the earlier exit code.
  EXPECT_EQ(Run(&RunCompactCommand, {db_, upper, other}), kExitCancelledOrInvalid);
  EXPECT_EQ(engine_.CallNames(), (std::vector<std::string>{"CompactDataBase", "CompactDataBase"}));
  EXPECT_EQ(Content(), "compacted");
  EXPECT_NE(err_.find("mdbcare: " + upper + ": its name ends in \".MDB\", not \".mdb\""), std::string::npos) << err_;
  // The result lines, then the table: a header and one row per file.
  std::istringstream lines(out_);
  std::vector<std::string> v;
  for (std::string l; std::getline(lines, l);) v.push_back(l);
  // Three lines come before the header at v[3], then one row for each of the three files, in the
  // order of the arguments.
  ASSERT_EQ(v.size(), 7u) << out_;
  EXPECT_EQ(v[3].rfind("file", 0), 0u) << out_;
  EXPECT_EQ(v[4].rfind(db_, 0), 0u);
  EXPECT_NE(v[4].find("compacted"), std::string::npos) << v[4];
  EXPECT_NE(v[5].find("not used: its name ends in"), std::string::npos) << v[5];
  EXPECT_EQ(v[6].rfind(other, 0), 0u);
  engine_.On("CompactDataBase", ScriptedEngine::RaiseOle(3045, "DAO.DBEngine", "in use"));
  // The refused name and the engine failure give different codes, and kExitFailed outranks
  // kExitCancelledOrInvalid. With -q the summary table is dropped as well.
  EXPECT_EQ(Run(&RunCompactCommand, {"-q", upper, db_}), kExitFailed);
  EXPECT_EQ(out_, "");
}

}  // namespace
}  // namespace mdbcare::cli
