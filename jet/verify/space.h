// Space accounting: where a database's pages go and what a compaction
// would give back. This is what a user asks before compacting a large file.
//
// The verifier fills it while it walks the file (it already knows which
// page belongs to whom), so accounting costs no second pass. Figures are in
// pages and bytes. "Live" bytes are those of rows and long values that are
// reachable; everything else on a page (deleted rows, superseded long
// values, unused slots) is slack.
//
// The compaction estimate assumes what a dense rewrite does: live rows
// packed into data pages (each row costs its bytes plus a 2-byte slot), live
// long values packed into long-value pages, index entries packed into full
// leaves, one table-definition page per started page of the definition,
// plus the header, the global map and one page for the usage maps. It is an
// estimate, deliberately on the safe side (it never promises more than a
// dense rewrite gives).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jet {

struct TableSpace {
  std::string table;
  bool system = false;            // MSys* table
  uint32_t tdef_pages = 0;        // table-definition pages (chain length)
  uint32_t data_pages = 0;        // pages in the table's owned-pages map
  uint32_t index_pages = 0;       // pages reachable in the table's index trees
  uint32_t long_value_pages = 0;  // pages in the table's memo/OLE column maps
  uint64_t live_rows = 0;
  uint64_t live_row_bytes = 0;         // bytes of live rows incl. their 2-byte slots
  uint64_t data_capacity = 0;          // usable row bytes on the data pages
  uint64_t index_entry_bytes = 0;      // stored bytes of index entries
  uint64_t index_capacity = 0;         // usable entry bytes on the index pages
  uint64_t live_long_value_bytes = 0;  // stored bytes of reachable long values
  uint64_t long_value_capacity = 0;    // usable bytes on the long-value pages
  uint32_t estimated_pages = 0;        // pages this table would take after compaction

  uint32_t pages() const { return tdef_pages + data_pages + index_pages + long_value_pages; }
  // Fill of the data / index pages in percent (0 when there are none).
  double data_fill_percent() const;
  double index_fill_percent() const;
  uint32_t reclaimable_pages() const { return pages() > estimated_pages ? pages() - estimated_pages : 0; }
};

struct SpaceReport {
  uint32_t page_size = 0;
  uint32_t total_pages = 0;
  uint32_t free_pages = 0;       // marked free in the global map
  uint32_t leaked_pages = 0;     // in use by the map, owned by nothing
  uint32_t structure_pages = 0;  // header, global map, usage-map host and bitmap pages
  // Header, global map and usage-map pages a dense rewrite would need.
  uint32_t estimated_structure_pages = 3;
  std::vector<TableSpace> tables;

  // Pages a compaction would need in all, and what it would give back.
  uint32_t estimated_pages() const;
  uint32_t reclaimable_pages() const {
    uint32_t e = estimated_pages();
    return total_pages > e ? total_pages - e : 0;
  }
  uint64_t reclaimable_bytes() const { return uint64_t{reclaimable_pages()} * page_size; }
};

// Pages a dense rewrite needs for `bytes` of payload on pages of
// `usable` bytes each (0 for 0 bytes).
uint32_t PagesFor(uint64_t bytes, uint64_t usable);

}  // namespace jet
