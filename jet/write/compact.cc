// CompactDatabase: opening the files, running the compactor beside the
// check of the source, the flush beside the read-back, and keeping the
// result only when all of them succeed.
#include "jet/write/compact.h"

#include <algorithm>
#include <memory>
#include <string>

#include "jet/base/error.h"
#include "jet/base/runner.h"
#include "jet/read/database.h"
#include "jet/verify/read_check.h"
#include "jet/write/compactor.h"
#include "jet/write/convert.h"
#include "jet/write/output.h"

namespace jet {

std::string LockFileName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".ldb";
  // Access 2007 and later lock an .accdb with a ".laccdb" file.
  const char* lock = path.compare(dot, std::string::npos, ".accdb") == 0 ? ".laccdb" : ".ldb";
  return path.substr(0, dot) + lock;
}

namespace {

using compaction::Compactor;
using compaction::Output;

// The page caches take their share of the memory budget: a sixteenth for
// the copy's (512 pages of 4 KiB at the default budget), a sixty-fourth
// for each handle of the other threads (128 pages), within bounds that
// keep the read-ahead of pages asked for in file order.
size_t CachePages(const CompactOptions& o, size_t share, size_t least, size_t most) {
  const size_t budget = o.memory_budget ? o.memory_budget : CompactOptions::kDefaultMemoryBudget;
  return std::clamp<size_t>(budget / share / FormatFor(JetVersion::kJet4).page_size, least, most);
}
size_t CopyCachePages(const CompactOptions& o) { return CachePages(o, 16, 256, 2048); }
size_t WorkerCachePages(const CompactOptions& o) { return CachePages(o, 64, 64, 256); }

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void RefuseSourceInUse(Env* env, const std::string& source) {
  const std::string ldb = LockFileName(source);
  if (!env->Exists(ldb)) return;
  // A lock file left behind proves nothing; one that another process
  // holds locked means the database is open there.
  try {
    env->OpenForRead(ldb, /*lock_shared=*/true);
  } catch (const Error& e) {
    if (e.code() == ErrorCode::kInUse || e.code() == ErrorCode::kReadFailed)
      throw Error(ErrorCode::kInUse, "The database '" + source + "' is in use by another process.");
  }
}

CompactResult CompactDatabase(const std::string& source, const std::string& destination,
                              const CompactOptions& options) {
  // Every handle on the source (and, for the read-back, on the result) is
  // a duplicate of the one opened first: all threads read the same file,
  // whatever its name comes to name meanwhile.
  PinnedFileEnv pinned(options.env ? options.env : Env::Default());
  Env* env = &pinned;
  if (options.target == TargetFormat::kJet4 && IsJet3Database(env, source, options))
    return ConvertToJet4(source, destination, options);
  RefuseSourceInUse(env, source);
  OpenOptions open;
  open.password = options.password;
  open.lock_shared = true;
  // Rows are read in primary-key order, which may jump between data
  // pages: the cache takes its share of the budget (a fixed bound, whatever
  // the file's size). The rows are scanned on another handle, so this
  // cache holds only what the copy itself reads.
  OpenOptions copy_open = open;
  copy_open.cache_pages = CopyCachePages(options);
  pinned.Pin(source, /*lock_shared=*/true);
  std::unique_ptr<Database> db = Database::Open(env, source, copy_open);
  // The check of the source runs beside the copy, whose index entries
  // take a quarter of the budget and its row places an eighth
  // (Compactor::EntryPool); the check of the result runs beside the
  // read-back, whose row places take their share of the other half.
  const size_t budget = options.memory_budget ? options.memory_budget : CompactOptions::kDefaultMemoryBudget;
  auto verify_with = [&](size_t share) {
    return SourceCheckFn([&, share](Database& d) { RequireVerified(env, d, options.password, share); });
  };
  const SourceCheckFn check_source = options.check_source ? options.check_source : verify_with(budget / 2);
  const SourceCheckFn check_result = options.check_result ? options.check_result : verify_with(budget / 2);
  if (env->Exists(destination)) throw Error(ErrorCode::kAlreadyExists, "Database already exists.");

  Output out(env, destination, db->format());
  out.SetCancel(options.cancel);
  // The check of the source runs beside the copy, on a database object of
  // its own (objects are not shared between threads); the copy is kept
  // only if the check finds no damage.
  auto source_checked = Launch([&] {
    std::unique_ptr<Database> own = Database::Open(env, source, open);
    check_source(*own);
  });
  // Handles for the work of other threads keep small caches: their reads
  // are mostly sequential.
  OpenOptions worker_open = open;
  worker_open.cache_pages = WorkerCachePages(options);
  Compactor compactor(*db, out, options, [&] { return Database::Open(env, source, worker_open); });
  compactor.SetScratch(env, destination);
  CompactResult result;
  try {
    result = compactor.Run();
    out.Flush();  // every page is in the file before it is read back
  } catch (...) {
    source_checked.get();  // damage in the source explains a failure best
    throw;
  }
  // Every page is written: the flush to disk runs beside the read-back.
  // The read-back sees the file's bytes as they are written, whether or
  // not they have reached the disk yet, so it checks the same content;
  // success still waits for the flush, and a failed flush is the error
  // reported (a read-back of an unflushed file proves nothing).
  auto flushed = Launch([&] { out.Finish(); });
  try {
    source_checked.get();
  } catch (...) {
    flushed.wait();
    throw;
  }
  try {
    OpenOptions back;
    back.password = options.password;
    pinned.Pin(destination, /*lock_shared=*/false);
    auto result_checked = Launch([&] {
      std::unique_ptr<Database> own = Database::Open(env, destination, back);
      check_result(*own);
    });
    OpenOptions worker_back = back;
    worker_back.cache_pages = WorkerCachePages(options);
    try {
      std::unique_ptr<Database> dst = Database::Open(env, destination, back);
      compactor.VerifyResult(*dst, [&] { return Database::Open(env, destination, worker_back); });
      result_checked.get();
    } catch (...) {
      if (result_checked.valid()) result_checked.wait();
      flushed.get();  // a failed flush comes first
      throw;
    }
    flushed.get();
  } catch (const Error& e) {
    // A written file that cannot be decoded is a failed copy, whatever
    // the reader calls it; I/O errors keep their own code.
    if (e.code() == ErrorCode::kCorrupt || e.code() == ErrorCode::kNeedsRepair ||
        e.code() == ErrorCode::kUnrecognizedFormat || e.code() == ErrorCode::kInvalidPassword)
      throw Error(ErrorCode::kVerifyFailed, std::string("The compacted database could not be read back: ") + e.what());
    throw;
  }
  env->SyncDir(DirName(destination));
  out.Keep();
  return result;
}

}  // namespace jet
