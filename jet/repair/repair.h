// Repair: bringing a damaged database back to a sound state in place.
//
// RepairDatabase(path) runs the verifier first. A database with nothing to
// repair (no finding that repair fixes) is left byte for byte as it was.
// Otherwise:
//
//  1. the file is read (under a shared lock); when it has error-level
//     damage it is salvaged (jet/repair/salvage.h): what can be read is
//     kept, what is damaged is dropped or emptied with an entry in the
//     report, rows that cannot go back move to recovery tables, indexes are
//     rebuilt from the rows. A file with warnings only is copied as it is;
//  2. compaction's writer copies the salvaged image (or the sound file)
//     into a new file beside the original, created exclusively
//     ("shop.repairing.mdb", or
//     "shop.repairing-2.mdb", ... when that name is taken); the writer
//     reads it back and compares it with what it copied, and the verifier
//     must find it clean; it is flushed to disk;
//  3. the original is kept beside it as "shop.damaged.mdb" (or
//     "shop.damaged-2.mdb", ...; an existing file is never overwritten),
//     copied from the file opened at the start while steps 1 and 2 run,
//     and flushed;
//  4. the new file takes the original's permission bits (so does the kept
//     copy) and replaces the original in one atomic rename, and the
//     directory is flushed.
//
// At every moment the original name holds either the untouched original or
// the complete, verified repair. On any failure before step 4 the new file
// is removed and the original is unchanged. When nothing can be salvaged
// (no readable header or catalog) the call fails and changes nothing.
// Design and limits: jet/repair/repair.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/env.h"
#include "jet/repair/salvage.h"
#include "jet/verify/finding.h"
#include "jet/write/compact.h"

namespace jet {

struct RepairOptions {
  Env* env = nullptr;                   // nullptr: Env::Default()
  std::optional<std::string> password;  // the database password, if any
  ProgressFn progress;
  // Raised by another thread to stop the repair before the repaired file
  // takes the database's place (jet/base/cancel.h). May be null.
  const CancelFlag* cancel = nullptr;
};

// What a repair found, kept and lost: data only; the front ends render it
// for people and as JSON.
struct RepairReport {
  std::string path;
  bool repaired = false;        // false: nothing to repair, the file is untouched
  std::string damaged_copy;     // where the damaged original was kept; empty if not
  std::vector<Finding> damage;  // what the verifier found before the repair
  size_t errors = 0;            // of them, error-level (with those beyond the verifier's limits)
  size_t warnings = 0;          // of them, warnings
  std::vector<Finding> lost;    // data that could not be kept (tables, rows, values, names)
  // Tables recovered without their catalog row: (definition page in the
  // damaged file, the name they now have).
  std::vector<std::pair<uint32_t, std::string>> recovered_tables;
  // Rows that could not go back into their tables (a unique key repeated,
  // a foreign key that names no row), kept in new tables.
  std::vector<RecoveryTable> recovery_tables;
  // Rows kept in their tables although their foreign key names no row of
  // the related table (one warning per row).
  std::vector<Finding> unrelated;
  // Files an earlier, interrupted repair left beside the database
  // ("shop.repairing.mdb"); never touched, only named.
  std::vector<std::string> leftovers;
  uint32_t tables = 0;  // tables in the repaired database
  uint64_t rows = 0;    // rows in the repaired database
};

// Raises jet::Error: kFileNotFound, kUnrecognizedFormat, kInvalidPassword,
// kEncoded, kInUse, kCorrupt (nothing can be salvaged), kNeedsRepair (the
// damage is of a kind this repair cannot mend, such as a system-table row
// that cannot go back; nothing is changed),
// kAlreadyExists, kDiskFull, kWriteFailed, kReadFailed, kVerifyFailed,
// kCancelled, kInternal. Whatever it raises, the original file is unchanged.
RepairReport RepairDatabase(const std::string& path, const RepairOptions& options = {});

// Whether the verifier's findings call for a repair: any error (damage;
// one that repair cannot fix makes it fail with the reason), and any
// warning that repair fixes (stale row counts, leaked pages and other
// leftovers, which the writer recomputes or leaves out). A file with none
// of them is left byte for byte as it is.
bool RepairNeeded(const std::vector<Finding>& findings, size_t suppressed_errors);

}  // namespace jet
