// Table definitions (tdef pages, type 0x02).
//
// A definition may span several pages chained through the u32 at offset 4;
// the logical buffer is the whole first page followed by bytes 8.. of each
// continuation page. In order the buffer holds: the header block, one
// statistics entry per real index, the column descriptors, the column
// names, the real-index records, the logical-index records, the index
// names, the long-value column usage-map entries, and a 0xFFFF terminator.
//
// TableDef keeps the buffer and, for every record, its decoded fields, its
// raw bytes and its offset in the buffer, so that a writer can change the
// fields it must (page numbers, counts) and reproduce every other byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/format.h"

namespace jet {

class PageSource;

// Column type codes.
enum ColumnType : uint8_t {
  kTypeBoolean = 0x01,
  kTypeByte = 0x02,
  kTypeInt = 0x03,
  kTypeLong = 0x04,
  kTypeCurrency = 0x05,
  kTypeFloat = 0x06,
  kTypeDouble = 0x07,
  kTypeDateTime = 0x08,
  kTypeBinary = 0x09,
  kTypeText = 0x0A,
  kTypeOle = 0x0B,
  kTypeMemo = 0x0C,
  kTypeUnknown0D = 0x0D,
  kTypeUnknown0E = 0x0E,
  kTypeGuid = 0x0F,
  kTypeNumeric = 0x10,
  kTypeBlob11 = 0x11,  // Jet 4 MSysAccessObjects.Data: fixed opaque bytes
  // ACE only (Access 2007 and later).
  kTypeComplex = 0x12,  // attachment / multi-valued: a 4-byte key into a hidden table
  kTypeBigInt = 0x13,   // "large number": 8-byte signed integer
  kTypeExtDate = 0x14,  // "date/time extended": 42 ASCII bytes
};

// True for a type code the format defines: 0x01-0x11 except 0x0D and 0x0E
// in every file, 0x12-0x14 in an ACE file only.
bool KnownColumnType(uint8_t type, bool ace);

// A readable name of a type code ("long", "text", ...); "unknown-0xNN"
// for codes without one.
std::string ColumnTypeName(uint8_t type);

// Column flags.
inline constexpr uint8_t kColumnFixed = 0x01;
inline constexpr uint8_t kColumnAutoNumber = 0x04;
inline constexpr uint8_t kColumnAutoGuid = 0x40;  // only with type GUID
inline constexpr uint8_t kColumnHyperlink = 0x80;
// Extended flags (descriptor byte 16, Jet 4 and ACE).
inline constexpr uint8_t kColumnExtCalculated = 0xC0;  // ACE calculated column

struct ColumnDef {
  uint8_t type = 0;
  uint16_t col_num = 0;       // null-mask bit; counts deleted columns
  uint16_t var_index = 0;     // slot in the variable offset table
  uint16_t fixed_offset = 0;  // into the fixed area (fixed columns only)
  uint16_t length = 0;        // bytes (text: bytes, not characters)
  uint8_t flags = 0;
  uint8_t ext_flags = 0;         // Jet 4 only (0x01 compressed Unicode allowed)
  uint16_t sort_order = 0;       // text sort order LCID (Jet 4: not for Numeric)
  uint16_t code_page = 0;        // Jet 3 only
  uint8_t precision = 0;         // Jet 4 Numeric
  uint8_t scale = 0;             // Jet 4 Numeric
  std::string name;              // UTF-8
  size_t descriptor_offset = 0;  // offset of the descriptor in the buffer
  size_t name_offset = 0;        // offset of the name's length prefix
  Bytes raw_descriptor;
  Bytes raw_name;  // as stored, length prefix included

  bool fixed() const { return flags & kColumnFixed; }
  bool autonumber() const { return flags & kColumnAutoNumber; }
  // ACE: the value is computed by Access from an expression and stored in
  // a wrapper (UnwrapCalculatedValue in jet/format/ace.h).
  bool calculated() const { return ext_flags & kColumnExtCalculated; }
  // Memo and OLE; in ACE also a calculated text column of length 0, whose
  // (wrapped) values are long values.
  bool is_long_value() const {
    return type == kTypeMemo || type == kTypeOle || (type == kTypeText && length == 0 && calculated());
  }
  // Text held in a long value (memo, or a calculated long text).
  bool is_long_text() const { return is_long_value() && type != kTypeOle; }
};

struct IndexColumn {
  uint16_t col_num = 0;
  bool ascending = true;
};

// A physical index (a B-tree of its own pages).
struct RealIndexDef {
  unsigned number = 0;               // position among the real indexes
  std::vector<IndexColumn> columns;  // the used slots, in key order
  RowPointer usage_map;              // map of this index's pages
  uint32_t root_page = 0;
  uint8_t flags = 0;           // 0x01 unique, 0x02 ignore nulls, 0x08 required
  uint32_t stat_entries = 0;   // statistics entry, first u32
  uint32_t stat_distinct = 0;  // statistics entry, second u32
  size_t record_offset = 0;
  size_t count_entry_offset = 0;
  Bytes raw_record;
  Bytes raw_count_entry;

  bool unique() const { return flags & 0x01; }
  bool ignore_nulls() const { return flags & 0x02; }
  bool required() const { return flags & 0x08; }
};

// An index as Access shows it (primary key, index, relationship side);
// backed by one real index, possibly shared.
struct LogicalIndexDef {
  int32_t number = 0;
  int32_t real_index = 0;
  uint8_t fk_role = 0;         // 0 none, 1 referenced side, 2 referencing side
  int32_t related_index = -1;  // logical index number in the related table
  uint32_t related_table = 0;  // tdef page of the related table
  uint8_t cascade_updates = 0;
  uint8_t cascade_deletes = 0;
  uint8_t index_type = 0;  // 0 normal, 1 primary key, 2 foreign key
  std::string name;        // UTF-8
  size_t record_offset = 0;
  size_t name_offset = 0;
  Bytes raw_record;
  Bytes raw_name;

  bool primary_key() const { return index_type == 1; }
  bool foreign_key() const { return index_type == 2; }
};

// Usage maps of one memo/OLE column.
struct LongValueMaps {
  uint16_t col_num = 0;
  RowPointer owned;  // LVAL pages of the column
  RowPointer free;   // those with room (0 = none)
  size_t offset = 0;
};

struct TableDef {
  uint32_t page = 0;            // first tdef page = the table's object id
  std::vector<uint32_t> pages;  // the chain, first page included
  Bytes buffer;                 // logical buffer (see above), whole pages
  uint32_t tdef_len = 0;        // used bytes of the buffer
  uint32_t num_rows = 0;        // as stored; may be stale
  uint32_t autonumber = 0;      // last AutoNumber issued
  uint8_t table_type = 0;       // 'N' user, 'S' system
  uint16_t max_cols = 0;        // column slots ever used
  uint16_t num_var_cols = 0;    // variable slots ever used
  uint16_t num_cols = 0;        // live columns
  uint32_t num_idx = 0;         // logical indexes
  uint32_t num_real_idx = 0;    // real indexes
  RowPointer usage_map;         // owned data pages
  RowPointer free_map;          // data pages with room

  std::vector<ColumnDef> columns;  // descriptor order
  std::vector<RealIndexDef> real_indexes;
  std::vector<LogicalIndexDef> logical_indexes;  // stored order
  std::vector<LongValueMaps> lv_maps;

  // Offsets of the sections in the buffer.
  size_t columns_offset = 0;
  size_t names_offset = 0;
  size_t real_idx_offset = 0;
  size_t logical_idx_offset = 0;
  size_t idx_names_offset = 0;
  size_t lv_maps_offset = 0;
  size_t end_offset = 0;  // just past the terminator

  // The live columns sorted by col_num (the order of row storage and of
  // the null mask).
  std::vector<const ColumnDef*> ColumnsByNumber() const;
  const ColumnDef* FindColumn(uint16_t col_num) const;
  const ColumnDef* FindColumn(const std::string& name) const;  // exact name
  const LongValueMaps* FindLongValueMaps(uint16_t col_num) const;
  bool has_variable_columns() const { return num_var_cols > 0; }
};

// Reads the definition whose first page is `page`. Raises kCorrupt, naming
// the page, when a page of the chain is not a tdef page, the chain loops,
// or a record does not fit the buffer. The work is bounded by the file:
// the chain visits each page at most once. Jet 3 names are decoded in
// `code_page` (the header's).
TableDef ReadTableDef(PageSource& pages, uint32_t page, uint16_t code_page = 1252);

// Decodes a logical buffer already assembled (used by ReadTableDef and by
// tests). `page` is recorded for messages.
TableDef DecodeTableDef(const Format& format, Bytes buffer, uint32_t page, uint16_t code_page);

}  // namespace jet
