// `mdbcare check` end to end on real files: exit codes, text and JSON
// output, the password, and damaged copies.
#include "cli/check_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cli/exit_codes.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"

namespace mdbcare::cli {
namespace {

using jet::testing::CorpusPath;

// Runs the check command in-process on corpus databases and compares its exit status, text and
// JSON with what each kind of file should give. The tests go through one helper that captures both
// streams into this struct, so a failed expectation can show what the command wrote. Damaged input
// comes from a temporary copy cut short, which leaves the corpus itself untouched. Between them
// the cases fix how outcomes rank when several files are given, how a password is accepted and
// kept out of the output, and how the quick check relates to the full one.
struct CheckRun {
  int status;
  std::string out, err;
};

// Prompting is off, so a test started from a terminal cannot block waiting for a password.
CheckRun Check(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = RunCheckCommand(args, out, err, /*allow_prompt=*/false);
  return CheckRun{status, out.str(), err.str()};
}

// A truncated copy of a corpus file in a temporary folder.
class DamagedCopy {
 public:
  explicit DamagedCopy(const std::string& relative) : path_(dir_.CopyFromCorpus(relative, "cut.mdb")) {
    // Half of a whole number of 2048-byte Jet 3 pages is a multiple of 1024, so the extra 100
    // bytes keep the cut off a page boundary: 10 pages (20480 bytes) become 10340, which is 5
    // pages and 100 bytes.
    std::filesystem::resize_file(path_, std::filesystem::file_size(path_) / 2 + 100);  // in a page, past the catalog
  }
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // made by a call on this directory.
  jet::testing::TempDir dir_{"mdbcare-check"};
  std::string path_;
};

TEST(CheckCommand, BadCommandLinesAreUsageErrors) {
  // In turn: no words at all, an option but no file, an unknown option, and --password as the last
  // word with no value after it.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"--json"}, {"--bogus", "x.mdb"}, {"x.mdb", "--password"}}) {
    CheckRun r = Check(args);
    EXPECT_EQ(r.status, kExitUsage) << r.err;
    EXPECT_NE(r.err.find("usage: mdbcare check"), std::string::npos);
  }
  CheckRun help = Check({"--help"});
  EXPECT_EQ(help.status, kExitOk);
  EXPECT_NE(help.out.find("--password"), std::string::npos);
}

TEST(CheckCommand, CleanFileExitsZeroAndPrintsTheSpace) {
  CheckRun r = Check({CorpusPath("jet4/jackcess-testV2000.mdb")});
  EXPECT_EQ(r.status, kExitOk) << r.out << r.err;
  EXPECT_NE(r.out.find("0 error(s)"), std::string::npos) << r.out;
  // The warning appears together with kExitOk above, which shows that warnings leave the status
  // alone.
  EXPECT_NE(r.out.find("warning page-leaked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a compaction would need about"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Table1"), std::string::npos);
}

TEST(CheckCommand, DamagedFileExitsWithFindings) {
  DamagedCopy cut("jet3/mdbtestdata-nwind.mdb");
  CheckRun r = Check({cut.path()});
  EXPECT_EQ(r.status, kExitFindings) << r.out << r.err;
  EXPECT_NE(r.out.find("DAMAGED"), std::string::npos);
  EXPECT_NE(r.out.find("error file-size"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("repair"), std::string::npos);
}

TEST(CheckCommand, UnreadableFileFailsAndTheWorstOutcomeWins) {
  DamagedCopy cut("jet3/mdbtestdata-nwind.mdb");
  // A clean, a damaged and a missing file: the missing one decides the status, so
  // kExitCancelledOrInvalid outranks kExitFindings.
  CheckRun r = Check({CorpusPath("jet3/jackcess-testV1997.mdb"), cut.path(), CorpusPath("no/such.mdb")});
  EXPECT_EQ(r.status, kExitCancelledOrInvalid);
  EXPECT_NE(r.err.find("mdbcare: " + CorpusPath("no/such.mdb") + ": no such file\n"), std::string::npos) << r.err;
  // The missing file is last here too, yet the status is kExitFailed, so the result is the worst
  // outcome and not simply the last one.
  CheckRun unreadable = Check({CorpusPath("MANIFEST.md"), CorpusPath("no/such.mdb")});
  EXPECT_EQ(unreadable.status, kExitFailed);
  CheckRun ok_and_bad = Check({CorpusPath("jet3/jackcess-testV1997.mdb"), cut.path()});
  EXPECT_EQ(ok_and_bad.status, kExitFindings);
}

TEST(CheckCommand, PasswordIsRequiredAndNeverPrinted) {
  const std::string file = CorpusPath(jet::testing::kPasswordFile);
  CheckRun refused = Check({file});
  EXPECT_EQ(refused.status, kExitFailed);
  EXPECT_NE(refused.err.find("Not a valid password."), std::string::npos) << refused.err;
  CheckRun wrong = Check({"--password", "guess", file});
  EXPECT_EQ(wrong.status, kExitFailed);
  const std::string secret = jet::testing::kCorpusPassword;
  CheckRun ok = Check({"--password=" + secret, file});
  EXPECT_EQ(ok.status, kExitOk) << ok.out << ok.err;
  {
    jet::testing::TempDir dir("mdbcare-pw");
    const std::string pw = dir / "password.txt";
    // The newline ends the line as an editor would leave it; the run succeeds only if it is not
    // taken as part of the password.
    jet::testing::WriteFileText(pw, secret + "\n");
    CheckRun from_file = Check({"--password-file", pw, file});
    // The directory stays, so the next run names a password file that is missing, which must fail
    // even though the database is fine.
    std::filesystem::remove(pw);
    EXPECT_EQ(from_file.status, kExitOk) << from_file.err;
    CheckRun no_file = Check({"--password-file", pw, file});
    EXPECT_EQ(no_file.status, kExitFailed);
  }
  CheckRun json = Check({"--json", "--password", secret, file});
  EXPECT_EQ(json.status, kExitOk);
  // The only occurrences of the secret are in the file's own name.
  std::string out = json.out;
  // Cuts out the 13 characters of "with-password" wherever they occur; otherwise the file name
  // echoed in the report would match the search for the secret below.
  for (size_t at; (at = out.find("with-password")) != std::string::npos;) out.erase(at, 13);
  EXPECT_EQ(out.find(secret), std::string::npos) << json.out;
}

TEST(CheckCommand, DatabaseHeldExclusivelyIsNotVerified) {
  DamagedCopy copy("jet3/jackcess-testV1997.mdb");  // cut: any file will do
  int fd = ::open(copy.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file description, so it conflicts with another open of the
  // file even within this process; fcntl record locks would not. It is held until the descriptor
  // is closed after the run.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  CheckRun r = Check({copy.path()});
  ::close(fd);
  // A cut file that was actually verified would give findings, so kExitFailed shows that the run
  // stopped at the lock.
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
}

TEST(CheckCommand, JsonNamesEveryFindingAndTheSpace) {
  DamagedCopy cut("jet3/mdbtestdata-nwind.mdb");
  // One file for each result value: clean, damaged and unreadable.
  CheckRun r = Check({"--json", CorpusPath("jet4/jackcess-testV2000.mdb"), cut.path(), CorpusPath("no/such.mdb")});
  EXPECT_EQ(r.status, kExitCancelledOrInvalid);
  const std::string& j = r.out;
  // With position 0, rfind can match only at the start, so this is a prefix test.
  EXPECT_EQ(j.rfind("{\"status\":3,\"files\":[", 0), 0u) << j.substr(0, 200);
  EXPECT_NE(j.find("\"result\":\"clean\""), std::string::npos);
  EXPECT_NE(j.find("\"result\":\"damaged\""), std::string::npos);
  EXPECT_NE(j.find("\"result\":\"unreadable\",\"error\":{\"code\":\"file-not-found\""), std::string::npos);
  EXPECT_NE(j.find("\"severity\":\"warning\",\"kind\":\"page-leaked\",\"table\":null,\"page\":"), std::string::npos);
  EXPECT_NE(j.find("\"severity\":\"error\",\"kind\":\"file-size\""), std::string::npos);
  EXPECT_NE(j.find("\"reclaimable_pages\":"), std::string::npos);
  EXPECT_NE(j.find("\"repairable\":true"), std::string::npos);
  EXPECT_EQ(j.back(), '\n');
  // Balanced braces and brackets outside strings: well-formed enough for
  // a JSON parser to accept the nesting.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < j.size(); ++i) {
    char c = j[i];
    if (in_string) {
      // Skips the escaped character, so that \" inside a string does not end it.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']')
      --depth;
    // Checked at each step because the final count alone would accept "}{", which ends at 0 but
    // dips to -1 first. Braces and brackets share one counter, so a mismatched pair such as "[}"
    // is not noticed.
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);
  EXPECT_FALSE(in_string);
}

// --quick reads a part of what the full check reads: on every corpus file
// it never calls damaged what the full check calls clean, and it finds a
// cut file damaged, like the full check.
TEST(CheckCommand, TheQuickCheckNeverContradictsACleanFullCheck) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(CorpusPath(""))) {
    if (entry.path().extension() != ".mdb") continue;
    const std::string file = entry.path().string();
    CheckRun full = Check({file});
    // Files that are damaged, or that need a password, promise nothing about the quick check and
    // are passed over.
    if (full.status != kExitOk) continue;
    CheckRun quick = Check({"--quick", file});
    EXPECT_EQ(quick.status, kExitOk) << file << ": " << quick.out << quick.err;
    EXPECT_NE(quick.out.find("a compaction would run and give back at least "), std::string::npos) << quick.out;
    ++files;
  }
  // Guards against an empty pass: if the corpus were missing or nearly every file skipped, the
  // loop would prove nothing.
  EXPECT_GT(files, 20u);
  DamagedCopy cut("jet3/mdbtestdata-nwind.mdb");
  CheckRun quick = Check({"--quick", cut.path()});
  EXPECT_EQ(quick.status, kExitFindings) << quick.out;
  EXPECT_NE(quick.out.find("past the end of the file"), std::string::npos) << quick.out;
}

}  // namespace
}  // namespace mdbcare::cli
