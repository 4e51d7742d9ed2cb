// Compaction: writing a new, dense copy of a database.
//
// CompactDatabase(source, destination) reads the source read-only and
// writes a brand-new file at destination in the same format, with the
// source's page 0 unchanged (code page, sort order, key, password area,
// every unknown byte). The new file holds every table of the catalog -
// system tables included - with its definition unchanged except for page
// numbers and counts, every live row with its bytes unchanged except for
// long-value pointers and table ids, every long value, and every real
// index rebuilt densely from its entries. Layout (see jet/write/compact.md):
//
//   page 0        the source's header page
//   page 1        the free-page map (row 0) and the second map (row 1)
//   2 .. 1+T      the first definition page of every table, in the order
//                 of their old ids (so MSysObjects stays on page 2); a
//                 table's id is its definition page, so ids are remapped;
//                 a page number that an id column holds without naming
//                 an object is passed over (left free), so that the value
//                 keeps naming nothing
//   then          continuation pages of long definitions
//   per table     its data pages (rows in primary-key order when it has
//                 one, else in stored order), its LVAL pages, its index
//                 pages (each tree root first, leaves last)
//   then          bitmap pages of reference usage maps, and the pages
//                 holding the usage-map rows
//
// Safety: the source is opened read-only with a shared lock and is never
// written; a source locked by another process, or with a live ".ldb"
// beside it, is refused (kInUse). The destination is created exclusively
// (kAlreadyExists when anything is in the way, left untouched). Before
// returning, the destination is flushed, read back and compared with the
// source (definitions, rows, long values, index entries); on any failure
// the destination is removed and a jet::Error says what failed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "jet/base/cancel.h"
#include "jet/base/env.h"
#include "jet/base/progress.h"

namespace jet {

class Database;

// Progress of a compaction (jet/base/progress.h): reading (the catalog and the
// definitions), copying (rows of each table, in units of rows), writing
// (the definitions and maps), verifying (pieces of the read-back
// comparison).
using CompactProgress = Progress;

// A check of the source before it is copied: raises jet::Error
// (kNeedsRepair) when the database has error-level damage. The engine's
// verifier is plugged in here.
using SourceCheckFn = std::function<void(Database& source)>;

// The format of the new file: the source's own, or Jet 4 (a Jet 3 source
// is then converted, jet/write/convert.h; a Jet 4 source is compacted as usual).
enum class TargetFormat : uint8_t { kSource, kJet4 };

struct CompactOptions {
  Env* env = nullptr;  // nullptr: Env::Default()
  TargetFormat target = TargetFormat::kSource;
  std::optional<std::string> password;  // the source's database password
  ProgressFn progress;
  // The check of the source before anything is written; unset: the
  // verifier, refusing error-level findings (kNeedsRepair).
  SourceCheckFn check_source;
  // The check of the written file after the logical comparison; unset:
  // the verifier. Raises jet::Error when the new file is not sound.
  SourceCheckFn check_result;
  // Raised by another thread to stop the compaction (jet/base/cancel.h); the
  // destination is then removed. May be null.
  const CancelFlag* cancel = nullptr;
  // Memory for the index entries of the tables being copied (shared by
  // the indexes collected at once) and for the row places the read-back
  // keeps; what does not fit goes to scratch files beside the destination,
  // gone when the compaction ends. 0: kDefaultMemoryBudget.
  size_t memory_budget = 0;
  static constexpr size_t kDefaultMemoryBudget = size_t{32} << 20;
};

struct CompactResult {
  uint32_t source_pages = 0;
  uint32_t result_pages = 0;
  uint64_t rows = 0;
  uint64_t long_values = 0;
  uint64_t index_entries = 0;
};

// Raises jet::Error: kFileNotFound, kUnrecognizedFormat, kInvalidPassword,
// kEncoded, kInUse, kAlreadyExists, kDiskFull, kWriteFailed, kReadFailed,
// kNeedsRepair (the source is damaged), kVerifyFailed (the written copy
// does not match), kCancelled, kInternal.
CompactResult CompactDatabase(const std::string& source, const std::string& destination,
                              const CompactOptions& options = {});

// Raises kInUse when another process holds the database's ".ldb" lock
// file locked (a lock file left behind is no obstacle).
void RefuseSourceInUse(Env* env, const std::string& source);

// The lock file Access keeps beside a database: the name with its
// extension replaced by ".ldb" ("shop.mdb" -> "shop.ldb"), or by ".laccdb"
// for an ACE database ("shop.accdb" -> "shop.laccdb").
std::string LockFileName(const std::string& path);

}  // namespace jet
