// The verifier: walks every structure of a database and reports what is
// wrong, where, as findings; it also accounts for the space.
//
// What it checks (each check names its FindingKind):
//  * page 0: format, page size, fields in range; the file a whole number of
//    pages (file-size, header-field);
//  * ownership: every page is claimed by the structures that reach it (tdef
//    chains, table data maps, index trees, long-value column maps, map
//    hosts); a page claimed twice is an error, a page in use that nobody
//    owns is a leak (warning: reclaimable space, not damage);
//  * usage maps against what the pages are: the global map must not call a
//    page free that a live structure uses; a table's map lists data pages of
//    that table only; an index's map lists its tree's pages;
//  * data pages: slot table, row bounds, overlaps, free-space count; every
//    live row decodes against its table definition; moved-row pointers land
//    on moved-to copies of the same table; long values are followed to
//    their end (chains that break, loop or overrun are errors, and so are
//    rows that hold more than the value or whose offset entries carry
//    flags);
//  * indexes: page structure, strictly increasing entries within and
//    across pages, intermediate entries equal to their child's last entry,
//    leaf chain links, every entry naming a live row, every live row present
//    (ignore-nulls indexes skip rows whose key columns are all null), every
//    entry's key equal to the key encoded from its row's values (an index
//    whose sort order the encoder does not know is skipped, as info);
//  * table row counts against the rows found (warning: Access itself
//    leaves them stale), the catalog's table rows against their tdefs
//    (a definition's stored length, a foreign key's related table, a
//    table id on a row of another type).
//
// Bounded work on any input: every page is visited a bounded number of
// times, every chain is cut at the first page it revisits, and nothing is
// allocated in proportion to a stored length that the file cannot hold.
// Memory is proportional to the number of pages and rows, never to the
// file's bytes (pages are read through the reader's bounded cache); the
// keys of the rows, the larger part, are held within a budget (spilled
// beyond it), leaving a few bytes per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jet/base/env.h"
#include "jet/verify/finding.h"
#include "jet/verify/space.h"

namespace jet {

struct VerifyOptions {
  // The database password, when the database has one. A database with a
  // password is not opened without it ("Not a valid password.").
  std::string password;
  // Findings beyond this number are counted, not kept.
  size_t max_findings = 2000;
  // Findings of one kind on one table beyond this number are counted, not
  // kept (one broken index can name every row of its table).
  size_t max_findings_per_kind = 50;
  // Threads that check tables side by side (VerifyDatabase only; each
  // reads through a file handle of its own). 0 = up to 8, one per core.
  // The report does not depend on it.
  unsigned threads = 0;
  // With more than one thread: a table with at least this many data pages
  // is checked in parts (its rows in runs of pages, its indexes each on
  // its own) on further threads, up to 8 per table. The report does not
  // depend on it; 0 never splits a table. The pages nobody owns are read
  // on several threads in runs of at least this many as well.
  uint32_t split_pages = 512;
  // VerifyDatabase: take a shared advisory lock on the file, so that a
  // database another process holds exclusively (writing) is refused with
  // kInUse instead of being verified mid-write.
  bool lock_shared = false;
  // Memory for what the checks keep per row of the tables checked at once
  // (above all the keys the rows encode to, which the index walks compare
  // with the entries), shared by those tables. A table whose rows would
  // take more than its share keeps its rows' index entries in sorted runs
  // in scratch files instead (jet/base/spill_file.h); the report does not
  // depend on it. 0: kDefaultMemoryBudget.
  size_t memory_budget = 0;
  static constexpr size_t kDefaultMemoryBudget = size_t{32} << 20;
  // Where those scratch files go: made through `scratch_env` (null: the
  // Env of VerifyDatabase, else Env::Default()) in the folder of
  // `scratch_near` (empty: the file checked); when none can be made there
  // (a read-only folder), in the system's temporary folder. When neither
  // takes one, the check raises what the Env raised (kWriteFailed,
  // kDiskFull), and so does a disk that fills while they are written.
  Env* scratch_env = nullptr;
  std::string scratch_near;
};

struct VerifyReport {
  std::string path;
  std::string format;  // "Jet 3" or "Jet 4"
  std::vector<Finding> findings;
  size_t suppressed_findings = 0;  // counted beyond the limits
  size_t suppressed_errors = 0;    // of those, error-level
  SpaceReport space;

  size_t Count(Severity s) const;
  size_t errors() const { return Count(Severity::kError) + suppressed_errors; }
  bool clean() const { return errors() == 0; }
};

// Verifies the database at `path`. Raises jet::Error only when the file
// cannot be read at all: it does not exist (kFileNotFound), an I/O error
// (kReadFailed), it is not a Jet 3/4 database (kUnrecognizedFormat), the
// password is missing or wrong (kInvalidPassword), it is encoded
// (kEncoded), or, with lock_shared, another process holds it (kInUse).
// Everything else that is wrong becomes a finding.
VerifyReport VerifyDatabase(Env* env, const std::string& path, const VerifyOptions& options = {});

// The same over a file already open, read by every thread through
// handles duplicated from it (RandomAccessFile::Duplicate); a file that
// cannot hand them out is read by the calling thread alone.
VerifyReport VerifyOpenFile(std::shared_ptr<RandomAccessFile> file, const std::string& path,
                            const VerifyOptions& options = {});

// The same over an already opened file (tests, fuzzing: a MemoryFile),
// on the calling thread only. `path` names the file in messages.
VerifyReport VerifyFile(std::unique_ptr<RandomAccessFile> file, const std::string& path,
                        const VerifyOptions& options = {});

}  // namespace jet
