// The component subcommands: compact, repair, repair-compact and select,
// on one file or on several, in turn or a few at a time.
//
// Each file goes through its own TkepUtility run, as an application would
// run it. Around the run the command says what happened in its own words:
// one result line per file on stdout, one "mdbcare:" line on stderr per
// failure (after whatever the component itself showed), the progress line
// on a terminal, and the summary table after several files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/ace_command.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/outcome.h"
#include "cli/password_input.h"
#include "cli/progress_line.h"
#include "cli/repair_report.h"
#include "dao/dbengine.h"
#include "jet/base/error.h"
#include "jet/read/database.h"
#include "jet/write/convert.h"
#include "platform/exception.h"
#include "platform/inplace.h"
#include "platform/interrupt.h"
#include "platform/ole.h"
#include "platform/screen.h"

namespace mdbcare::cli {

namespace {

using Clock = std::chrono::steady_clock;

struct CommandOptions {
  kepUtility::TkepUtility_Options options = kepUtility::fkepCompact;
  std::string verb;
  bool json = false, quiet = false, verbose = false, backup = false;
  int jobs = 1;
  std::optional<std::string> output;
  // compact --to-format 2000: a Jet 3 database is converted to Jet 4.
  bool to_2000 = false;
  PasswordOptions password_options;
  const std::optional<std::string>* password = nullptr;  // once resolved
  std::vector<std::string> files;
  // The options a run of one file in a process of its own gets again.
  std::vector<std::string> passed_on;

  bool repairs() const { return options == kepUtility::fkepRepair || options == kepUtility::fkepRepairCompact; }
  bool compacts() const { return options == kepUtility::fkepCompact || options == kepUtility::fkepRepairCompact; }
  bool selects() const { return options == kepUtility::fkepCreateDataBase; }
};

int Usage(const CommandOptions& o, const std::string& what) {
  std::cerr << "mdbcare " << o.verb << ": " << what << " (see mdbcare --help)\n";
  return kExitUsage;
}

// Parses the words after the command's name; an exit code when they are
// wrong (the message printed).
std::optional<int> Parse(const std::vector<std::string>& args, CommandOptions& o) {
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The value of an option: "-j 4", "-j4", "--jobs 4" or "--jobs=4".
    auto value = [&](const char* short_name, const char* long_name, std::string* out) {
      const std::string s = short_name, l = long_name;
      if (a == s || a == l) {
        if (i + 1 >= args.size()) return false;
        *out = args[++i];
        return true;
      }
      if (a.rfind(l + "=", 0) == 0) {
        *out = a.substr(l.size() + 1);
        return true;
      }
      if (a.size() > s.size() && a.rfind(s, 0) == 0 && s.size() == 2) {
        *out = a.substr(2);
        return true;
      }
      return false;
    };
    std::string v;
    PasswordOptions::Taken taken = PasswordOptions::Taken::kNo;
    if (options_done || a.size() < 2 || a[0] != '-') {
      o.files.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (!o.selects() && (taken = o.password_options.Take(args, &i)) != PasswordOptions::Taken::kNo) {
      if (taken == PasswordOptions::Taken::kMissingValue) return Usage(o, a + " needs a value");
    } else if (a == "--json" && o.repairs()) {
      o.json = true;
      o.passed_on.push_back(a);
    } else if ((a == "-q" || a == "--quiet") && !o.selects()) {
      o.quiet = true;
      o.passed_on.push_back("-q");
    } else if ((a == "-v" || a == "--verbose") && !o.selects()) {
      o.verbose = true;
      o.passed_on.push_back("-v");
    } else if (a == "--backup" && !o.selects()) {
      o.backup = true;
      o.passed_on.push_back(a);
    } else if (!o.selects() && (a.rfind("-j", 0) == 0 || a.rfind("--jobs", 0) == 0) && value("-j", "--jobs", &v)) {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1 || n > 256) return Usage(o, "-j needs a number of files from 1 to 256");
      o.jobs = static_cast<int>(n);
    } else if (o.options == kepUtility::fkepCompact && (a.rfind("-o", 0) == 0 || a.rfind("--output", 0) == 0) &&
               value("-o", "--output", &v)) {
      if (v.empty()) return Usage(o, "-o needs the name of the file to write");
      o.output = v;
    } else if (o.options == kepUtility::fkepCompact && a.rfind("--to-format", 0) == 0 &&
               value("--to-format", "--to-format", &v)) {
      if (v != "2000") return Usage(o, "--to-format takes 2000 (the Access 2000 format, Jet 4)");
      o.to_2000 = true;
      o.passed_on.push_back("--to-format");
      o.passed_on.push_back("2000");
    } else if (a == "-j" || a == "--jobs" || a == "-o" || a == "--output" || a == "--to-format") {
      return Usage(o, a + " needs a value");
    } else {
      return Usage(o, "unknown option " + a);
    }
  }
  if (o.quiet && o.verbose) return Usage(o, "-q and -v exclude each other");
  if (o.selects() && o.files.size() > 1) return Usage(o, "one database file at a time");
  if (o.output) {
    if (o.files.size() != 1) return Usage(o, "-o writes the copy of one database file");
    if (o.backup) return Usage(o, "-o leaves the database as it is; --backup has nothing to keep");
  }
  return std::nullopt;
}

// Shows the run's progress on the terminal for the lifetime of the object
// and puts back whatever display was there before.
class ProgressScope {
 public:
  ProgressScope(const CommandOptions& o, const std::string& label, int operations) {
    ProgressLine::Settings s;
    s.fd = STDERR_FILENO;
    s.terminal = !o.quiet && ::isatty(STDERR_FILENO) == 1;
    s.verbose = o.verbose;
    s.label = label;
    s.operations = operations;
    line_ = std::make_shared<ProgressLine>(s);
    previous_ = platform::Screen().SetDisplay(line_);
  }
  ~ProgressScope() {
    line_->Finish();
    platform::Screen().SetDisplay(previous_);
  }

 private:
  std::shared_ptr<ProgressLine> line_;
  std::shared_ptr<platform::CursorDisplay> previous_;
};

std::string EngineReason() {
  std::optional<platform::OleErrorInfo> info = platform::GetLastOleError();
  if (!info) return "the engine gave no reason";
  return info->description + (info->source.empty() ? "" : " (" + info->source + ")");
}

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Keeps a copy of `file` as `backup`, created exclusively (an existing
// backup is never overwritten) and flushed to disk.
bool MakeBackup(const std::string& file, const std::string& backup, std::string* why) {
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *why = std::string("cannot read the database: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  ::fstat(in, &st);
  int out = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    *why = errno == EEXIST ? std::string("a backup of that name already exists; it is not overwritten")
                           : std::string("cannot create the backup: ") + std::strerror(errno);
    ::close(in);
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n && ok;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        ok = false;
      else
        off += w;
    }
    if (!ok) break;
  }
  if (ok && ::fsync(out) != 0) ok = false;
  if (!ok) *why = std::string("cannot write the backup: ") + std::strerror(errno);
  ::close(in);
  if (::close(out) != 0 && ok) {
    ok = false;
    *why = std::string("cannot write the backup: ") + std::strerror(errno);
  }
  if (!ok) ::unlink(backup.c_str());
  return ok;
}

// "compacted, 83 % reclaimed", for the summary.
std::string CompactedResult(const FileOutcome& r) {
  return r.before && r.after ? "compacted, " + Reclaimed(*r.before, *r.after) : "compacted";
}

// The rest of a repair report after its first line (which the result line
// says in other words): leftovers of earlier runs.
std::string ReportAfterFirstLine(const std::string& text) {
  size_t nl = text.find('\n');
  return nl == std::string::npos ? "" : text.substr(nl + 1);
}

// For a conversion of a Jet 3 file: the Access objects it keeps without
// converting them (jet/write/convert.h), read before the file is replaced;
// nullopt when nothing is converted (not asked for, a Jet 4 file, or a file
// the engine's own call will refuse).
std::optional<std::vector<std::string>> KeptObjects(const CommandOptions& o, const std::string& file) {
  if (!o.to_2000) return std::nullopt;
  try {
    jet::OpenOptions open;
    if (o.password) open.password = *o.password;
    std::unique_ptr<jet::Database> db = jet::Database::Open(jet::Env::Default(), file, open);
    if (db->header().version != jet::JetVersion::kJet3) return std::nullopt;
    return jet::AccessObjectsKept(*db);
  } catch (const jet::Error&) {
    return std::nullopt;
  }
}

// What a conversion says after its result line: the Access objects kept.
void PrintKept(const std::string& name, const std::vector<std::string>& kept) {
  if (kept.empty()) return;
  std::cout << name << ": " << kept.size() << " Access object(s) " << jet::kKeptObjectsNote << "\n";
  for (const std::string& k : kept) std::cout << "  " << k << "\n";
}

// Runs the component on one file (or on the file the dialog chooses when
// `file` is null) and says what happened.
FileOutcome RunOne(const CommandOptions& o, const std::string* file) {
  const auto t0 = Clock::now();
  FileOutcome r;
  kepUtility::TkepUtility utility(nullptr);
  utility.SetOptions(o.options);
  if (file != nullptr) {
    utility.SetMDBFileName(*file);
  } else if (!utility.SelectMDBFile()) {
    r.code = kExitCancelledOrInvalid;
    r.result = "cancelled";
    return r;
  }
  if (o.options != kepUtility::fkepCreateDataBase) {
    // The database a link names is worked on in its own directory; a file
    // that cannot be replaced soundly is refused before anything is made.
    std::string resolved, why;
    const platform::Refusal refusal = platform::ResolveForInPlace(utility.MDBFileName(), &resolved, &why);
    // A missing name or one that is no regular file is the checks' below.
    if (refusal != platform::Refusal::kNone && refusal != platform::Refusal::kNotFound &&
        refusal != platform::Refusal::kNotRegular) {
      std::cerr << "mdbcare: " << utility.MDBFileName() << ": " << why << "\n";
      r.file = utility.MDBFileName();
      r.code = kExitFailed;
      r.result = "refused";
      return r;
    }
    utility.SetMDBFileName(resolved);
  }
  const std::string name = utility.MDBFileName();
  r.file = name;
  // The component takes .mdb files only; an .accdb goes to the engine.
  const bool ace = !o.selects() && IsAceFileName(name);
  const std::optional<std::string> problem = FileProblem(name, !ace);
  if (ace && problem) {
    std::cerr << "mdbcare: " << name << ": " << *problem << "\n";
    r.code = kExitCancelledOrInvalid;
    r.result = "not used: " + *problem;
    return r;
  }
  if (!problem) r.before = FileSize(name);

  std::string backup;
  if (o.backup && !problem) {
    backup = name + "~";
    std::string why;
    if (!MakeBackup(name, backup, &why)) {
      std::cerr << "mdbcare: " << backup << ": " << why << "; " << name << " was not changed\n";
      r.code = kExitFailed;
      r.result = "failed: no backup";
      return r;
    }
  }
  bool changed = false;  // a repair went through before the failure
  auto fail = [&](int code, const std::string& what, const std::string& result) {
    if (!what.empty()) std::cerr << "mdbcare: " << name << ": " << what << "\n";
    // The database is unchanged: the copy of it is not needed.
    if (!backup.empty() && !changed) ::unlink(backup.c_str());
    r.code = code;
    r.result = result;
    r.after = FileSize(name);
    return r;
  };

  const std::optional<std::vector<std::string>> kept = problem ? std::nullopt : KeptObjects(o, name);
  platform::ClearLastOleError();
  TakeRepairReports();
  bool ok = false;
  {
    ProgressScope progress(o, name, o.options == kepUtility::fkepRepairCompact ? 2 : 1);
    try {
      ok = ace ? RunAceOperations(utility, o.options, name) : utility.Execute();
    } catch (const platform::EAbort&) {
      // The component stops silently after a failed repair as well as
      // after an invalid file; an engine error recorded during this run
      // tells the failed repair apart.
      if (!platform::GetLastOleError()) {
        std::string why = problem ? *problem : "cannot be used";
        return fail(kExitCancelledOrInvalid, why, "not used: " + why);
      }
    } catch (const std::exception& e) {
      std::string what = e.what();
      // An engine that could not be started leaves a Null reference, and
      // the call on it fails in general terms; the engine's own reason
      // helps more.
      if (std::optional<platform::OleErrorInfo> info = platform::GetLastOleError())
        what += "; the engine reported: " + info->description;
      return fail(kExitError, what, "error");
    }
  }
  const std::vector<jet::RepairReport> reports = TakeRepairReports();
  if (!ok) {
    // After a repair that went through and a compaction that did not,
    // the repair's report still tells what the file now is.
    for (const jet::RepairReport& rep : reports) {
      changed |= rep.repaired;
      if (rep.repaired && !o.json && !o.quiet) std::cout << FormatRepairReport(rep);
    }
    // Which step failed: a repair-compact whose repair gave its report
    // failed in the compaction.
    const std::string step = o.options != kepUtility::fkepRepairCompact ? o.verb
                             : reports.empty()                          ? "repair"
                                                                        : "compaction";
    return fail(kExitFailed, step + " failed: " + EngineReason(), "failed");
  }
  r.after = FileSize(name);
  if (o.selects()) {
    std::cout << name << "\n";
    r.result = "chosen";
    return r;
  }

  std::string line = name + ": ";
  std::string result;
  if (o.repairs()) {
    if (reports.empty()) {
      line += "repair done";
      result = "repair done";
    }
    for (const jet::RepairReport& rep : reports) {
      if (o.json) {
        std::cout << RepairReportJson(rep);
      } else if (!o.quiet) {
        const std::string text = FormatRepairReport(rep);
        std::cout << (rep.repaired ? text : ReportAfterFirstLine(text));
      }
      if (!rep.lost.empty()) r.code = kExitFindings;
      line += RepairSummary(rep);
      result = rep.repaired ? "repaired, lost " + LossSummary(rep) : "nothing to repair";
    }
    if (!o.compacts()) line += reports.size() == 1 && !reports[0].repaired ? "; the file was not changed" : "";
  }
  if (o.compacts()) {
    const std::string change = r.before && r.after ? SizeChange(*r.before, *r.after) : "compacted";
    const std::string converted = kept ? "converted to the 2000 format (Jet 4), " : "";
    line += (o.repairs() ? "; " : "") + converted + change + ", verified";
    result += (result.empty() ? "" : "; ") + std::string(kept ? "converted, " : "") + CompactedResult(r);
  }
  line += ", " + FormatSeconds(SecondsSince(t0));
  if (!o.quiet && !o.json) std::cout << line << "\n";
  if (kept && !o.json) PrintKept(name, *kept);
  r.result = result;
  return r;
}

// compact SRC -o DST: the engine writes the compacted copy straight to DST
// (created exclusively, read back and verified); SRC is only read.
FileOutcome RunCopy(const CommandOptions& o, const std::string& source, const std::string& destination) {
  const auto t0 = Clock::now();
  FileOutcome r;
  r.file = source;
  kepUtility::TkepUtility utility(nullptr);
  utility.SetMDBFileName(source);
  if (!utility.mdbMainFileOK()) {
    std::string why = FileProblem(source, true).value_or("cannot be used");
    std::cerr << "mdbcare: " << source << ": " << why << "\n";
    r.code = kExitCancelledOrInvalid;
    r.result = "not used: " + why;
    return r;
  }
  r.before = FileSize(source);
  const std::optional<std::vector<std::string>> kept = KeptObjects(o, source);
  platform::ClearLastOleError();
  bool ok = false;
  {
    ProgressScope progress(o, destination, 1);
    // The component's frame around an engine call: the wait cursor, a
    // fresh engine, released on every path.
    struct Frame {
      platform::Variant engine;
      Frame() { platform::Screen().SetCursor(platform::kDatabaseWaitCursor); }
      ~Frame() {
        engine = platform::Variant::Unassigned();
        platform::Screen().SetCursor(platform::kDefaultCursor);
      }
    } frame;
    try {
      frame.engine = utility.GetDAO_Object();
      platform::CallMethod(frame.engine, "CompactDataBase", {source, destination});
      ok = true;
    } catch (const platform::EOleException&) {
      ok = false;
    } catch (const std::exception& e) {
      std::cerr << "mdbcare: " << source << ": " << e.what() << "\n";
      r.code = kExitError;
      r.result = "error";
      return r;
    }
  }
  if (!ok) {
    std::cerr << "mdbcare: " << source << ": compact to " << destination << " failed: " << EngineReason() << "\n";
    r.code = kExitFailed;
    r.result = "failed";
    return r;
  }
  r.after = FileSize(destination);
  if (!o.quiet)
    std::cout << source << " \u2192 " << destination << ": " << (kept ? "converted to the 2000 format (Jet 4), " : "")
              << (r.before && r.after ? SizeChange(*r.before, *r.after) : std::string("compacted")) << ", verified, "
              << FormatSeconds(SecondsSince(t0)) << "\n";
  if (kept) PrintKept(destination, *kept);
  r.result = (kept ? "converted to " : "copied to ") + destination;
  return r;
}

// The directory a run on `file` works in (where its temporary files go).
std::string WorkDirectory(const std::string& file) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec), ec);
  if (ec) p = std::filesystem::absolute(file, ec);
  return p.parent_path().string();
}

std::string ReadAll(FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Runs the files in processes of their own, up to `o.jobs` at a time and
// never two in one directory at once (they would share its kepTemp.mdb).
// Each run's output is shown whole when it ends.
// A password reaches each run through a pipe of its own, named as its
// --password-file (never on a command line, which other users can read).
std::vector<FileOutcome> RunInParallel(const CommandOptions& o, const std::optional<std::string>& password) {
  struct Running {
    size_t index;
    std::string dir;
    FILE* out;
    FILE* err;
  };
  std::vector<FileOutcome> outcomes(o.files.size());
  std::map<pid_t, Running> running;
  std::set<std::string> busy;
  std::vector<bool> started(o.files.size(), false);
  size_t finished = 0;
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string exe = len > 0 ? std::string(self, static_cast<size_t>(len)) : "mdbcare";
  // On a terminal, one line says how far the run has got and what runs.
  const bool terminal = !o.quiet && ::isatty(STDERR_FILENO) == 1;
  auto status_line = [&](bool erase_only) {
    if (!terminal) return;
    std::string line = "\r\x1b[K";
    if (!erase_only) {
      line += std::to_string(finished) + " of " + std::to_string(o.files.size()) + " files done; running:";
      for (const auto& [pid, run] : running) line += " " + o.files[run.index];
      if (line.size() > 160) line = line.substr(0, 159) + "~";
    }
    std::cerr << line << std::flush;
  };
  while (finished < o.files.size()) {
    for (size_t i = 0; i < o.files.size() && running.size() < static_cast<size_t>(o.jobs); ++i) {
      if (started[i]) continue;
      std::string dir = WorkDirectory(o.files[i]);
      if (busy.count(dir)) continue;
      outcomes[i].file = o.files[i];
      outcomes[i].before = FileSize(o.files[i]);
      FILE* out = std::tmpfile();
      FILE* err = std::tmpfile();
      std::vector<std::string> words = {exe, o.verb};
      words.insert(words.end(), o.passed_on.begin(), o.passed_on.end());
      int secret[2] = {-1, -1};
      if (password && ::pipe(secret) == 0) {
        // Far below a pipe's capacity: written whole before the run starts.
        const std::string line = *password + "\n";
        const bool written = ::write(secret[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(secret[1]);
        if (!written) {
          ::close(secret[0]);
          secret[0] = -1;
        }
        words.push_back("--password-file");
        words.push_back("/dev/fd/" + std::to_string(secret[0]));
      }
      words.push_back("--");
      words.push_back(o.files[i]);
      std::cout.flush();
      std::cerr.flush();
      pid_t pid = out && err ? ::fork() : -1;
      if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::dup2(::fileno(out), STDOUT_FILENO);
        ::dup2(::fileno(err), STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        _exit(kExitError);
      }
      if (secret[0] >= 0) ::close(secret[0]);
      started[i] = true;
      if (pid < 0) {
        std::cerr << "mdbcare: " << o.files[i] << ": cannot start a run: " << std::strerror(errno) << "\n";
        outcomes[i].code = kExitError;
        outcomes[i].result = "error";
        if (out) std::fclose(out);
        if (err) std::fclose(err);
        ++finished;
        continue;
      }
      busy.insert(dir);
      running[pid] = Running{i, dir, out, err};
      status_line(false);
    }
    if (running.empty()) continue;
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto it = running.find(pid);
    if (it == running.end()) continue;
    Running run = it->second;
    running.erase(it);
    busy.erase(run.dir);
    ++finished;
    status_line(true);
    std::cout << ReadAll(run.out) << std::flush;
    std::cerr << ReadAll(run.err) << std::flush;
    std::fclose(run.out);
    std::fclose(run.err);
    status_line(finished == o.files.size());
    FileOutcome& r = outcomes[run.index];
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.after = FileSize(o.files[run.index]);
    switch (r.code) {
      case kExitOk:
        r.result = o.compacts() ? CompactedResult(r) : "nothing lost";
        break;
      case kExitFindings:
        r.result = "repaired, lost data";
        break;
      case kExitCancelledOrInvalid:
        r.result = "not used";
        break;
      case kExitFailed:
        r.result = "failed";
        break;
      default:
        r.result = "error (exit " + std::to_string(r.code) + ")";
        break;
    }
  }
  return outcomes;
}

}  // namespace

int RunComponentCommand(kepUtility::TkepUtility_Options options, const std::string& verb,
                        const std::vector<std::string>& args) {
  CommandOptions o;
  o.options = options;
  o.verb = verb;
  if (std::optional<int> rc = Parse(args, o)) return *rc;
  // A run that is interrupted removes what it made and says so.
  platform::InstallInterruptCleanup("mdbcare");

  // The engine takes a database password as the source's connect string;
  // the component's calls carry none, so the run goes through a running
  // engine that adds it to each call (dao/dbengine.h).
  std::optional<std::string> password;
  try {
    password = o.password_options.Resolve();
  } catch (const jet::Error& e) {
    std::cerr << "mdbcare: " << o.password_options.file.value_or("") << ": " << e.what() << "\n";
    return kExitFailed;
  }
  if (o.password_options.password) dao::WipeSecret(*o.password_options.password);
  struct Wiped {
    std::optional<std::string>& secret;
    ~Wiped() {
      if (secret) dao::WipeSecret(*secret);
    }
  } wiped{password};
  // Several files at a time run in processes of their own, which get the
  // password themselves.
  const bool parallel = !o.output && o.files.size() > 1 && o.jobs > 1;
  o.password = &password;
  // The component's call names the two files only: a running engine adds
  // the password and, for --to-format 2000, DAO's dbVersion40.
  std::optional<dao::RunningEngineScope> running_engine;
  if ((password || o.to_2000) && !parallel)
    running_engine.emplace(password ? dao::SourceConnect(*password) : std::string(),
                           o.to_2000 ? int64_t{dao::kDbVersion40} : int64_t{0});

  if (o.output) return RunCopy(o, o.files[0], *o.output).code;
  if (o.files.size() <= 1) {
    FileOutcome r = RunOne(o, o.files.empty() ? nullptr : &o.files[0]);
    return r.code;
  }
  std::vector<FileOutcome> outcomes;
  if (parallel) {
    outcomes = RunInParallel(o, password);
  } else {
    for (const std::string& f : o.files) outcomes.push_back(RunOne(o, &f));
  }
  int code = kExitOk;
  for (const FileOutcome& r : outcomes) code = WorseCode(code, r.code);
  if (!o.quiet && !o.json) PrintSummary(outcomes, std::cout);
  return code;
}

int RunCompactCommand(const std::vector<std::string>& args) {
  return RunComponentCommand(kepUtility::fkepCompact, "compact", args);
}

int RunRepairCommand(const std::vector<std::string>& args) {
  return RunComponentCommand(kepUtility::fkepRepair, "repair", args);
}

int RunRepairCompactCommand(const std::vector<std::string>& args) {
  return RunComponentCommand(kepUtility::fkepRepairCompact, "repair-compact", args);
}

int RunSelectCommand(const std::vector<std::string>& args) {
  return RunComponentCommand(kepUtility::fkepCreateDataBase, "select", args);
}

}  // namespace mdbcare::cli
