// Salvage: reading a damaged database leniently and turning what can still
// be read into a sound image that the compactor can copy.
//
// Salvage reads the file and never writes it: the image it makes holds
// the pages it changes and the pages it appends, and reads every other
// page from the file. It keeps every table definition, row and long value that can
// still be read, and makes the copy consistent where the damage was:
//
//  * a table whose definition cannot be decoded is lost: its catalog row is
//    deleted and the loss names its definition and data pages; one that
//    decodes but stores a wrong length gets the length of what it holds;
//  * a catalog row of another type whose id names a table definition no
//    table row names is a table's row again (a linked ODBC table's row,
//    type 4, names the definition the link keeps, and stays as it is);
//  * a row that cannot be read (slot out of bounds, overlapping another,
//    not fitting its definition, a moved-row pointer that leads nowhere) is
//    deleted from its page;
//  * a memo/OLE value whose chain is broken becomes NULL in its row;
//  * every table's owned-pages map is rewritten to the data pages that
//    really hold its rows (pages of another table, pages that are no data
//    page any more and pages past the end of the file are left out);
//  * every real index is rebuilt from the salvaged rows with the key
//    encoder (index pages are never trusted) and its root re-pointed;
//  * a foreign-key reference to a lost table is cleared;
//  * a row whose moved-to copy survives while the pointer to it was lost
//    (with its page or its slot) comes back from the copy;
//  * a table whose definition and data survive but whose catalog row was
//    lost (the catalog itself lost rows) gets a new catalog row, named
//    "Recovered<page>", and is reported; a definition that no catalog row
//    names in a sound catalog is a dropped table's leftover and stays out.
//
// New pages (map hosts, bitmap pages, rebuilt index trees) are appended to
// the image. Row counts, free-space maps and the free-page map are left to
// the compactor, which recomputes them anyway.
//
// Rows that cannot go back into their table - they collide with another
// row under a unique index - are never dropped: they move into a new table
// without indexes named after theirs ("Orders_Recovered") and are listed
// in `recovery_tables`. Rows whose foreign key names no row of the related
// table (often because that row was lost) stay in their table and are
// listed in `unrelated`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/cancel.h"
#include "jet/base/env.h"
#include "jet/format/format.h"
#include "jet/verify/finding.h"

namespace jet {

struct SalvageOptions {
  std::optional<std::string> password;
  // The verifier found catalog rows damaged (or salvage loses some). Only
  // then is a table definition that no catalog row names taken for a
  // table whose row was lost, and recovered; otherwise it is what a
  // dropped table left behind (leaked pages), which the writer drops as
  // compaction does.
  bool catalog_damaged = false;
  // Threads that read rows and sort index entries; 0: one per core (at
  // most 8). The image and the findings are the same whatever the number.
  unsigned threads = 0;
  // Rows read as one batch (one batch is read while the next is met);
  // 0: 8192. The image and the findings are the same whatever the number.
  size_t row_batch = 0;
  // Where the pages salvage appends to its image (the rebuilt index trees
  // and maps) are kept: a scratch file of `scratch` beside `scratch_near`
  // (the database's directory), gone with the image; without one, in
  // memory.
  Env* scratch = nullptr;
  std::string scratch_near;
  // Memory for the index entries of the kept rows; beyond it they go to
  // a scratch file of `scratch` too (without one, they stay in memory).
  // 0: kDefaultMemoryBudget. The image and the findings are the same
  // whatever the budget.
  size_t memory_budget = 0;
  static constexpr size_t kDefaultMemoryBudget = size_t{32} << 20;
  // Looked at between batches of rows and between indexes; a stop raises
  // kCancelled (nothing of the image is left: its scratch file goes with
  // it).
  const CancelFlag* cancel = nullptr;
};

// A table made for the rows that could not go back into `table`.
struct RecoveryTable {
  std::string table;                 // where the rows were
  std::string name;                  // the new table
  std::vector<std::string> reasons;  // one per row: where it was and why it moved
};

struct SalvageResult {
  // The sound image (whole pages), read through the salvaged file.
  std::shared_ptr<RandomAccessFile> image;
  std::vector<Finding> lost;   // data that could not be kept, one entry per loss
  std::vector<Finding> fixed;  // structures rebuilt or corrected without loss
  std::vector<RecoveryTable> recovery_tables;
  // Rows kept although their foreign key names no row of the related
  // table (warnings, one per row: where it is and which relationship).
  std::vector<Finding> unrelated;
  // Tables whose catalog row was lost, recovered from their definition
  // under a new name: (definition page in the damaged file, new name).
  std::vector<std::pair<uint32_t, std::string>> recovered_tables;
  uint32_t tables = 0;  // tables kept
  uint64_t rows = 0;    // rows kept
};

// Salvages `file` (read, never written; it must hand out Duplicate()s, and
// the result's image reads it for as long as the image lives). `path`
// names the file in messages. Rows are read and index keys encoded on the
// cores there are; the result is the same whatever their number. Raises jet::Error
// when nothing can be salvaged: kCorrupt (no readable header, no readable
// catalog), kUnrecognizedFormat, kInvalidPassword, kEncoded; kReadFailed
// when the file cannot be read.
SalvageResult Salvage(std::shared_ptr<RandomAccessFile> file, const std::string& path,
                      const SalvageOptions& options = {});
// Salvages the whole file as read into `bytes`, which the image reads in
// place: `bytes` must outlive it.
SalvageResult Salvage(const Bytes& bytes, const std::string& path, const SalvageOptions& options = {});

}  // namespace jet
