/*
 * Turns findings into text: fixed names for severities and kinds, the general cost of a repair by
 * kind, and a one-line rendering that joins the names with the location. The three lookups are
 * switches that return string literals, so a caller may keep the pointer and must not free it.
 * FormatFinding calls two of them and leaves the repair outlook out of its line.
 */
#include "jet/verify/finding.h"

namespace jet {

// With no default label, a compiler that warns about unhandled enumerators points here when a
// severity is added.
const char* SeverityName(Severity s) {
  switch (s) {
    case Severity::kInfo:
      return "info";
    case Severity::kWarning:
      return "warning";
    case Severity::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer;
  // FormatFinding builds a std::string from the result, so it must not be null.
  return "error";
}

const char* FindingKindName(FindingKind k) {
  switch (k) {
    case FindingKind::kFileSize:
      return "file-size";
    case FindingKind::kHeaderField:
      return "header-field";
    case FindingKind::kPageOutOfRange:
      return "page-out-of-range";
    case FindingKind::kPageType:
      return "page-type";
    case FindingKind::kPageClaimedTwice:
      return "page-claimed-twice";
    case FindingKind::kPageLeaked:
      return "page-leaked";
    case FindingKind::kUsageMap:
      // The name is not derived from the enumerator: this one gains "-mismatch", so renaming
      // either side leaves the other as it is.
      return "usage-map-mismatch";
    case FindingKind::kUsageMapFormat:
      return "usage-map-format";
    case FindingKind::kRowOffset:
      return "row-offset";
    case FindingKind::kRowsOverlap:
      return "rows-overlap";
    case FindingKind::kPageFreeSpace:
      return "page-free-space";
    case FindingKind::kRowStructure:
      return "row-structure";
    case FindingKind::kMovedRow:
      return "moved-row";
    case FindingKind::kLongValue:
      return "long-value";
    case FindingKind::kIndexStructure:
      return "index-structure";
    case FindingKind::kIndexOrder:
      return "index-order";
    case FindingKind::kIndexEntryDangling:
      return "index-entry-dangling";
    case FindingKind::kIndexEntryMissing:
      return "index-entry-missing";
    case FindingKind::kIndexUnique:
      return "index-unique";
    case FindingKind::kIndexMapPage:
      return "index-map-page";
    case FindingKind::kIndexKeyMismatch:
      return "index-key-mismatch";
    case FindingKind::kRowCount:
      return "row-count";
    case FindingKind::kTableDefinition:
      return "table-definition";
    case FindingKind::kCatalog:
      return "catalog";
    case FindingKind::kOrphanTable:
      return "orphan-table";
  }
  return "unknown";
}

const char* RepairLossOf(FindingKind k) {
  switch (k) {
    case FindingKind::kRowOffset:
      return "this row, and a neighbour whose bounds it sets when that cannot be read";
    case FindingKind::kRowsOverlap:
      return "the rows that share bytes";
    case FindingKind::kRowStructure:
      return "this row";
    case FindingKind::kMovedRow:
      return "the moved row, when its data cannot be found";
    case FindingKind::kLongValue:
      return "this memo/OLE value (it becomes empty)";
    case FindingKind::kPageOutOfRange:
    case FindingKind::kFileSize:
      return "whatever was stored on the missing pages";
    case FindingKind::kTableDefinition:
      return "the table, when the definition cannot be decoded (its data pages are named)";
    case FindingKind::kCatalog:
      return "the catalog entries that cannot be read (a table whose definition survives is kept under a new name)";
    case FindingKind::kPageType:
      return "the contents of the page, when it is not what its owner expects";
    case FindingKind::kOrphanTable:
      return "the orphaned table's rows, unless repair gives it back its catalog row";
    // The default also silences the compiler about a new kind: one whose repair costs data needs
    // its own case, or it reads as losing nothing.
    default:
      return "";  // indexes, maps, counts, leaks: rebuilt or recomputed
  }
}

// Parts that do not apply are dropped: a kRowCount warning on Orders with neither page nor row
// gives "warning row-count table 'Orders': " and the message.
std::string FormatFinding(const Finding& f) {
  std::string s = SeverityName(f.severity);
  s += ' ';
  s += FindingKindName(f.kind);
  if (!f.table.empty()) s += " table '" + f.table + "'";
  // Compared with the marker, not with zero, as page 0 and row 0 are real places and get printed.
  if (f.page != kNoPage) s += " page " + std::to_string(f.page);
  if (f.row != kNoRow) s += " row " + std::to_string(f.row);
  s += ": " + f.message;
  return s;
}

}  // namespace jet
