// Repair: bringing a damaged database back to a sound state in place.
//
// RepairDatabase(path) runs the verifier first. A database with nothing to
// repair (no error-level finding) is left byte for byte as it was. Otherwise:
//
//  1. the file is read (under a shared lock) and salvaged in memory
//     (jet/salvage.h): what can be read is kept, what is damaged is dropped
//     or emptied with an entry in the report, rows that cannot go back move
//     to recovery tables, indexes are rebuilt from the rows;
//  2. compaction's writer copies the salvaged image into a new file beside
//     the original, created exclusively ("shop.repairing.mdb", or
//     "shop.repairing-2.mdb", ... when that name is taken); the writer
//     reads it back and compares it with what it copied, and the verifier
//     must find it clean; it is flushed to disk;
//  3. the damaged original is kept beside it as "shop.damaged.mdb" (or
//     "shop.damaged-2.mdb", ...; an existing file is never overwritten),
//     written and flushed from the bytes that were salvaged;
//  4. the new file takes the original's permission bits (so does the kept
//     copy) and replaces the original in one atomic rename, and the
//     directory is flushed.
//
// At every moment the original name holds either the untouched original or
// the complete, verified repair. On any failure before step 4 the new file
// is removed and the original is unchanged. When nothing can be salvaged
// (no readable header or catalog) the call fails and changes nothing.
// Design and limits: jet/repair.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jet/compact.h"
#include "jet/env.h"
#include "jet/finding.h"
#include "jet/salvage.h"

namespace jet {

struct RepairOptions {
  Env* env = nullptr;                   // nullptr: Env::Default()
  std::optional<std::string> password;  // the database password, if any
  ProgressFn progress;
  // Raised by another thread to stop the repair before the repaired file
  // takes the database's place (jet/cancel.h). May be null.
  const CancelFlag* cancel = nullptr;
};

struct RepairReport {
  std::string path;
  bool repaired = false;        // false: nothing to repair, the file is untouched
  std::string damaged_copy;     // where the damaged original was kept; empty if not
  std::vector<Finding> damage;  // what the verifier found before the repair
  std::vector<Finding> lost;    // data that could not be kept (tables, rows, values, names)
  // Tables recovered without their catalog row: (definition page in the
  // damaged file, the name they now have).
  std::vector<std::pair<uint32_t, std::string>> recovered_tables;
  // Rows that could not go back into their tables (a unique key repeated,
  // a foreign key that names no row), kept in new tables.
  std::vector<RecoveryTable> recovery_tables;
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

// The report for people: one line per loss, the name of the kept original.
std::string FormatRepairReport(const RepairReport& report);
// The report as one JSON object (`mdbcare repair --json`).
std::string RepairReportJson(const RepairReport& report);

// Whether the verifier's findings call for a repair: any error-level
// finding. Warnings (a stale stored row count, which Access itself leaves
// behind; leaked pages) do not: such a file is sound and is left alone. A
// repair that runs for other damage recomputes the counts anyway.
bool RepairNeeded(const std::vector<Finding>& findings, size_t suppressed_errors);

}  // namespace jet
