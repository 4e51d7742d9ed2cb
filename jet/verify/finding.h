// What the verifier reports: one Finding per thing that is wrong (or worth
// knowing) in a database, with where it is and what repair could do about it.
//
// A finding is data, not an exception: damage is expected input. Each one
// carries a stable machine-readable kind (FindingKindName, used by
// `mdbcare check --json` and by tests), a severity, the table, page and row
// where it applies, and a message for people that says what is wrong and
// where. The repair outlook (`repairable`, `repair_loses`) tells the user,
// before any repair, whether a repair can fix the finding and what data it
// would give up to do so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jet {

enum class Severity {
  kInfo,     // a fact worth knowing; nothing is wrong
  kWarning,  // harmless oddity or reclaimable space; the data is intact
  kError,    // damage: a reader or a writer cannot trust this structure
};

// Stable names: "info", "warning", "error".
const char* SeverityName(Severity s);

enum class FindingKind {
  kFileSize,            // the file is not a whole number of pages, or is too short
  kHeaderField,         // a page-0 field holds a value out of its range
  kPageOutOfRange,      // a stored page number lies past the end of the file
  kPageType,            // a page reached as one structure is another kind of page
  kPageClaimedTwice,    // two structures both claim one page
  kPageLeaked,          // a page in use that no structure owns (reclaimable)
  kUsageMap,            // a usage-map bit disagrees with what the page is
  kUsageMapFormat,      // a usage-map row cannot be decoded
  kRowOffset,           // a row-offset entry points outside the page's row area
  kRowsOverlap,         // two rows of a page share bytes
  kPageFreeSpace,       // a data page's stored free-space count is wrong
  kRowStructure,        // a row does not fit its table definition
  kMovedRow,            // a moved-row pointer leads nowhere valid
  kLongValue,           // a memo/OLE value's chain breaks, loops or overruns
  kIndexStructure,      // an index page or tree link cannot be decoded
  kIndexOrder,          // index entries are not in strictly increasing order
  kIndexEntryDangling,  // an index entry names no live row of its table
  kIndexEntryMissing,   // a live row has no entry in an index
  kIndexUnique,         // two rows share the key of a unique index
  kIndexMapPage,        // an index's usage map lists a page outside its tree
  kIndexKeyMismatch,    // an index entry's key is not the encoding of its row's values
  kRowCount,            // the table definition's row count is not the rows found
  kTableDefinition,     // a table definition cannot be decoded or is inconsistent
  kCatalog,             // a catalog (MSysObjects) row is inconsistent
  kOrphanTable,         // a well-formed table definition no catalog row names
};

// Stable kebab-case names, e.g. "page-claimed-twice".
const char* FindingKindName(FindingKind k);

// "No page" / "no row" markers for the location fields.
inline constexpr uint32_t kNoPage = UINT32_MAX;
inline constexpr int kNoRow = -1;

struct Finding {
  Severity severity = Severity::kError;
  FindingKind kind = FindingKind::kCatalog;
  std::string table;  // table name; empty when the finding is not about one table
  uint32_t page = kNoPage;
  int row = kNoRow;          // row slot on `page`
  std::string message;       // what is wrong and where, one sentence
  bool repairable = true;    // repair can bring this structure back to a sound state
  std::string repair_loses;  // what repair gives up doing so; empty = nothing
};

// What a repair gives up, in general, to fix a finding of this kind; ""
// when it rebuilds or recomputes the structure without losing data
// (indexes, usage maps, counts, leaked space). The verifier puts it in
// Finding::repair_loses and refines it where it knows more.
const char* RepairLossOf(FindingKind k);

// One-line rendering for people: "error page-type table 'Orders' page 57
// row 3: ...". Used by `mdbcare check` and in test failure messages.
std::string FormatFinding(const Finding& f);

}  // namespace jet
