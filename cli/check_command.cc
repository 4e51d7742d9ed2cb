/*
 * Checks database files for damage without changing them and reports the result as text or as one
 * JSON document. RunCheckCommand parses the arguments, settles the password and passes each file
 * to CheckOne, which fills a FileResult with a full report, a quick report or an error. With one
 * job, files are checked and reported in turn; with more, threads fill a results vector sized
 * beforehand, and printing starts after they have all been joined. Printing therefore stays on the
 * calling thread and follows the order of the command line. The exit status is the worst of the
 * files' codes.
 */
#include "cli/check_command.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/exit_codes.h"
#include "cli/finding_json.h"
#include "cli/json_string.h"
#include "cli/outcome.h"
#include "cli/password_input.h"
#include "jet/base/env.h"
#include "jet/base/error.h"
#include "jet/read/database.h"
#include "jet/verify/verify.h"
#include "kepUtility/kepUtility.h"

namespace mdbcare::cli {
namespace {

// Goes to out when help is asked for and to err after a usage error. The exit codes and the limits
// it describes are set further down in CheckOne and RunCheckCommand, so a change there needs one
// here.
const char kHelp[] =
    "usage: mdbcare check [--json] [--quick] [-j N] [password options] FILE...\n"
    "\n"
    "Verifies each Jet 3 / Jet 4 database (read-only) and prints what is wrong\n"
    "and where, then how its space is used and what a compaction would give back.\n"
    "Each finding has a severity (error, warning, info), a kind, the table, page\n"
    "and row it concerns, and whether repair can fix it and what repair would lose.\n"
    "Warnings (leaked pages, stale row counts) are not damage.\n"
    "\n"
    "  --json                 print one JSON document instead of text\n"
    "  --quick                read only the header, the catalog and the usage\n"
    "                         maps: a fast yes/no on large files, and whether a\n"
    "                         compaction would run and what it gives back at least\n"
    "  -j N, --jobs N         check N files at a time\n"
    "  --password PW          the database password (visible to other users\n"
    "                         of the machine: prefer the two options below)\n"
    "  --password-file FILE   read the password from the first line of FILE\n"
    "  --ask-password         ask for the password on the terminal\n"
    "When a database has a password and none is given, check asks for it on\n"
    "the terminal if there is one.\n"
    "  -h, --help             print this help\n"
    "\n"
    "After several files a table follows: file, its size, its size after a\n"
    "compaction (estimated), result.\n"
    "\n"
    "Exit status: 0 clean, 1 error-level findings, 2 bad command line, 3 a file\n"
    "is missing or not a regular file, 4 a file cannot be read as a database\n"
    "(unreadable, not a database, wrong password, in use). With several files,\n"
    "the worst.\n";

// What --quick finds from the header, the catalog and the usage maps.
struct QuickReport {
  std::string format;
  uint32_t page_size = 0, total_pages = 0, free_pages = 0;
  std::vector<std::string> problems;  // each one a sign of damage
  std::string temp_in_the_way;        // a kepTemp.mdb beside the database
};

// Once CheckOne returns, exactly one outcome is present: report, quick, or the error code and
// message. The printing functions tell the cases apart by testing which optional is set.
struct FileResult {
  std::string path;
  // Stays empty for a file that FileProblem turned away, since its size is then not asked for.
  std::optional<uint64_t> size;
  std::optional<jet::VerifyReport> report;
  std::optional<QuickReport> quick;
  int status = kExitOk;    // this file's exit code
  std::string error_code;  // set when the file cannot be read at all
  std::string error_message;
};

// Keeps the trailing slash so that a file name can be appended directly: "data/shop.mdb" gives
// "data/", and "shop.mdb" gives an empty string, which leaves the appended name relative to the
// current directory.
std::string DirectoryPart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Cross-checks the page maps against each other without scanning rows. The global map marks pages
// as free, then every table claims the pages of its definition and maps; a claim on a free page,
// on another table's page or past the end becomes a problem. A jet::Error raised while reading a
// map or a definition is recorded as a problem too, so one broken table does not hide the state of
// the others.
QuickReport QuickCheck(jet::Database& db) {
  QuickReport q;
  q.format = db.header().version == jet::JetVersion::kJet3 ? "Jet 3" : "Jet 4";
  q.page_size = db.header().page_size;
  q.total_pages = db.pages().page_count();
  if (db.pages().trailing_bytes() != 0)
    q.problems.push_back("the file is not a whole number of pages (" + std::to_string(db.pages().trailing_bytes()) +
                         " bytes over)");
  std::vector<bool> free(q.total_pages, false);
  try {
    for (uint32_t p : db.GlobalUsageMap().pages) {
      free[p] = true;
      ++q.free_pages;
    }
  } catch (const jet::Error& e) {
    // Pages not yet marked stay false in free, so the table checks below still run but cannot
    // report a conflict with those pages.
    q.problems.push_back(std::string("the free-page map cannot be read: ") + e.what());
  }
  // Which table's map lists each page (tables' data and long-value pages).
  std::vector<int> owner(q.total_pages, -1);
  // owner stores positions in this list, so the list must not be reordered or shortened once pages
  // are being claimed.
  std::vector<jet::CatalogEntry> tables;
  for (const jet::CatalogEntry& e : db.catalog())
    if (e.names_definition()) tables.push_back(e);
  for (size_t k = 0; k < tables.size(); ++k) {
    const jet::CatalogEntry& e = tables[k];
    const std::string where = "table '" + e.name + "'";
    // Records that table k uses page p and reports what contradicts it. The text in what says
    // which structure listed the page and appears only in the past-the-end message.
    auto claim = [&](uint32_t p, const std::string& what) {
      // Has to come before the lookups below, because free and owner have one element per page of
      // the file. With 50 pages the last valid number is 49, and page 50 is reported here.
      if (p >= q.total_pages) {
        q.problems.push_back("the " + what + " of " + where + " names page " + std::to_string(p) +
                             ", past the end of the file");
        return;
      }
      if (free[p]) q.problems.push_back("page " + std::to_string(p) + " of " + where + " is marked free");
      // A page listed twice by the same table, for example by its page map and by a memo map, is
      // not reported, since both claims carry the same k.
      if (owner[p] >= 0 && owner[p] != static_cast<int>(k))
        q.problems.push_back("page " + std::to_string(p) + " is listed by both " + where + " and table '" +
                             tables[static_cast<size_t>(owner[p])].name + "'");
      // The latest claim wins. If tables 0, 1 and 2 all list page 7, table 1 is reported against
      // table 0 and table 2 against table 1.
      owner[p] = static_cast<int>(k);
    };
    // The try block is inside the loop so that an error ends the work on this table only. Problems
    // already recorded for it are kept.
    try {
      const jet::TableDef& def = db.GetTableDef(e.tdef_page());
      for (uint32_t p : def.pages) claim(p, "definition");
      auto map = [&](jet::RowPointer at, const std::string& what) {
        // A null pointer means there is no map to read, which is not counted as a problem.
        if (at.IsNull()) return;
        jet::UsageMap m = jet::ReadUsageMap(db.pages(), at);
        for (const std::string& problem : m.problems)
          q.problems.push_back("the " + what + " of " + where + ": " + problem);
        if (m.bits_past_end)
          q.problems.push_back("the " + what + " of " + where + " lists " + std::to_string(m.bits_past_end) +
                               " page(s) past the end of the file");
        for (uint32_t p : m.pages) claim(p, what);
      };
      map(def.usage_map, "page map");
      for (const jet::LongValueMaps& lv : def.lv_maps) map(lv.owned, "memo/OLE page map");
    } catch (const jet::Error& e2) {
      q.problems.push_back(where + ": " + e2.what());
    }
  }
  return q;
}

// Checks one file and turns each jet::Error into a status, code and message in the result, so the
// caller can go on to the next file. It touches no state shared with other calls in this file,
// which lets RunCheckCommand call it from several threads; those calls pass allow_prompt as false.
FileResult CheckOne(const std::string& path, const std::optional<std::string>& password, bool allow_prompt,
                    bool quick) {
  FileResult r;
  r.path = path;
  if (std::optional<std::string> problem = FileProblem(path, false)) {
    // Not opened at all: a FIFO would block, a directory is no database.
    r.status = kExitCancelledOrInvalid;
    r.error_code = jet::ErrorCodeName(jet::ErrorCode::kFileNotFound);
    // Compares with the exact wording FileProblem uses for a missing file. If that text changes,
    // missing files would be given the other code in the JSON output.
    if (*problem != "no such file") r.error_code = "not-a-regular-file";
    r.error_message = *problem;
    return r;
  }
  r.size = FileSize(path);
  jet::VerifyOptions options;
  options.lock_shared = true;  // never verify a database another process is writing
  // A check holds nothing but the verifier: it may keep the keys of the
  // tables of a file of a few hundred megabytes in memory and walk their
  // indexes in parts on all cores, where the default budget (sized for a
  // compaction, which holds more beside it) would stream them. Past that
  // its memory still stays flat.
  options.memory_budget = size_t{256} << 20;
  if (password) options.password = *password;
  // Runs at most twice. Only the password prompt continues the loop, and only on attempt 0; every
  // other path returns.
  for (int attempt = 0;; ++attempt) {
    try {
      if (quick) {
        jet::OpenOptions open;
        open.lock_shared = true;
        open.password = options.password;
        // options.password is a plain string in which empty means no password, while open.password
        // is optional. The reset carries that meaning over instead of passing an empty password.
        if (options.password.empty()) open.password.reset();
        std::unique_ptr<jet::Database> db = jet::Database::Open(jet::Env::Default(), path, open);
        r.quick = QuickCheck(*db);
        // A leftover temporary file is recorded as an obstacle to compaction but does not affect
        // the status, because it says nothing about damage in the database.
        const std::string temp = DirectoryPart(path) + kepUtility::kTempFileName;
        if (FileSize(temp)) r.quick->temp_in_the_way = temp;
        if (!r.quick->problems.empty()) r.status = kExitFindings;
        return r;
      }
      r.report = jet::VerifyDatabase(jet::Env::Default(), path, options);
      if (!r.report->clean()) r.status = kExitFindings;
      return r;
    } catch (const jet::Error& e) {
      // A password from the options is not replaced by a prompt: if it is wrong, the file fails.
      // The prompt is offered once, when no password was given.
      if (e.code() == jet::ErrorCode::kInvalidPassword && !password && allow_prompt && attempt == 0) {
        // With standard input redirected there is nobody to ask, so the invalid-password error is
        // reported below like any other.
        std::optional<std::string> asked = ::isatty(STDIN_FILENO) ? AskPassword() : std::nullopt;
        if (asked) {
          // Changes this call's options only. The typed password is not handed on to the next
          // file, which asks for its own.
          options.password = *asked;
          continue;
        }
      }
      r.status = kExitFailed;
      r.error_code = jet::ErrorCodeName(e.code());
      r.error_message = e.what();
      return r;
    }
  }
}

// One decimal with 1024 bytes to the KiB: 1536 gives "1.5 KiB".
std::string Kib(uint64_t bytes) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / 1024.0 << " KiB";
  return s.str();
}

// Takes a value already scaled to 100, not a fraction: 12.34 gives "12.3%".
std::string Percent(double v) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << v << "%";
  return s.str();
}

// What `mdbcare repair` does about a finding: it runs for every error and
// for every warning it fixes (jet::RepairNeeded); an info finding is no
// damage, and repair leaves a file that has only those alone.
std::string RepairText(const jet::Finding& f) {
  // Tested before the severity, so an info finding that is not repairable also reads "repair
  // cannot fix this".
  if (!f.repairable) return "repair cannot fix this" + (f.repair_loses.empty() ? "" : "; it loses " + f.repair_loses);
  if (f.severity == jet::Severity::kInfo) return "nothing to repair";
  if (f.repair_loses.empty()) return "repair fixes this, nothing lost";
  return "repair fixes this, losing " + f.repair_loses;
}

void PrintQuick(const FileResult& r, std::ostream& out) {
  const QuickReport& q = *r.quick;
  out << r.path << ": " << q.format << ", " << q.total_pages << " pages of " << q.page_size
      << " bytes: quick check of the header, catalog and maps: " << (q.problems.empty() ? "no damage found" : "DAMAGED")
      << "\n";
  for (const std::string& p : q.problems) out << "  " << p << "\n";
  // Widened before multiplying, because the product can pass 32 bits: 1,048,576 pages of 4096
  // bytes make exactly 4 GiB, which would wrap to 0.
  const uint64_t bytes = uint64_t{q.free_pages} * q.page_size;
  // Damage is tested first, so a file with both damage and a leftover temporary file is told about
  // the repair only. The gain is printed only when neither stands in the way.
  if (!q.problems.empty())
    out << "  a compaction would not run: the database needs repair first\n";
  else if (!q.temp_in_the_way.empty())
    out << "  a compaction would not run: " << q.temp_in_the_way << " is in the way\n";
  else
    out << "  a compaction would run and give back at least " << q.free_pages << " of " << q.total_pages << " pages ("
        << FormatSize(bytes) << ", " << Percent(q.total_pages ? 100.0 * q.free_pages / q.total_pages : 0.0)
        << "): the pages the free-page map lists; the full check estimates the rest\n";
}

void PrintText(const FileResult& r, std::ostream& out) {
  if (r.quick) return PrintQuick(r, out);
  // Reached with neither kind of report, which means that CheckOne stored an error instead.
  if (!r.report) {
    out << r.path << ": cannot be read: " << r.error_message << "\n";
    return;
  }
  const jet::VerifyReport& v = *r.report;
  const jet::SpaceReport& s = v.space;
  out << r.path << ": " << v.format << ", " << s.total_pages << " pages of " << s.page_size << " bytes: " << v.errors()
      << " error(s), " << v.Count(jet::Severity::kWarning) << " warning(s)"
      << (v.clean() ? ", no damage found" : ", DAMAGED") << "\n";
  for (const jet::Finding& f : v.findings) out << "  " << jet::FormatFinding(f) << " (" << RepairText(f) << ")\n";
  // Suppressed findings exist only as counts, so this line is the one sign in the text that the
  // list above is incomplete.
  if (v.suppressed_findings)
    out << "  ... and " << v.suppressed_findings << " more finding(s) of the kinds above (" << v.suppressed_errors
        << " error-level)\n";
  out << "  space: " << s.total_pages << " pages (" << Kib(uint64_t{s.total_pages} * s.page_size)
      << "): " << s.free_pages << " free, " << s.leaked_pages << " leaked, " << s.structure_pages
      << " header and usage-map pages\n";
  // The widths here and in the loop below must be changed together. setw applies to the next item
  // only, while left and right stay in force until switched, hence the switch back to right after
  // the first column.
  out << "    " << std::left << std::setw(28) << "table" << std::right << std::setw(8) << "pages" << std::setw(8)
      << "data" << std::setw(8) << "index" << std::setw(8) << "memo" << std::setw(10) << "rows" << std::setw(11)
      << "data fill" << std::setw(12) << "index fill" << std::setw(10) << "compact"
      << "\n";
  for (const jet::TableSpace& t : s.tables) {
    // Leaves at least one blank in the 28-wide column. A name of 27 characters is printed whole;
    // one of 30 is cut to its first 26 plus "~", again 27.
    std::string name = t.table.size() > 27 ? t.table.substr(0, 26) + "~" : t.table;
    out << "    " << std::left << std::setw(28) << name << std::right << std::setw(8) << t.pages() << std::setw(8)
        << t.data_pages << std::setw(8) << t.index_pages << std::setw(8) << t.long_value_pages << std::setw(10)
        << t.live_rows << std::setw(11) << Percent(t.data_fill_percent()) << std::setw(12)
        << Percent(t.index_fill_percent()) << std::setw(10) << t.estimated_pages << "\n";
  }
  uint32_t gain = s.reclaimable_pages();
  if (!v.clean()) out << "  a compaction would not run: the database needs repair first\n";
  // Printed for a damaged database as well, after the line saying that compaction would not run.
  // The test on total_pages avoids a division by zero.
  out << "  a compaction would need about " << s.estimated_pages() << " pages and reclaim about " << gain << " of "
      << s.total_pages << " (" << Kib(s.reclaimable_bytes()) << ", "
      << Percent(s.total_pages ? 100.0 * gain / s.total_pages : 0.0) << ")\n";
}

// Writes the document by hand, so each branch must close the objects it opened. Text that comes
// from files, paths or errors goes through JsonString, while fixed words and numbers are written
// directly. Each file's result is "clean", "damaged" or "unreadable".
void PrintJson(const std::vector<FileResult>& results, int status, std::ostream& out) {
  out << "{\"status\":" << status << ",\"files\":[";
  for (size_t i = 0; i < results.size(); ++i) {
    const FileResult& r = results[i];
    if (i) out << ",";
    out << "{\"path\":";
    JsonString(out, r.path);
    // A quick result has its own shape: problems as plain strings and a compaction object, with no
    // counts or findings. Readers can recognise it by the quick key, which the other two shapes
    // lack.
    if (r.quick) {
      const QuickReport& q = *r.quick;
      out << ",\"result\":\"" << (q.problems.empty() ? "clean" : "damaged") << "\",\"quick\":true,\"format\":";
      JsonString(out, q.format);
      out << ",\"problems\":[";
      for (size_t k = 0; k < q.problems.size(); ++k) {
        if (k) out << ",";
        JsonString(out, q.problems[k]);
      }
      // would_run also depends on the leftover temporary file, so a file can have the result
      // "clean" and still show would_run as false.
      out << "],\"space\":{\"page_size\":" << q.page_size << ",\"total_pages\":" << q.total_pages
          << ",\"free_pages\":" << q.free_pages
          << "},\"compaction\":{\"would_run\":" << (q.problems.empty() && q.temp_in_the_way.empty() ? "true" : "false")
          << ",\"reclaimable_bytes_at_least\":" << uint64_t{q.free_pages} * q.page_size << "}}";
      continue;
    }
    if (!r.report) {
      out << ",\"result\":\"unreadable\",\"error\":{\"code\":";
      JsonString(out, r.error_code);
      out << ",\"message\":";
      JsonString(out, r.error_message);
      out << "}}";
      continue;
    }
    const jet::VerifyReport& v = *r.report;
    out << ",\"result\":\"" << (v.clean() ? "clean" : "damaged") << "\",\"format\":";
    JsonString(out, v.format);
    out << ",\"counts\":{\"error\":" << v.errors() << ",\"warning\":" << v.Count(jet::Severity::kWarning)
        << ",\"info\":" << v.Count(jet::Severity::kInfo) << ",\"suppressed\":" << v.suppressed_findings << "}";
    out << ",\"findings\":";
    JsonFindings(out, v.findings);
    const jet::SpaceReport& s = v.space;
    out << ",\"space\":{\"page_size\":" << s.page_size << ",\"total_pages\":" << s.total_pages
        << ",\"free_pages\":" << s.free_pages << ",\"leaked_pages\":" << s.leaked_pages
        << ",\"structure_pages\":" << s.structure_pages << ",\"estimated_pages\":" << s.estimated_pages()
        << ",\"reclaimable_pages\":" << s.reclaimable_pages() << ",\"reclaimable_bytes\":" << s.reclaimable_bytes()
        << ",\"tables\":[";
    for (size_t k = 0; k < s.tables.size(); ++k) {
      const jet::TableSpace& t = s.tables[k];
      if (k) out << ",";
      out << "{\"table\":";
      JsonString(out, t.table);
      out << ",\"system\":" << (t.system ? "true" : "false") << ",\"pages\":" << t.pages()
          << ",\"tdef_pages\":" << t.tdef_pages << ",\"data_pages\":" << t.data_pages
          << ",\"index_pages\":" << t.index_pages << ",\"long_value_pages\":" << t.long_value_pages
          << ",\"live_rows\":" << t.live_rows << ",\"live_row_bytes\":" << t.live_row_bytes
          << ",\"data_capacity\":" << t.data_capacity << ",\"index_entry_bytes\":" << t.index_entry_bytes
          << ",\"index_capacity\":" << t.index_capacity << ",\"live_long_value_bytes\":" << t.live_long_value_bytes
          << ",\"long_value_capacity\":" << t.long_value_capacity << ",\"estimated_pages\":" << t.estimated_pages
          << ",\"reclaimable_pages\":" << t.reclaimable_pages() << "}";
    }
    // Closes the tables array, the space object and this file's object, in that order.
    out << "]}}";
  }
  out << "]}\n";
}

}  // namespace

const char* CheckCommandHelp() { return kHelp; }

// Expects the arguments after the command name. Usage errors return before a file is opened, and
// the streams are passed in so that a caller can capture the output. Setting allow_prompt to false
// rules out password prompts for the whole run.
int RunCheckCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool allow_prompt) {
  bool json = false, quick = false;
  int jobs = 1;
  PasswordOptions password_options;
  std::vector<std::string> files;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Assigned inside the condition of a later branch, so it has to be declared before the chain.
    // Take receives the address of i so that it can step over a value held in the next argument; a
    // still refers to the option itself when the error message is written.
    PasswordOptions::Taken taken = PasswordOptions::Taken::kNo;
    if (!options_done && a == "--") {
      // From here on each argument is a file name, which is how a name starting with "-" can be
      // given.
      options_done = true;
    } else if (!options_done && (a == "-h" || a == "--help")) {
      out << kHelp;
      return kExitOk;
    } else if (!options_done && a == "--json") {
      json = true;
    } else if (!options_done && a == "--quick") {
      quick = true;
    } else if (!options_done && (a == "-j" || a == "--jobs" || a.rfind("-j", 0) == 0 || a.rfind("--jobs=", 0) == 0)) {
      // Accepts "-j 4", "--jobs 4", "-j4" and "--jobs=4". The first two take the next argument, or
      // an empty string if there is none; the others cut off 2 or 7 characters and leave "4".
      std::string v = a == "-j" || a == "--jobs" ? (i + 1 < args.size() ? args[++i] : "")
                      : a[1] == 'j'              ? a.substr(2)
                                                 : a.substr(7);
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // For "4x", end stops at the x and the value is refused. A number too large for long comes
      // back from strtol as LONG_MAX and fails the upper limit.
      if (v.empty() || *end != '\0' || n < 1 || n > 256) {
        err << "mdbcare check: -j needs a number of files from 1 to 256\n" << kHelp;
        return kExitUsage;
      }
      jobs = static_cast<int>(n);
    } else if (!options_done && (taken = password_options.Take(args, &i)) != PasswordOptions::Taken::kNo) {
      if (taken == PasswordOptions::Taken::kMissingValue) {
        err << "mdbcare check: " << a << " needs a value\n" << kHelp;
        return kExitUsage;
      }
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      err << "mdbcare check: unknown option '" << a << "'\n" << kHelp;
      return kExitUsage;
    } else {
      // Besides ordinary names this takes a lone "-", because the unknown-option test needs more
      // than one character.
      files.push_back(a);
    }
  }
  if (files.empty()) {
    err << "mdbcare check: no database named\n" << kHelp;
    return kExitUsage;
  }
  // --ask-password asks only where this run may prompt.
  if (!allow_prompt) password_options.ask = false;
  std::optional<std::string> password;
  try {
    // Resolved once, before the first file is opened, and then used for all files. A failure ends
    // the run, and the message below relies on a password file having been named when jet::Error
    // is thrown.
    password = password_options.Resolve();
  } catch (const jet::Error& e) {
    err << "mdbcare: " << *password_options.file << ": " << e.what() << "\n";
    return kExitFailed;
  }
  // Given its full size now so that each thread can write to its own element without a lock. It
  // must not grow while the threads run.
  std::vector<FileResult> results(files.size());
  int status = kExitOk;
  // Merges the status in both output modes but prints only in text mode. A file that could not be
  // read is then mentioned on err and again on out, so it shows up even if one of them is
  // redirected.
  auto report = [&](const FileResult& r) {
    status = WorseCode(status, r.status);
    if (json) return;
    if (!r.report && !r.quick) err << "mdbcare: " << r.path << ": " << r.error_message << "\n";
    PrintText(r, out);
  };
  if (jobs == 1) {
    // Each result is printed as soon as it is ready, and a prompt is possible here because only
    // one file is being worked on.
    for (size_t i = 0; i < files.size(); ++i) {
      results[i] = CheckOne(files[i], password, allow_prompt, quick);
      report(results[i]);
    }
  } else {
    // A few files at a time, each on a thread of its own (the verifier
    // opens its own handles); the results are shown in the files' order.
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    // No more threads than files: -j 8 with three files starts three.
    for (int t = 0; t < std::min<int>(jobs, static_cast<int>(files.size())); ++t)
      threads.emplace_back([&] {
        // fetch_add returns the value before the addition, so no index is given out twice. With
        // three files and two threads the indexes 0, 1 and 2 are worked on, and 3 and 4 end the
        // two loops. Prompting is off because several threads would compete for one terminal, so a
        // file that needs a password not given fails.
        for (size_t i; (i = next.fetch_add(1)) < files.size();) results[i] = CheckOne(files[i], password, false, quick);
      });
    // Must finish before results is read. It also has to happen before the vector goes away, since
    // destroying a thread that was not joined ends the program.
    for (std::thread& t : threads) t.join();
    for (const FileResult& r : results) report(r);
  }
  if (json) {
    PrintJson(results, status, out);
  } else if (files.size() > 1) {
    std::vector<FileOutcome> rows;
    for (const FileResult& r : results) {
      FileOutcome o;
      o.file = r.path;
      o.before = r.size;
      o.code = r.status;
      if (r.report) {
        o.after = uint64_t{r.report->space.estimated_pages()} * r.report->space.page_size;
        o.result = r.report->clean() ? "clean" : "DAMAGED, " + std::to_string(r.report->errors()) + " error(s)";
      } else if (r.quick) {
        // Counts only pages on the free-page map as gained: 100 pages with 20 free at 4096 bytes
        // give 80 * 4096 = 327,680 bytes. The full check's estimate above can differ for the same
        // file.
        o.after = uint64_t{r.quick->total_pages - r.quick->free_pages} * r.quick->page_size;
        o.result = r.quick->problems.empty() ? "clean (quick)" : "DAMAGED (quick)";
      } else {
        // after stays unset, as there is no estimate. The invalid code comes only from the
        // FileProblem test, so "not used" marks files that were not opened.
        o.result = (r.status == kExitCancelledOrInvalid ? "not used: " : "cannot be read: ") + r.error_message;
      }
      rows.push_back(o);
    }
    PrintSummary(rows, out);
  }
  return status;
}

int RunCheckCommand(const std::vector<std::string>& args) { return RunCheckCommand(args, std::cout, std::cerr, true); }

}  // namespace mdbcare::cli
