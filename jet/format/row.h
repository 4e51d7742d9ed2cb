// Rows: physical layout and decoding into typed values.
//
// Jet 4 row:  u16 col_count, fixed area, variable data, [padding], u16 eod,
//             u16 offsets (last first), u16 n, null mask.
// Jet 3 row:  u8 col_count, fixed area, variable data, u8 eod,
//             u8 offsets (last first), jump table, u8 n, null mask.
// The null mask has one bit per column number (1 = present; Boolean
// values live in it). A row written before columns were added has a
// smaller col_count / n: the missing columns are NULL. Deleted columns
// keep their slots and are simply not listed in the tdef.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/data_page.h"
#include "jet/format/format.h"
#include "jet/format/page_source.h"
#include "jet/format/table_def.h"
#include "jet/format/value.h"

namespace jet {

// Bytes a fixed-size type occupies in a row; 0 for types whose size comes
// from the descriptor (text, binary, the opaque 0x11) or that have no bytes
// (Boolean, held in the null mask).
size_t FixedTypeSize(uint8_t type);

// Where each part of one row lies. All offsets are relative to the row.
struct RowLayout {
  uint16_t col_count = 0;
  size_t fixed_start = 0;       // 1 (Jet 3) or 2 (Jet 4)
  size_t null_mask_offset = 0;  // the last (col_count + 7) / 8 bytes
  size_t null_mask_length = 0;
  uint16_t var_count = 0;             // n
  std::vector<uint16_t> var_offsets;  // n + 1 entries; the last is eod
  size_t fixed_end = 0;               // where variable data starts (off[0]), or the
                                      // trailer start when there is no variable area
};

// Decodes the layout. Returns false with *error set when the row cannot
// hold what its counts say (too short, offsets outside the row or
// decreasing). Never reads outside `row`. The buffer of *out is reused.
bool ParseRowLayout(const Format& format, const TableDef& table, ByteSpan row, RowLayout* out, std::string* error);

// Where one column's value is in a row.
struct FieldBytes {
  bool present = false;  // false: NULL (null bit clear, or the row predates the column)
  bool bit = false;      // the null-mask bit (the value of a Boolean)
  ByteSpan bytes;        // the stored bytes (empty for Boolean)
};

// Locates a column's bytes. Returns false with *error when the layout
// says the value is present but its bytes lie outside the row.
bool LocateField(const Format& format, const ColumnDef& column, const RowLayout& layout, ByteSpan row, FieldBytes* out,
                 std::string* error);

// Decodes a value that is not a long value (memo/OLE values are decoded
// by DecodeRow, which needs the long-value reader). Never throws: bytes
// too short for the type give a NULL value with `error` set. An ACE
// calculated column's value is unwrapped (jet/format/ace.h); unless it is text it
// is kept as its stored bytes, as the expression's result type is not the
// column's type code.
Value DecodeFixedOrVarValue(const Format& format, const ColumnDef& column, const FieldBytes& field, uint16_t code_page);

// Reads rows by location, keeping the last page and its parsed slot
// table: rows asked for a page at a time (rows in key order, the rows of a
// long value) parse each page's slot table once, not once per row.
class RowReader {
 public:
  explicit RowReader(PageSource& pages) : pages_(pages) {}
  PageSource& pages() const { return pages_; }
  // The bytes of the row, valid until the next call. Raises as
  // ReadRowBytes (jet/format/data_page.h) does, with its message.
  ByteSpan Row(RowPointer where);
  // The stored offset entry (flags included) of the row Row() read last.
  uint16_t entry() const { return entry_; }
  // The owner field of the page of that row (kLvalOwner on a long-value
  // page, a tdef page on a table's data page).
  uint32_t owner() const { return dp_.owner; }

 private:
  PageSource& pages_;
  uint32_t page_number_ = 0;
  PageRef page_;
  DataPage dp_;
  uint16_t entry_ = 0;
};

}  // namespace jet
