// Usage maps: which pages belong to a table, an index, a long-value column,
// or (page 1, row 0) which pages of the file are free.
//
// A map is one row of a data page, addressed by a row pointer. Inline maps
// (byte 0 = 0) carry a start page and a bitmap; reference maps (byte 0 = 1)
// list bitmap pages (type 0x05), each covering (page_size - 4) * 8 pages.
// Decoding keeps the raw row and the bitmap pages it names, so that the
// verifier can account for the pages that hold maps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/format.h"

namespace jet {

class PageSource;
struct TableDef;

struct UsageMap {
  enum Kind : uint8_t { kInline = 0, kReference = 1 };
  Kind kind = kInline;
  RowPointer location;                 // where the map row is
  Bytes raw;                           // the map row as stored
  uint32_t start_page = 0;             // inline maps: first page of the window
  uint32_t bitmap_bits = 0;            // positions the map can express
  std::vector<uint32_t> bitmap_pages;  // reference maps: pointer slot values, 0 = none
  // Pages whose bit is set, ascending, below the file's page count. Bits
  // for positions at or past the end of the file are counted in
  // bits_past_end but not listed.
  std::vector<uint32_t> pages;
  uint32_t bits_past_end = 0;
  // Problems found while decoding (a bitmap page that is out of range or
  // of the wrong type); decoding goes on with what can be read.
  std::vector<std::string> problems;
  // Reference maps: the page ranges [first, last) whose bitmap page could
  // not be read (past the end of the file, or not a bitmap page). Whether
  // the map lists a page in them is unknown.
  std::vector<std::pair<uint32_t, uint32_t>> unread;

  bool Contains(uint32_t page) const;
  bool Unread(uint32_t page) const;
};

// Decodes the map stored in `row` (its location is recorded for
// messages). Reference maps read their bitmap pages from `pages`. Raises
// kCorrupt when the row is too short or of an unknown kind.
UsageMap DecodeUsageMap(PageSource& pages, ByteSpan row, RowPointer location);

// Reads the map row at `where` and decodes it. Raises kCorrupt when the
// pointer names no live row.
UsageMap ReadUsageMap(PageSource& pages, RowPointer where);

// A data page whose header names a table but that the table's owned-pages
// map does not list, and the rows on it that a row count would count.
struct UnlistedPage {
  uint32_t page = 0;
  uint32_t rows = 0;
  bool indexed = false;  // an entry of the table's indexes names a row on it
};

// Which of a table's unlisted pages hold rows the table still has.
//
// When Access rewrites a table it leaves the old data pages in use, their
// header still naming the table; their rows are rows the table no longer
// holds, which Access does not read, and neither the stored row count
// nor the indexes count them. A map bit lost to damage hides a page whose
// rows the count and the indexes still count. So the pages hidden are
// those whose rows an index entry names, and then those whose rows make
// up the rest of `missing` (stored row count minus the rows on listed
// pages) exactly: the fewest such pages, the higher page numbers first
// among equals (a rewrite puts the new pages after the old).
struct HiddenChoice {
  std::vector<uint32_t> pages;  // ascending
  // False when no choice of pages made up the rest exactly (or finding
  // one would take more than a bounded amount of work): then only the
  // indexed pages are chosen, and `rest` rows stay unaccounted for.
  bool exact = true;
  uint64_t rest = 0;
};
HiddenChoice HiddenPages(uint64_t missing, std::vector<UnlistedPage> unlisted);

// Sets `indexed` on the pages of `unlisted` whose rows an entry of one of
// the table's real indexes names (each index walked as far as it can be).
void MarkIndexed(PageSource& pages, const TableDef& def, std::vector<UnlistedPage>* unlisted);

// A table's unlisted pages (with rows), sorted out as the verifier reports
// them and as salvage keeps or drops them.
struct UnlistedPages {
  // Where the map cannot tell (it cannot be read, or a reference map's
  // bitmap page is lost): the table's pages, as far as their owner field
  // says.
  std::vector<UnlistedPage> unread;
  std::vector<UnlistedPage> hidden;       // lost from the map (HiddenPages)
  std::vector<UnlistedPage> left_behind;  // left by a rewrite: not the table's rows
  uint64_t stored = 0;                    // the definition's row count
  uint64_t missing = 0;                   // of it, beyond the rows on listed and unread pages
  HiddenChoice choice;
};
// `map_read` false: the table's map cannot be read at all; `unread`: the
// page ranges of a readable map that it cannot tell about (UsageMap::unread);
// `listed_rows`: the rows on the data pages of the table it lists.
UnlistedPages SortUnlistedPages(PageSource& pages, const TableDef& def, bool map_read,
                                const std::vector<std::pair<uint32_t, uint32_t>>& unread, uint64_t listed_rows,
                                const std::vector<UnlistedPage>& unlisted);

}  // namespace jet
