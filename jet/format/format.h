// The two on-disk formats the engine reads, and every offset that differs
// between them.
//
// Jet 3 (Access 97) uses 2048-byte pages, 8-bit text in the database code
// page and 1-byte variable-column offsets; Jet 4 (Access 2000-2003) uses
// 4096-byte pages, UCS-2 text and 2-byte offsets. The layouts are described
// in docs/jet-reader.md; code never spells a version-dependent offset
// itself but takes it from the Format of its database.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

namespace jet {

enum class JetVersion : uint8_t { kJet3 = 0, kJet4 = 1 };

// Page type byte (byte 0 of every page). The type is only a consistency
// check: which structure a page belongs to is known from what points to it.
enum PageType : uint8_t {
  kPageHeader = 0x00,  // page 0; also never-written (all-zero) pages
  kPageData = 0x01,    // table rows, long values, usage-map rows
  kPageTableDef = 0x02,
  kPageIndexNode = 0x03,  // intermediate index page
  kPageIndexLeaf = 0x04,
  kPageUsageMap = 0x05,  // bitmap page of a reference usage map
};

struct Format {
  JetVersion version;
  uint32_t page_size;

  // Page 0 (offsets after the header mask is removed).
  size_t header_mask_length;  // bytes masked from offset 0x18

  // Data pages.
  size_t data_row_count_offset;  // u16 number of slots
  size_t data_header_length;     // where the slot table starts

  // Table definitions: header block.
  size_t tdef_num_rows;
  size_t tdef_autonumber;
  size_t tdef_table_type;
  size_t tdef_max_cols;
  size_t tdef_num_var_cols;
  size_t tdef_num_cols;
  size_t tdef_num_idx;
  size_t tdef_num_real_idx;
  size_t tdef_usage_map;
  size_t tdef_free_map;
  size_t tdef_header_end;

  size_t real_idx_count_entry;  // per-real-index statistics entry
  size_t column_descriptor;     // bytes per column descriptor
  size_t name_length_prefix;    // 1 (Jet 3) or 2 (Jet 4)
  size_t real_idx_record;
  size_t logical_idx_record;

  // Index pages.
  size_t index_prev;
  size_t index_next;
  size_t index_tail;
  size_t index_prefix;       // prefix length field
  size_t index_prefix_size;  // 1 (Jet 3) or 2 (Jet 4)
  size_t index_level;
  size_t index_mask;        // entry bitmask start
  size_t index_entry_area;  // first entry byte

  // Fields inside the records of a table definition that a compaction or a
  // repair rewrites in place, and the length of a usage-map row.
  size_t real_idx_columns;           // ten (column number u16, ascending u8)
  size_t real_idx_usage_map;         // u32 row pointer of the tree's page map
  size_t real_idx_root;              // u32 first page of the tree
  size_t real_idx_flags;             // u8
  size_t logical_idx_fields;         // where a logical record's fields start
  size_t logical_idx_related_index;  // i32 index of the other table
  size_t logical_idx_related_table;  // u32 definition page of the other table
  size_t usage_map_row_length;       // a map row of the size Access writes

  bool jet4() const { return version == JetVersion::kJet4; }
  // Largest number a page may hold in its 24-bit page field plus one.
  static constexpr uint32_t kMaxPages = 1u << 24;

  // Lengths of structures, for the verifier's checks and space estimates.
  // Pages one bitmap page (type 0x05: a 4-byte header, then bits) covers.
  uint32_t pages_per_bitmap_page() const { return (page_size - 4) * 8; }
  // Definition bytes a continuation page of a table definition holds
  // (after its 8-byte header: type, 0x01, "VC", u32 next page).
  size_t tdef_continuation_bytes() const { return page_size - 8; }
  // Value bytes one row of a long-value chain holds on a page of its own:
  // the page less its header, the row's slot entry and its u32 pointer to
  // the next row.
  size_t lval_chain_row_bytes() const { return page_size - data_header_length - 2 - 4; }
};

// Layout facts that both versions share.
// A long-value column's entry in a table definition: u16 column number,
// then the row pointers of the column's page map and free-space map.
constexpr size_t kLvMapEntryLength = 10;
constexpr size_t kLvMapOwned = 2;
constexpr size_t kLvMapFree = 6;

// The header of data, index and definition pages: the page type at 0, a
// u16 of free space at 2, and a u32 at 4: the owning table's definition
// page (data and index pages) or the next page of a definition (definition
// pages). Jet 4 data pages carry one more u32 at 8.
inline constexpr size_t kPageFreeSpace = 2;
inline constexpr size_t kPageOwner = 4;
inline constexpr size_t kDataPageJet4Extra = 8;
// A definition's u32 length at 8 of its first page; a continuation page
// holds definition bytes after an 8-byte header.
inline constexpr size_t kTdefLength = 8;
inline constexpr size_t kTdefContinuationHeader = 8;
// A usage map row: byte 0 its kind (0 inline, 1 reference). An inline map
// has its u32 first page at 1 and its bitmap from 5; a reference map has
// u32 bitmap page numbers from 1, and each bitmap page its bits after a
// 4-byte header.
inline constexpr size_t kUsageMapStartPage = 1;
inline constexpr size_t kUsageMapInlineBits = 5;
inline constexpr size_t kUsageMapBitmapPages = 1;
inline constexpr size_t kBitmapPageBits = 4;
// A memo or OLE field's 12-byte header: u32 length and flags, then the row
// pointer of the value's first row at 4, then a u32 at 8.
inline constexpr size_t kLvFieldPointer = 4;
inline constexpr size_t kLvFieldExtra = 8;

// The fields of a Jet 4 column descriptor, by offset: the type byte, a
// u32 constant, the u16 column number, its index among the variable
// columns, a u16 Access leaves as it found it, the u16 sort order of a
// text column (for a Numeric column its precision and scale bytes), the
// flag bytes, then the u16 offset in the fixed area and the u16 length.
namespace jet4_column {
inline constexpr size_t kType = 0;
inline constexpr size_t kConstant = 1;
inline constexpr size_t kNumber = 5;
inline constexpr size_t kVarIndex = 7;
inline constexpr size_t kUnknown9 = 9;
inline constexpr size_t kSortOrder = 11;
inline constexpr size_t kPrecision = 11;
inline constexpr size_t kScale = 12;
inline constexpr size_t kFlags = 15;
inline constexpr size_t kExtFlags = 16;
inline constexpr size_t kFixedOffset = 21;
inline constexpr size_t kLength = 23;
}  // namespace jet4_column
// A Jet 3 column descriptor's u16 at 5: the field a Jet 4 descriptor
// carries at jet4_column::kUnknown9.
namespace jet3_column {
inline constexpr size_t kUnknown5 = 5;
}  // namespace jet3_column

// Limits of a table's definition: Jet keeps at most 32 indexes per table
// (the verifier's per-row masks are 32 bits for that reason); a table's
// logical indexes (its own and those of relationships) stay within 64.
inline constexpr size_t kMaxRealIndexes = 32;
inline constexpr size_t kMaxLogicalIndexes = 64;

// The deepest index tree any walker accepts, in levels (the root is level
// 1). A real tree stays far below it: an intermediate page holds at least
// six entries even of the longest keys (255 key bytes and 8 of pointers on
// a 2 KB Jet 3 page), so the 2^24 pages a file can address make at most
// 10 levels, and even a fan-out of two would stop at 25. The limit bounds
// the recursion of walkers over damaged trees; it is no loop guard (a
// loop is found by the set of pages already entered), so it is set above
// anything a file can hold rather than near what Access builds.
inline constexpr int kMaxIndexDepth = 32;

// The constants of one version.
const Format& FormatFor(JetVersion version);

// A 4-byte row pointer as stored outside index entries: byte 0 the slot,
// bytes 1-3 the page (little-endian). Zero means "none".
struct RowPointer {
  uint32_t page = 0;
  uint8_t row = 0;

  static RowPointer FromStored(uint32_t v) { return RowPointer{v >> 8, static_cast<uint8_t>(v & 0xFF)}; }
  uint32_t Stored() const { return (page << 8) | row; }
  bool IsNull() const { return page == 0 && row == 0; }
  friend bool operator==(const RowPointer&, const RowPointer&) = default;
  friend auto operator<=>(const RowPointer&, const RowPointer&) = default;
};

}  // namespace jet
