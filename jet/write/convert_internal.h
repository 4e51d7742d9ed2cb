// The conversion's shared parts (internal to jet/write): the Jet 4 constants
// it writes, the property blobs of MSysObjects.LvProp in both forms, the
// schema of a converted table and its Jet 4 definition, and the
// comparison of the converted file with its source.
//
//   convert.cc           the Converter (the work file, row by row) and the
//                        entry points of convert.h
//   convert_props.cc     property blobs
//   convert_schema.cc    the columns and the definition of a converted table
//   convert_compare.cc   the comparison with the source
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/format.h"
#include "jet/format/table_def.h"
#include "jet/format/text.h"
#include "jet/read/database.h"

namespace jet::conversion {

inline const Format& kJet4 = FormatFor(JetVersion::kJet4);

inline constexpr uint32_t kJet4Constant = 0x0659;       // tdef, descriptor and logical-record marker
inline constexpr uint32_t kJet4RealIndexMark = 0x0783;  // real-index record marker
inline constexpr uint8_t kJet4IndexFlag = 0x80;         // set on every Jet 4 real index
inline constexpr size_t kInlineLongValue = 64;          // long values up to this size stay in the row
inline constexpr size_t kSingleLongValue = 4076;        // up to this size: one LVAL row
inline constexpr size_t kChainPiece = 4072;             // value bytes in one row of a chain

// kInvalidArgument: the source cannot be converted, for the reason given.
[[noreturn]] void Refuse(const std::string& what);

// Little-endian appends.
inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
inline void PutUtf16(Bytes& b, const std::u16string& s) {
  for (char16_t ch : s) Put16(b, static_cast<uint16_t>(ch));
}

// ---------------------------------------------------------------------------
// Property blobs (MSysObjects.LvProp): "KKD\0" in Jet 3 with code-page
// text, "MR2\0" in Jet 4 with UTF-16 text; the chunk structure is the same.

struct PropEntry {
  uint8_t ddl = 0;
  uint8_t type = 0;
  uint16_t name_index = 0;
  Bytes value;  // text values: UTF-8
};
struct PropChunk {
  uint16_t type = 0;
  std::string name;  // UTF-8 (value chunks)
  std::vector<PropEntry> entries;
};
struct PropBlob {
  std::vector<std::string> names;  // UTF-8
  std::vector<PropChunk> chunks;
};

bool IsTextProperty(uint8_t type);
// The blob of a Jet 3 or Jet 4 file; nullopt when it cannot be read.
std::optional<PropBlob> ParseProps(ByteSpan b, JetVersion v, uint16_t code_page);
// The blob in the Jet 4 form.
Bytes WriteJet4Props(const PropBlob& blob);
// A canonical text of the blob, the same for both forms of one blob.
std::string PropsCanon(const PropBlob& blob);

// ---------------------------------------------------------------------------
// The schema of a converted table.

struct NewColumn {
  const ColumnDef* source = nullptr;  // nullptr: a column the Jet 4 catalog adds
  std::string name;
  uint8_t type = 0;
  uint16_t col_num = 0;
  uint16_t var_index = 0;
  uint16_t fixed_offset = 0;
  uint16_t length = 0;
  uint8_t flags = 0;
  uint8_t ext_flags = 0;
  uint16_t unknown9 = 0;  // descriptor bytes 9-10 (carried over as the source has them)
  uint16_t sort_order = 0x0409;
  bool fixed() const { return flags & kColumnFixed; }
};

// The bytes a fixed column of the type takes in a row.
size_t FixedSize(uint8_t type, uint16_t length);
// Which id columns hold table ids (a table's id is its definition page).
bool IsIdColumn(const std::string& table, const std::string& column);

struct MapPointers {
  RowPointer owned, free;
};

struct NewTable {
  CatalogEntry entry;
  const TableDef* source = nullptr;
  std::vector<NewColumn> columns;  // by col_num (dense)
  std::vector<int> from_source;    // new column i takes source value from_source[i] (-1: NULL)
  std::vector<uint16_t> col_map;   // old col_num -> new col_num (0xFFFF: none)
  bool system = false;
  std::vector<uint32_t> pages;  // tdef pages
  // Filled while the table is written.
  uint32_t rows = 0;
  MapPointers data_maps;
  std::vector<MapPointers> index_maps;
  std::vector<uint32_t> index_roots;
  std::vector<std::pair<uint32_t, uint32_t>> index_stats;  // entries, distinct
  std::map<uint16_t, MapPointers> lv_maps;                 // new col_num
};

// The Jet 4 columns of a table from its Jet 3 definition (t.source).
void BuildColumns(NewTable& t);
// The Jet 4 definition buffer of a table (pointers as far as known).
Bytes BuildTdef(const NewTable& t, uint32_t page_of_related(uint32_t, const void*), const void* ctx);

// Raises kVerifyFailed unless the converted file holds the source's
// tables, columns, indexes and rows (as values).
void CompareWithSource(Database& src, Database& dst);

}  // namespace jet::conversion
