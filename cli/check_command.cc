#include "cli/check_command.h"

#include <unistd.h>

#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>

#include "cli/exit_codes.h"
#include "cli/json_string.h"
#include "cli/password_input.h"
#include "jet/env.h"
#include "jet/error.h"
#include "jet/verify.h"

namespace mdbcare::cli {
namespace {

const char kHelp[] =
    "usage: mdbcare check [--json] [password options] FILE...\n"
    "\n"
    "Verifies each Jet 3 / Jet 4 database (read-only) and prints what is wrong\n"
    "and where, then how its space is used and what a compaction would give back.\n"
    "Each finding has a severity (error, warning, info), a kind, the table, page\n"
    "and row it concerns, and whether repair can fix it and what repair would lose.\n"
    "Warnings (leaked pages, stale row counts) are not damage.\n"
    "\n"
    "  --json                 print one JSON document instead of text\n"
    "  --password PW          the database password (visible to other users\n"
    "                         of the machine: prefer the two options below)\n"
    "  --password-file FILE   read the password from the first line of FILE\n"
    "  --ask-password         ask for the password on the terminal\n"
    "When a database has a password and none is given, check asks for it on\n"
    "the terminal if there is one.\n"
    "  -h, --help             print this help\n"
    "\n"
    "Exit status: 0 clean, 1 error-level findings, 2 bad command line,\n"
    "4 a file cannot be read at all (missing, not a database, wrong password).\n";

struct FileResult {
  std::string path;
  std::optional<jet::VerifyReport> report;
  std::string error_code;     // set when the file cannot be read at all
  std::string error_message;
};

FileResult CheckOne(const std::string& path, const std::optional<std::string>& password, bool allow_prompt) {
  FileResult r;
  r.path = path;
  jet::VerifyOptions options;
  options.lock_shared = true;  // never verify a database another process is writing
  if (password) options.password = *password;
  for (int attempt = 0;; ++attempt) {
    try {
      r.report = jet::VerifyDatabase(jet::Env::Default(), path, options);
      return r;
    } catch (const jet::Error& e) {
      if (e.code() == jet::ErrorCode::kInvalidPassword && !password && allow_prompt && attempt == 0) {
        std::optional<std::string> asked = ::isatty(STDIN_FILENO) ? AskPassword() : std::nullopt;
        if (asked) {
          options.password = *asked;
          continue;
        }
      }
      r.error_code = jet::ErrorCodeName(e.code());
      r.error_message = e.what();
      return r;
    }
  }
}

std::string Kib(uint64_t bytes) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / 1024.0 << " KiB";
  return s.str();
}

std::string Percent(double v) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << v << "%";
  return s.str();
}

// What `mdbcare repair` does about a finding: it runs for every error and
// for every warning it fixes (jet::RepairNeeded); an info finding is no
// damage, and repair leaves a file that has only those alone.
std::string RepairText(const jet::Finding& f) {
  if (!f.repairable) return "repair cannot fix this" + (f.repair_loses.empty() ? "" : "; it loses " + f.repair_loses);
  if (f.severity == jet::Severity::kInfo) return "nothing to repair";
  if (f.repair_loses.empty()) return "repair fixes this, nothing lost";
  return "repair fixes this, losing " + f.repair_loses;
}

void PrintText(const FileResult& r, std::ostream& out) {
  if (!r.report) {
    out << r.path << ": cannot be read: " << r.error_message << "\n";
    return;
  }
  const jet::VerifyReport& v = *r.report;
  const jet::SpaceReport& s = v.space;
  out << r.path << ": " << v.format << ", " << s.total_pages << " pages of " << s.page_size << " bytes: "
      << v.errors() << " error(s), " << v.Count(jet::Severity::kWarning) << " warning(s)"
      << (v.clean() ? ", no damage found" : ", DAMAGED") << "\n";
  for (const jet::Finding& f : v.findings)
    out << "  " << jet::FormatFinding(f) << " (" << RepairText(f) << ")\n";
  if (v.suppressed_findings)
    out << "  ... and " << v.suppressed_findings << " more finding(s) of the kinds above ("
        << v.suppressed_errors << " error-level)\n";
  out << "  space: " << s.total_pages << " pages (" << Kib(uint64_t{s.total_pages} * s.page_size) << "): "
      << s.free_pages << " free, " << s.leaked_pages << " leaked, " << s.structure_pages
      << " header and usage-map pages\n";
  out << "    " << std::left << std::setw(28) << "table" << std::right << std::setw(8) << "pages" << std::setw(8)
      << "data" << std::setw(8) << "index" << std::setw(8) << "memo" << std::setw(10) << "rows" << std::setw(11)
      << "data fill" << std::setw(12) << "index fill" << std::setw(10) << "compact" << "\n";
  for (const jet::TableSpace& t : s.tables) {
    std::string name = t.table.size() > 27 ? t.table.substr(0, 26) + "~" : t.table;
    out << "    " << std::left << std::setw(28) << name << std::right << std::setw(8) << t.pages() << std::setw(8)
        << t.data_pages << std::setw(8) << t.index_pages << std::setw(8) << t.long_value_pages << std::setw(10)
        << t.live_rows << std::setw(11) << Percent(t.data_fill_percent()) << std::setw(12)
        << Percent(t.index_fill_percent()) << std::setw(10) << t.estimated_pages << "\n";
  }
  uint32_t gain = s.reclaimable_pages();
  out << "  a compaction would need about " << s.estimated_pages() << " pages and reclaim about " << gain
      << " of " << s.total_pages << " (" << Kib(s.reclaimable_bytes()) << ", "
      << Percent(s.total_pages ? 100.0 * gain / s.total_pages : 0.0) << ")\n";
}

void PrintJson(const std::vector<FileResult>& results, int status, std::ostream& out) {
  out << "{\"status\":" << status << ",\"files\":[";
  for (size_t i = 0; i < results.size(); ++i) {
    const FileResult& r = results[i];
    if (i) out << ",";
    out << "{\"path\":";
    JsonString(out, r.path);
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
    out << ",\"findings\":[";
    for (size_t k = 0; k < v.findings.size(); ++k) {
      const jet::Finding& f = v.findings[k];
      if (k) out << ",";
      out << "{\"severity\":\"" << jet::SeverityName(f.severity) << "\",\"kind\":\"" << jet::FindingKindName(f.kind)
          << "\",\"table\":";
      if (f.table.empty()) out << "null";
      else JsonString(out, f.table);
      out << ",\"page\":";
      if (f.page == jet::kNoPage) out << "null";
      else out << f.page;
      out << ",\"row\":";
      if (f.row == jet::kNoRow) out << "null";
      else out << f.row;
      out << ",\"message\":";
      JsonString(out, f.message);
      out << ",\"repairable\":" << (f.repairable ? "true" : "false") << ",\"repair_loses\":";
      JsonString(out, f.repair_loses);
      out << "}";
    }
    const jet::SpaceReport& s = v.space;
    out << "],\"space\":{\"page_size\":" << s.page_size << ",\"total_pages\":" << s.total_pages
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
    out << "]}}";
  }
  out << "]}\n";
}

}  // namespace

const char* CheckCommandHelp() { return kHelp; }

int RunCheckCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    bool allow_prompt) {
  bool json = false;
  std::optional<std::string> password, password_file;
  bool ask = false;
  std::vector<std::string> files;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && (a == "-h" || a == "--help")) {
      out << kHelp;
      return kExitOk;
    } else if (!options_done && a == "--json") {
      json = true;
    } else if (!options_done && a == "--password") {
      if (i + 1 >= args.size()) {
        err << "mdbcare check: --password needs a value\n" << kHelp;
        return kExitUsage;
      }
      password = args[++i];
    } else if (!options_done && a.rfind("--password=", 0) == 0) {
      password = a.substr(11);
    } else if (!options_done && a == "--password-file") {
      if (i + 1 >= args.size()) {
        err << "mdbcare check: --password-file needs a value\n" << kHelp;
        return kExitUsage;
      }
      password_file = args[++i];
    } else if (!options_done && a == "--ask-password") {
      ask = true;
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      err << "mdbcare check: unknown option '" << a << "'\n" << kHelp;
      return kExitUsage;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    err << "mdbcare check: no database named\n" << kHelp;
    return kExitUsage;
  }
  try {
    if (password_file && !password) password = ReadPasswordFile(*password_file);
  } catch (const jet::Error& e) {
    err << "mdbcare check: " << e.what() << "\n";
    return kExitFailed;
  }
  if (ask && !password && allow_prompt) password = AskPassword();
  std::vector<FileResult> results;
  int status = kExitOk;
  for (const std::string& path : files) {
    results.push_back(CheckOne(path, password, allow_prompt));
    const FileResult& r = results.back();
    if (!r.report) {
      status = kExitFailed;
      if (!json) err << "mdbcare check: " << r.error_message << "\n";
    } else if (!r.report->clean() && status == kExitOk) {
      status = kExitFindings;
    }
    if (!json) PrintText(r, out);
  }
  if (json) PrintJson(results, status, out);
  return status;
}

int RunCheckCommand(const std::vector<std::string>& args) {
  return RunCheckCommand(args, std::cout, std::cerr, true);
}

}  // namespace mdbcare::cli
