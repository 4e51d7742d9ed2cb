#include "jet/repair/repair.h"

#include <exception>
#include <memory>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/base/runner.h"
#include "jet/read/database.h"
#include "jet/repair/salvage.h"
#include "jet/verify/read_check.h"
#include "jet/verify/verify.h"

namespace jet {
namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "dir/shop.mdb" + "damaged" + 1 -> "dir/shop.damaged.mdb"; 2 ->
// "dir/shop.damaged-2.mdb", ...
std::string TaggedName(const std::string& path, const std::string& tag, int n) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  std::string stem = path, ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  }
  return stem + "." + tag + (n == 1 ? "" : "-" + std::to_string(n)) + ext;
}

// The first tagged name nothing occupies, from the n-th on.
std::string FreeName(Env* env, const std::string& path, const std::string& tag, int from = 1) {
  for (int n = from; n < 10000; ++n) {
    std::string name = TaggedName(path, tag, n);
    if (!env->Exists(name)) return name;
  }
  throw Error(ErrorCode::kAlreadyExists, "no free name for the " + tag + " copy of '" + path + "'");
}

// The whole file, which must not change while it is read.
Bytes ReadWhole(RandomAccessFile& file, const std::string& path) {
  Bytes bytes(file.Size());
  if (file.Read(0, bytes.size(), bytes.data()) != bytes.size())
    throw Error(ErrorCode::kReadFailed, "The database '" + path + "' changed while it was read.");
  return bytes;
}

void RemoveQuietly(Env* env, const std::string& path) noexcept {
  try {
    env->RemoveFile(path);
  } catch (...) {
  }
}

// The damaged original, kept beside the database. It is copied from the
// file opened at the start on a thread of its own while the rest of the
// repair reads that file (both only read it), under a name of its own,
// flushed, and renamed to its name only when complete, so that a
// NAME.damaged.mdb is never a part of the file. Unless kept, whatever it
// wrote is removed when it goes.
class OriginalKeeper {
 public:
  // `from` is read by the copying thread alone.
  OriginalKeeper(Env* env, const std::string& path, std::shared_ptr<RandomAccessFile> from)
      : env_(env), path_(path), name_(FreeName(env, path, "damaged")), partial_(name_ + ".partial") {
    keep_ = env->CreateExclusive(partial_, 0600);
    created_ = true;
    copying_ = Launch([this, from = std::move(from)] {
      try {
        env_->CopyFileContents(*from, *keep_);
        keep_->Sync();
        keep_->Close();
      } catch (...) {
        failed_ = std::current_exception();
      }
    });
  }
  OriginalKeeper(const OriginalKeeper&) = delete;
  OriginalKeeper& operator=(const OriginalKeeper&) = delete;
  ~OriginalKeeper() { Discard(); }

  // Waits for the copy (raising its failure), gives it the original's
  // permission bits and its name: the first free one, which may have
  // changed since the copy began. Returns that name.
  const std::string& Keep() {
    Wait();
    if (failed_) std::rethrow_exception(failed_);
    env_->CopyPermissions(path_, partial_);
    if (env_->Exists(name_)) name_ = FreeName(env_, path_, "damaged");
    env_->RenameFile(partial_, name_);
    kept_ = true;
    return name_;
  }
  // Removes what this keeper wrote: the complete copy, or the partial one.
  void Discard() noexcept {
    Wait();
    if (kept_)
      RemoveQuietly(env_, name_);
    else if (created_)
      RemoveQuietly(env_, partial_);
    kept_ = created_ = false;
  }
  // Once the repaired file is in place, the kept copy stays.
  void Release() { kept_ = created_ = false; }

 private:
  void Wait() noexcept {
    copying_.wait();
    keep_.reset();
  }

  Env* env_;
  std::string path_, name_, partial_;
  std::unique_ptr<WritableFile> keep_;
  Task<void> copying_;
  std::exception_ptr failed_;
  bool created_ = false, kept_ = false;
};

std::string Summary(const VerifyReport& r) {
  std::string s;
  size_t n = 0;
  for (const Finding& f : r.findings) {
    if (f.severity != Severity::kError) continue;
    if (n++ == 3) {
      s += "; ...";
      break;
    }
    s += (s.empty() ? "" : "; ") + FormatFinding(f);
  }
  return s;
}

// Whether the verifier saw catalog rows damaged or gone: a finding at
// error level on the rows or pages of MSysObjects, an inconsistent catalog
// row, or an entry of its index that names no live row. Damage to its
// index trees alone, or a stale count, loses no catalog row. Only then is a
// definition that no catalog row names a table to bring back.
bool CatalogRowsDamaged(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    if (f.severity != Severity::kError) continue;
    if (f.kind == FindingKind::kCatalog) return true;
    if (f.table != "MSysObjects") continue;
    switch (f.kind) {
      case FindingKind::kIndexStructure:
      case FindingKind::kIndexOrder:
      case FindingKind::kIndexEntryMissing:
      case FindingKind::kIndexUnique:
      case FindingKind::kIndexMapPage:
      case FindingKind::kIndexKeyMismatch:
      case FindingKind::kRowCount:
        continue;
      default:
        return true;
    }
  }
  return false;
}

}  // namespace

bool RepairNeeded(const std::vector<Finding>& findings, size_t suppressed_errors) {
  if (suppressed_errors > 0) return true;
  for (const Finding& f : findings)
    if (f.severity == Severity::kError || (f.severity == Severity::kWarning && f.repairable)) return true;
  return false;
}

RepairReport RepairDatabase(const std::string& path, const RepairOptions& options) {
  // The database is opened once, under a shared lock held until it is
  // replaced; the verifier and the salvage read that file, never its name
  // again (a writer that takes the lock properly cannot change it under us).
  PinnedFileEnv pinned(options.env ? options.env : Env::Default());
  pinned.Pin(path, /*lock_shared=*/true);
  Env* env = &pinned;
  RepairReport report;
  report.path = path;
  // Reading: the verifier's pass, the whole file, the salvage (3 units).
  auto report_progress = [&](Stage stage, uint64_t done, uint64_t total) {
    if (options.progress) options.progress(Progress{stage, done, total, ""});
  };
  report_progress(Stage::kReading, 0, 3);

  VerifyOptions vo;
  if (options.password) vo.password = *options.password;
  VerifyReport before = VerifyDatabase(env, path, vo);
  report.damage = before.findings;
  report.errors = before.errors();
  report.warnings = before.Count(Severity::kWarning);
  for (int n = 1; n < 100; ++n) {
    std::string name = TaggedName(path, "repairing", n);
    if (!env->Exists(name)) break;
    report.leftovers.push_back(name);
  }
  if (!RepairNeeded(before.findings, before.suppressed_errors)) return report;
  report_progress(Stage::kReading, 1, 3);

  std::shared_ptr<RandomAccessFile> original = env->OpenForRead(path, /*lock_shared=*/true);
  // Salvage and the writer read the file page by page, each thread through
  // a handle of its own; a file that hands out no other handle is read
  // into memory first.
  std::shared_ptr<RandomAccessFile> source_file = original;
  std::shared_ptr<RandomAccessFile> copy_from = original->Duplicate();
  if (!copy_from) {
    source_file = std::make_shared<MemoryFile>(ReadWhole(*original, path));
    copy_from = original;  // read by nothing else from here on
  }
  // The copy of the damaged original is made while salvage and the
  // writer read the file: it is read from the file opened at the start,
  // not from its name, and flushed.
  OriginalKeeper keeper(env, path, std::move(copy_from));

  report_progress(Stage::kReading, 2, 3);
  // Damage (error-level findings) is salvaged first, and so is a file
  // with index entries to re-encode (another program's key form), since
  // salvage rebuilds the indexes. A file with other warnings only (stale
  // row counts, leaked pages, leftovers) is sound: the writer copies it as
  // it is, which recomputes the counts and maps and leaves out what
  // belongs to nothing, keeping every stored index entry.
  bool salvage = report.errors > 0;
  for (const Finding& f : before.findings)
    salvage |= f.severity == Severity::kWarning && f.kind == FindingKind::kIndexKeyMismatch;
  SalvageResult salvaged;
  if (salvage) {
    SalvageOptions so;
    so.password = options.password;
    // Findings beyond the verifier's limits may hide some on the catalog;
    // salvage still tells a lost table from a dropped one by the catalog's
    // index.
    so.catalog_damaged = CatalogRowsDamaged(before.findings) || before.suppressed_errors > 0;
    // The pages salvage appends go to a scratch file beside the database,
    // so that its memory does not grow with the file.
    so.scratch = env;
    so.scratch_near = path;
    so.cancel = options.cancel;
    salvaged = Salvage(source_file, path, so);
  }
  report.lost = salvaged.lost;
  report.unrelated = salvaged.unrelated;
  report.recovered_tables = salvaged.recovered_tables;
  report.recovery_tables = salvaged.recovery_tables;

  // Compaction's writer copies the salvaged image into a new file; the
  // image is served under a name of its own, never created on disk.
  const std::string source = path + ".salvaged";
  pinned.Pin(source, salvage ? salvaged.image : source_file);
  std::string fresh = FreeName(env, path, "repairing");
  CompactOptions co;
  co.env = env;
  co.password = options.password;
  co.cancel = options.cancel;
  // The compactor's stages; its read-back is the first half of verifying,
  // the end of its check of the result (the verifier's pass) the second.
  report_progress(Stage::kReading, 3, 3);
  if (options.progress)
    co.progress = [&](const Progress& p) {
      if (p.stage == Stage::kReading) return;
      Progress q = p;
      if (q.stage == Stage::kVerifying) q.total *= 2;
      options.progress(q);
    };
  // The salvaged image is consistent where the writer reads it (catalog,
  // definitions, table maps, rows, long values, index trees) but not in
  // what the writer recomputes (free-page map, index and long-value maps),
  // so the full verifier is not asked about it; the result is verified.
  ReadCheckOptions read_check;
  read_check.password = options.password;
  co.check_source = [&](Database& db) { CheckFullyReadable(db, read_check); };
  // The result is verified once, by the compactor's own check of what it
  // wrote (beside its read-back comparison), with the full verifier; its
  // report is the repair's. Error-level findings fail the repair; a
  // warning left (the tests hold the writer to leaving none that repair
  // fixes) does not.
  VerifyReport after;
  co.check_result = [&](Database& db) {
    std::unique_ptr<RandomAccessFile> file = db.pages().DuplicateFile();
    after = file ? VerifyOpenFile(std::move(file), db.path(), vo) : VerifyDatabase(env, db.path(), vo);
    if (!after.clean())
      throw Error(ErrorCode::kVerifyFailed,
                  "The repaired copy of '" + path + "' is not sound; nothing was changed. (" + Summary(after) + ")");
  };
  for (int attempt = 0;; ++attempt) {
    try {
      CompactDatabase(source, fresh, co);
      break;
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kAlreadyExists || attempt > 8) {
        if (e.code() == ErrorCode::kNeedsRepair)
          throw Error(ErrorCode::kNeedsRepair, std::string("The database '") + path +
                                                   "' could not be repaired; nothing was changed. (" + e.what() + ")");
        throw;
      }
      fresh = FreeName(env, path, "repairing", attempt + 2);  // raced with another file: next name
    }
  }
  try {
    report_progress(Stage::kVerifying, 1, 1);
    report_progress(Stage::kReplacing, 0, 1);
    if (options.cancel) options.cancel->Check();
    report.tables = static_cast<uint32_t>(after.space.tables.size());
    report.rows = 0;
    for (const TableSpace& t : after.space.tables) report.rows += t.live_rows;

    // Keep the damaged original beside it, never over an existing file.
    report.damaged_copy = keeper.Keep();
    env->CopyPermissions(path, fresh);
    env->RenameFile(fresh, path);
  } catch (...) {
    // The original is still in place: nothing of this attempt stays.
    RemoveQuietly(env, fresh);
    keeper.Discard();
    report.damaged_copy.clear();
    throw;
  }
  keeper.Release();
  env->SyncDir(DirOf(path));
  report_progress(Stage::kReplacing, 1, 1);
  report.repaired = true;
  return report;
}

}  // namespace jet
