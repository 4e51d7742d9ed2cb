// What the mdbcare command says, piece by piece: sizes and result lines,
// why a file cannot be used, the progress line and the engine's progress
// meter, and the manual page made from the help.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "cli/help.h"
#include "cli/outcome.h"
#include "cli/progress_line.h"
#include "jet/base/progress.h"
#include "jet/testing/files.h"
#include "platform/testing/drain.h"

namespace mdbcare::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(Words, SizesAndSizeChanges) {
  struct Case {
    uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},     {1024, "1.0 KiB"},    {10035, "9.8 KiB"},
      {446464, "436 KiB"}, {2621440, "2.5 MiB"}, {10485760, "10 MiB"}, {1288490189, "1.2 GiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.want) << c.bytes;
  // 2174976 of 2621440 bytes are gone, which is 82.97 %; the expected 82 pins the rounding down.
  EXPECT_EQ(SizeChange(2621440, 446464), "2.5 MiB \u2192 436 KiB (82 % reclaimed)");
  EXPECT_EQ(SizeChange(4096, 4096), "4.0 KiB \u2192 4.0 KiB (0 % reclaimed)");
  EXPECT_EQ(SizeChange(4096, 8192), "4.0 KiB \u2192 8.0 KiB (4.0 KiB larger)");
  EXPECT_EQ(FormatSeconds(0.94), "0.9 s");
  EXPECT_EQ(FormatSeconds(0.031), "0.03 s");
  EXPECT_EQ(FormatSeconds(125), "2 min 5 s");
}

TEST(Words, WhyAFileCannotBeUsed) {
  jet::testing::TempDir tmp("cli_words");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "folder.mdb");
  std::ofstream(dir / "shop.mdb") << "x";
  std::ofstream(dir / "SHOP.MDB") << "x";
  std::ofstream(dir / "shop.mdb.bak") << "x";
  ASSERT_EQ(::mkfifo((dir / "pipe.mdb").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool need_mdb;
    std::string want;  // empty: usable
  } cases[] = {
      {"shop.mdb", true, ""},
      {"SHOP.MDB", false, ""},
      {"SHOP.MDB", true, "its name ends in \".MDB\", not \".mdb\" (the extension must be lower case)"},
      {"shop.mdb.bak", true, "its name does not end in \".mdb\""},
      {"missing.mdb", true, "no such file"},
      {"shop.mdb/x.mdb", true, "no such file (a part of its directory is not a directory)"},
      {"folder.mdb", true, "is a directory, not a database file"},
      {"pipe.mdb", false, "is not a regular file (a FIFO)"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = FileProblem((dir / c.path).string(), c.need_mdb);
    EXPECT_EQ(got.value_or(""), c.want) << c.path;
  }
  EXPECT_EQ(FileSize((dir / "shop.mdb").string()), 1u);
  EXPECT_FALSE(FileSize((dir / "pipe.mdb").string()));
}

TEST(Words, WhatARepairLostIsCountedByKind) {
  jet::RepairReport r;
  r.repaired = true;
  r.rows = 812;
  r.damaged_copy = "shop.damaged.mdb";
  // Checked while the list of losses is still empty, so the summary must say "nothing" and not end
  // in a blank.
  EXPECT_EQ(RepairSummary(r), "repaired, 812 rows kept, lost nothing; the damaged original is shop.damaged.mdb");
  auto loss = [](jet::FindingKind k) {
    jet::Finding f;
    f.kind = k;
    return f;
  };
  // Two findings of one kind must merge into a plural count, the single ones stay singular, and
  // the kinds with no finding must not show up.
  r.lost = {loss(jet::FindingKind::kRowStructure), loss(jet::FindingKind::kRowStructure),
            loss(jet::FindingKind::kLongValue), loss(jet::FindingKind::kTableDefinition)};
  EXPECT_EQ(LossSummary(r), "2 rows, 1 memo/OLE value, 1 table or table name");
  // A default report has its repaired flag unset, which is enough for the short answer.
  EXPECT_EQ(RepairSummary(jet::RepairReport{}), "nothing to repair");
}

TEST(Words, TheMeterOnlyGoesUpAndEndsAtOne) {
  // Feeds one meter a whole compaction in order, with one copying report that steps back from 500
  // to 400. The result may stand still there but must not fall.
  jet::ProgressMeter m(jet::StageShares::Compaction());
  using jet::Stage;
  const jet::Progress steps[] = {
      {Stage::kReading, 0, 1, ""},       {Stage::kReading, 1, 1, ""},       {Stage::kCopying, 0, 1000, "A"},
      {Stage::kCopying, 500, 1000, "A"}, {Stage::kCopying, 400, 1000, "A"},  // a late report of a thread
      {Stage::kCopying, 1000, 1000, ""}, {Stage::kWriting, 0, 1, ""},       {Stage::kWriting, 1, 1, ""},
      {Stage::kVerifying, 0, 40, ""},    {Stage::kVerifying, 40, 40, ""},
  };
  double last = 0;
  for (const jet::Progress& p : steps) {
    double f = m.Add(p);
    EXPECT_GE(f, last) << jet::StageName(p.stage) << " " << p.done;
    last = f;
  }
  // The last report completes the last stage, so the total must arrive at 1 itself and not merely
  // near it.
  EXPECT_DOUBLE_EQ(last, 1.0);
  // The stages follow their shares: half the copy is a bit over a third.
  jet::ProgressMeter half(jet::StageShares::Compaction());
  // This meter never got a reading report, yet half the copy must give 0.32 and not 0.30: the 0.02
  // before it counts as passed.
  EXPECT_NEAR(half.Add({Stage::kCopying, 1, 2, ""}), 0.02 + 0.30, 1e-9);
  // Shares that did not add up to 1 would leave the percentage short of its end or push it beyond.
  for (jet::StageShares s : {jet::StageShares::Compaction(), jet::StageShares::Repair()}) {
    double sum = 0;
    for (double x : s.share) sum += x;
    EXPECT_NEAR(sum, 1.0, 1e-9);
  }
  // Stages travel as names in the progress reports, so each name must lead back to its own stage;
  // two stages with one name would fail here.
  for (size_t i = 0; i < jet::kStageCount; ++i)
    EXPECT_EQ(jet::StageFromName(jet::StageName(static_cast<Stage>(i))), static_cast<Stage>(i));
}

TEST(Words, TheProgressLine) {
  struct Case {
    std::string label, stage;
    double fraction;
    std::string table;
    int ms;
    std::string want;
  } cases[] = {
      {"shop.mdb", "copying", 0.42, "Orders", 1500, "shop.mdb: copying  42 %  Orders"},
      {"shop.mdb", "copying", 0.5, "Orders", 10000, "shop.mdb: copying  50 %  Orders  (about 10 s left)"},
      {"", "verifying", 0.999, "", 60000, "verifying  99 %  (about 1 s left)"},
      {"a.mdb", "", 0, "", 3000, "a.mdb: working   0 %"},
      {"a.mdb", "replacing", 1.0, "", 3000, "a.mdb: replacing 100 %"},
      {"a.mdb", "copying", 0.1, "", 600000, "a.mdb: copying  10 %  (about 90 min left)"},
  };
  // The time left is missing at 1500 ms (too early), at fraction 0 (nothing to extrapolate from)
  // and at 1.0 (nothing left). At 0.999 after 60 s the remainder is 0.06 s, which is raised to 1
  // s.
  for (const Case& c : cases)
    EXPECT_EQ(ProgressLine::FormatLine(c.label, c.stage, c.fraction, c.table, milliseconds(c.ms)), c.want);
}

// Two operations (repair, then compact) make one line whose percentage
// keeps going up; -v prints each stage with its time, and nothing else
// reaches a pipe.
TEST(Words, OneLineOverSeveralOperationsAndStageTimes) {
  // A pipe stands in for redirected output. The few lines written fit in its buffer, so it can be
  // read after the run without a second thread.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    ProgressLine::Settings s;
    s.fd = fds[1];
    s.terminal = false;
    s.verbose = true;
    s.operations = 2;
    ProgressLine line(s);
    // Each operation is half of the run: the second starts where the first
    // ended, whatever its own first report says, and the run ends at 1.
    const double after[2][3] = {{0.05, 0.5, 0.5}, {0.55, 1.0, 1.0}};
    // With two operations each report is halved and shifted: 0.1 gives 0.05 and then 0.55, and 1
    // gives 0.5 and then 1.0.
    for (int op = 0; op < 2; ++op) {
      line.CursorChanged(platform::kDatabaseWaitCursor);
      platform::ProgressInfo p;
      p.stage = "reading";
      p.fraction = 0.1;
      line.Progress(p);
      EXPECT_DOUBLE_EQ(line.fraction(), after[op][0]);
      p.stage = "copying";
      p.fraction = 1;
      line.Progress(p);
      EXPECT_DOUBLE_EQ(line.fraction(), after[op][1]);
      // In the first operation this maps to 0.1, below the 0.5 already reached, so the fraction
      // must stay. The stage name is unchanged, so no time is printed either.
      p.fraction = 0.2;  // a late report of another thread
      line.Progress(p);
      // Going back to the default cursor is what ends an operation and moves the base for the next
      // one.
      line.CursorChanged(platform::kDefaultCursor);
      EXPECT_DOUBLE_EQ(line.fraction(), after[op][2]);
    }
    // Prints the time of the last stage and the total. The destructor at the end of the block
    // calls it again without effect.
    line.Finish();
  }
  // The write end must be closed before draining, or a reader waiting for the end of the data
  // would not get it.
  close(fds[1]);
  std::string out = platform::testing::Drain(fds[0]);
  close(fds[0]);
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;  // no line drawn on a pipe
  size_t reading = 0, copying = 0;
  // A stage is printed when the next one begins or the run ends, so each name must come once per
  // operation. The space after the name comes from padding to 16 columns.
  for (size_t at = 0; (at = out.find("reading ", at)) != std::string::npos; ++at) ++reading;
  for (size_t at = 0; (at = out.find("copying ", at)) != std::string::npos; ++at) ++copying;
  EXPECT_EQ(reading, 2u) << out;
  EXPECT_EQ(copying, 2u) << out;
  // The leading newline proves that the total starts a line of its own after the last stage.
  EXPECT_NE(out.find("\ntotal "), std::string::npos) << out;
}

TEST(Words, TheManualPageSaysWhatTheHelpSays) {
  const std::string help = MainHelp();
  const std::string man = ManPage("9.9");
  EXPECT_EQ(man.rfind(".TH MDBCARE 1", 0), 0u);
  for (const HelpSection& s : HelpSections())
    for (const HelpItem& i : s.items) {
      EXPECT_NE(help.find(i.term), std::string::npos) << i.term;
      std::string roff;
      // The manual page writes each hyphen as "\-", the roff form of a literal minus sign, so the
      // term is converted the same way before the search.
      for (char c : i.term) roff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(man.find(".B " + roff + "\n"), std::string::npos) << i.term;
    }
  EXPECT_EQ(CommandNames(),
            (std::vector<std::string>{"compact", "repair", "repair-compact", "select", "check", "dump"}));
  // No help line is wider than a terminal.
  size_t start = 0;
  for (size_t nl; (nl = help.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = help.substr(start, nl - start);
    size_t columns = 0;
    // Counts characters and not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // skipped, so an arrow of three bytes counts as one column.
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
    EXPECT_LE(columns, 80u) << line;
  }
}

}  // namespace
}  // namespace mdbcare::cli
