// The dump subcommand in-process: its command line, its exit codes, and
// its two output forms on a corpus file.
#include "cli/dump_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"

namespace mdbcare::cli {
namespace {

using jet::testing::CorpusPath;

struct DumpRun {
  int code;
  std::string out, err;
};

// Runs the subcommand in this process with both streams captured. Each Get call ends its capture
// and restores the stream, so nothing is still captured on return and runs can follow one another;
// googletest allows one capture per stream at a time.
DumpRun Dump(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int code = RunDumpCommand(args);
  DumpRun r{code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return r;
}

// A wrong command line gives kExitUsage, and so does a table name the database lacks. A missing
// database file gives kExitCancelledOrInvalid, while a file that is no database, a wrong password
// or a missing password file gives kExitFailed.
TEST(DumpCommand, CommandLineAndFileErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err_part;
  } cases[] = {
      {{}, kExitUsage, "no database file"},
      {{"--bogus", "x.mdb"}, kExitUsage, "unknown option '--bogus'"},
      {{"x.mdb", "--password"}, kExitUsage, "--password needs a value"},
      {{"no-such-file.mdb"}, kExitCancelledOrInvalid, "mdbcare: no-such-file.mdb: no such file\n"},
      {{"--", "-x.mdb"}, kExitCancelledOrInvalid, "mdbcare: -x.mdb: no such file\n"},
      {{CorpusPath("MANIFEST.md")}, kExitFailed, "Unrecognized database format"},
      {{CorpusPath("jet3/jackcess-testV1997.mdb"), "NoSuchTable"}, kExitUsage, "no table named 'NoSuchTable'"},
      {{CorpusPath("jet4/mdbreader-V2000-with-password.mdb")}, kExitFailed, "Not a valid password."},
      {{CorpusPath("jet4/mdbreader-V2000-with-password.mdb"), "--password", "nope"},
       kExitFailed,
       "Not a valid password."},
      {{CorpusPath("jet4/mdbreader-V2000-with-password.mdb"), "--password-file", "no-such-password-file"},
       kExitFailed,
       "Could not find file"},
  };
  for (const auto& c : cases) {
    DumpRun r = Dump(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    // These runs fail as a whole, so no dump text may come out; a single unreadable table is
    // different and still leaves output.
    EXPECT_EQ(r.out, "");
  }
  DumpRun help = Dump({"--help"});
  EXPECT_EQ(help.code, kExitOk);
  EXPECT_NE(help.out.find("usage: mdbcare dump"), std::string::npos);
}

TEST(DumpCommand, TextAndJson) {
  DumpRun text = Dump({CorpusPath("jet3/jackcess-testV1997.mdb"), "Table1"});
  ASSERT_EQ(text.code, kExitOk) << text.err;
  EXPECT_NE(text.out.find("== Table Table1"), std::string::npos);
  EXPECT_NE(text.out.find("A: \"abcdefg\" | B: \"hijklmnop\" | C: 2 | D: 222 | E: 333333333 | F: 444.555 | "
                          "G: 1974-09-21 00:00:00 | H: 3.5000 | I: true"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("PrimaryKey [primary] (A) unique required"), std::string::npos);
  EXPECT_NE(text.out.find("2 row(s)"), std::string::npos);

  DumpRun json = Dump({CorpusPath("jet3/jackcess-testV1997.mdb"), "Table1", "--json"});
  ASSERT_EQ(json.code, kExitOk);
  EXPECT_NE(json.out.find("{\"mdbcare-dump\":1,"), std::string::npos);
  // Values follow the column order A to I, without names. The date carries its text and a day
  // number, 27293 being the days from 1899-12-30 to 1974-09-21, and 3.5000 is a string, which
  // keeps its four decimals.
  EXPECT_NE(json.out.find("{\"t\":\"Table1\",\"r\":[\"abcdefg\",\"hijklmnop\",2,222,333333333,444.555,"
                          "{\"date\":\"1974-09-21 00:00:00\",\"days\":27293},\"3.5000\",true]}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("{\"end\":\"Table1\",\"rows\":2,\"problems\":[]}"), std::string::npos);

  // Without --system only user tables; with it MSysObjects too.
  EXPECT_EQ(Dump({CorpusPath("jet3/jackcess-testV1997.mdb"), "--json"}).out.find("MSysObjects"), std::string::npos);
  // The quotes ask for the name as a whole JSON string; the search above leaves them out, so there
  // any mention of the name fails.
  EXPECT_NE(Dump({CorpusPath("jet3/jackcess-testV1997.mdb"), "--json", "--system"}).out.find("\"MSysObjects\""),
            std::string::npos);
}

TEST(DumpCommand, PasswordFromAFile) {
  jet::testing::TempDir tmp("dump-password");
  const std::string pwfile = tmp / "password.txt";
  // The password is the word without its line end, as the two forms tested below show, so the run
  // succeeds only if both \r and \n are dropped.
  jet::testing::WriteFileText(pwfile, "password\r\n");
  DumpRun r = Dump({CorpusPath("jet4/mdbreader-V2000-with-password.mdb"), "--password-file", pwfile});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_NE(r.out.find("== Table Table1"), std::string::npos);
  EXPECT_NE(r.out.find("password set"), std::string::npos);
  // The other forms of the password options.
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"--password=password"}, std::vector<std::string>{"--password", "password"}}) {
    std::vector<std::string> args = {CorpusPath("jet4/mdbreader-V2000-with-password.mdb")};
    args.insert(args.end(), form.begin(), form.end());
    DumpRun with = Dump(args);
    EXPECT_EQ(with.code, kExitOk) << form[0] << ": " << with.err;
    EXPECT_NE(with.out.find("== Table Table1"), std::string::npos) << form[0];
  }
}

// A table whose rows cannot be found (its usage-map pointer names no page)
// gets one error line; the other tables are still dumped; exit status 4.
TEST(DumpCommand, UnreadableTableDoesNotHideTheOthers) {
  std::string bytes = jet::testing::ReadFileText(CorpusPath("jet3/jackcess-testV1997.mdb"));
  ASSERT_GT(bytes.size(), 0u);
  // Table1's definition: find it through the catalog the way the reader does.
  DumpRun schema = Dump({CorpusPath("jet3/jackcess-testV1997.mdb"), "Table1", "--json", "--schema"});
  size_t at = schema.out.find("\"page\":");
  ASSERT_NE(at, std::string::npos);
  // The search text "page": is 7 characters long, so the number starts at at + 7; stoul stops at
  // the first character that is not a digit.
  const size_t page = std::stoul(schema.out.substr(at + 7));
  // Page n starts at byte n * 2048, so a definition on page 10 would have its pointer at 20480 +
  // 35 = 20515.
  const size_t usage_map = page * 2048 + 35;  // Jet 3 tdef: owned-pages map pointer
  bytes[usage_map] = 0;
  // Three equal bytes give the same page number in either byte order, 0x7f7f7f or 8355711, which
  // at 2048 bytes a page lies about 17 GB into a file.
  bytes[usage_map + 1] = bytes[usage_map + 2] = bytes[usage_map + 3] = '\x7f';
  jet::testing::TempDir tmp("dump-damaged");
  const std::string damaged = tmp / "damaged.mdb";
  jet::testing::WriteFileText(damaged, bytes);
  DumpRun r = Dump({damaged, "--json"});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_NE(r.err.find("table 'Table1'"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("{\"table\":\"Table1\",\"error\":"), std::string::npos) << r.out;
  // The error line has to replace the table's usual opening line, not follow it.
  EXPECT_EQ(r.out.find("{\"table\":\"Table1\",\"system\""), std::string::npos);
  EXPECT_NE(r.out.find("{\"end\":\"Table2\",\"rows\":0,"), std::string::npos);
}

}  // namespace
}  // namespace mdbcare::cli
