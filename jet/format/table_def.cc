/*
 * Turns the pages of a table definition into a TableDef. ReadTableDef follows the page chain,
 * joins the pages into one buffer and hands it to DecodeTableDef, which walks it from front to
 * back with a running offset. No section's position is stored: each begins where the one before it
 * ended, so the order of the steps is fixed and a wrong size in one shifts all that follow. Counts
 * from the header size the fixed-length sections, while names carry their own lengths and the
 * long-value maps end at a marker. Definitions that do not fit their buffer raise kCorrupt.
 */
#include "jet/format/table_def.h"

#include <algorithm>
#include <unordered_set>

#include "jet/base/error.h"
#include "jet/format/page_source.h"
#include "jet/format/text.h"

namespace jet {
namespace {

// Keeps a reference to the buffer, which must outlive it and must not be resized meanwhile. The
// page number serves only the error message.
class Cursor {
 public:
  Cursor(const Bytes& b, uint32_t page) : b_(b), page_(page) {}
  // Checks that n bytes at off lie in the buffer.
  void Need(size_t off, size_t n, const char* what) const {
    if (!Fits(b_.size(), off, n))
      throw Error(ErrorCode::kCorrupt, "table definition at page " + std::to_string(page_) + ": " + what +
                                           " does not fit the definition (" + std::to_string(b_.size()) + " bytes)");
  }
  // These getters and Slice do not check their range, so a Need covering the bytes has to come
  // before them.
  uint8_t U8(size_t off) const { return b_[off]; }
  uint16_t U16(size_t off) const { return LoadU16(b_.data() + off); }
  uint32_t U32(size_t off) const { return LoadU32(b_.data() + off); }
  Bytes Slice(size_t off, size_t n) const { return Bytes(b_.begin() + off, b_.begin() + off + n); }

 private:
  const Bytes& b_;
  uint32_t page_;
};

// The code page matters only for Jet 3 names, as Jet 4 names are UCS-2.
std::string DecodeName(const Format& f, ByteSpan bytes, uint16_t code_page) {
  return f.jet4() ? DecodeUcs2(bytes) : DecodeCodePage(bytes, code_page);
}

// Reads a length-prefixed name at *off and advances past it.
void ReadName(const Format& f, const Cursor& c, const Bytes& buf, size_t* off, uint16_t code_page, std::string* name,
              Bytes* raw, const char* what) {
  // The prefix is checked before the length is read from it, then the name itself. The length
  // counts bytes, not characters: a Jet 4 name of four characters has length 8, and *off moves by
  // 8 plus the prefix. *raw keeps the prefix too.
  c.Need(*off, f.name_length_prefix, what);
  size_t len = f.jet4() ? c.U16(*off) : c.U8(*off);
  c.Need(*off + f.name_length_prefix, len, what);
  *raw = c.Slice(*off, f.name_length_prefix + len);
  *name = DecodeName(f, ByteSpan(buf).subspan(*off + f.name_length_prefix, len), code_page);
  *off += f.name_length_prefix + len;
}

}  // namespace

std::string ColumnTypeName(uint8_t type) {
  switch (type) {
    case kTypeBoolean:
      return "boolean";
    case kTypeByte:
      return "byte";
    case kTypeInt:
      return "integer";
    case kTypeLong:
      return "long";
    case kTypeCurrency:
      return "currency";
    case kTypeFloat:
      return "single";
    case kTypeDouble:
      return "double";
    case kTypeDateTime:
      return "datetime";
    case kTypeBinary:
      return "binary";
    case kTypeText:
      return "text";
    case kTypeOle:
      return "ole";
    case kTypeMemo:
      return "memo";
    case kTypeGuid:
      return "guid";
    case kTypeNumeric:
      return "numeric";
    case kTypeComplex:
      return "complex";
    case kTypeBigInt:
      return "bigint";
    case kTypeExtDate:
      return "datetime-extended";
    default: {
      // The two hex digits are the high and low half of the code, so 0xab gives "unknown-0xab".
      static const char kDigits[] = "0123456789abcdef";
      return std::string("unknown-0x") + kDigits[type >> 4] + kDigits[type & 15];
    }
  }
}

bool KnownColumnType(uint8_t type, bool ace) {
  // Both tests are ranges, so they depend on the numeric order of the type constants. kTypeBlob11
  // passes as known although ColumnTypeName has no word for it and shows its hex code.
  if (type >= kTypeComplex && type <= kTypeExtDate) return ace;
  return type >= kTypeBoolean && type <= kTypeBlob11 && type != kTypeUnknown0D && type != kTypeUnknown0E;
}

// The pointers lead into columns and die when that vector is resized or destroyed. The stable sort
// keeps columns with equal numbers in descriptor order.
std::vector<const ColumnDef*> TableDef::ColumnsByNumber() const {
  std::vector<const ColumnDef*> v;
  v.reserve(columns.size());
  for (const auto& c : columns) v.push_back(&c);
  std::stable_sort(v.begin(), v.end(), [](const ColumnDef* a, const ColumnDef* b) { return a->col_num < b->col_num; });
  return v;
}

// Takes the stored column number, not a position in columns; the two can differ once columns have
// been deleted. If a number occurs twice, the first descriptor wins.
const ColumnDef* TableDef::FindColumn(uint16_t col_num) const {
  for (const auto& c : columns)
    if (c.col_num == col_num) return &c;
  return nullptr;
}

// The comparison is exact, so a name in different case is not found.
const ColumnDef* TableDef::FindColumn(const std::string& name) const {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

const LongValueMaps* TableDef::FindLongValueMaps(uint16_t col_num) const {
  for (const auto& m : lv_maps)
    if (m.col_num == col_num) return &m;
  return nullptr;
}

TableDef DecodeTableDef(const Format& f, Bytes buffer, uint32_t page, uint16_t code_page) {
  TableDef t;
  t.page = page;
  // The buffer moves into t before the cursor is made, so that cursor and offsets refer to the
  // bytes the result keeps. The positions recorded below are offsets, not pointers, and stay good
  // when t is moved.
  t.buffer = std::move(buffer);
  const Bytes& b = t.buffer;
  Cursor c(b, page);
  c.Need(0, f.tdef_header_end, "the header block");
  t.tdef_len = c.U32(8);
  t.num_rows = c.U32(f.tdef_num_rows);
  t.autonumber = c.U32(f.tdef_autonumber);
  t.table_type = c.U8(f.tdef_table_type);
  t.max_cols = c.U16(f.tdef_max_cols);
  t.num_var_cols = c.U16(f.tdef_num_var_cols);
  t.num_cols = c.U16(f.tdef_num_cols);
  t.num_idx = c.U32(f.tdef_num_idx);
  t.num_real_idx = c.U32(f.tdef_num_real_idx);
  t.usage_map = RowPointer::FromStored(c.U32(f.tdef_usage_map));
  t.free_map = RowPointer::FromStored(c.U32(f.tdef_free_map));

  // Counts are checked against the buffer before anything is allocated
  // for them, so a corrupt count costs nothing.
  size_t off = f.tdef_header_end;
  // The count is widened before the multiplication: in 32 bits a huge count could wrap to a small
  // size and pass the check.
  c.Need(off, size_t{t.num_real_idx} * f.real_idx_count_entry, "the index statistics");
  t.real_indexes.resize(t.num_real_idx);
  for (uint32_t i = 0; i < t.num_real_idx; ++i) {
    RealIndexDef& r = t.real_indexes[i];
    r.number = i;
    r.count_entry_offset = off;
    r.raw_count_entry = c.Slice(off, f.real_idx_count_entry);
    r.stat_entries = c.U32(off);
    r.stat_distinct = c.U32(off + 4);
    off += f.real_idx_count_entry;
  }

  t.columns_offset = off;
  c.Need(off, size_t{t.num_cols} * f.column_descriptor, "the column descriptors");
  t.columns.resize(t.num_cols);
  for (uint16_t i = 0; i < t.num_cols; ++i) {
    ColumnDef& col = t.columns[i];
    col.descriptor_offset = off;
    col.raw_descriptor = c.Slice(off, f.column_descriptor);
    col.type = c.U8(off);
    if (f.jet4()) {
      col.col_num = c.U16(off + jet4_column::kNumber);
      col.var_index = c.U16(off + jet4_column::kVarIndex);
      // The type must be read before this point, as it decides which fields are taken: a numeric
      // column leaves sort_order at its default, any other type leaves precision and scale so.
      if (col.type == kTypeNumeric) {
        col.precision = c.U8(off + jet4_column::kPrecision);
        col.scale = c.U8(off + jet4_column::kScale);
      } else {
        col.sort_order = c.U16(off + jet4_column::kSortOrder);
      }
      col.flags = c.U8(off + jet4_column::kFlags);
      col.ext_flags = c.U8(off + jet4_column::kExtFlags);
      col.fixed_offset = c.U16(off + jet4_column::kFixedOffset);
      col.length = c.U16(off + jet4_column::kLength);
    } else {
      // The Jet 3 descriptor gives each column its own code page but sets no precision, scale or
      // ext_flags here; those keep their defaults.
      col.col_num = c.U16(off + 1);
      col.var_index = c.U16(off + 3);
      col.sort_order = c.U16(off + 9);
      col.code_page = c.U16(off + 11);
      col.flags = c.U8(off + 13);
      col.fixed_offset = c.U16(off + 14);
      col.length = c.U16(off + 16);
    }
    off += f.column_descriptor;
  }

  // The names form a list of their own in descriptor order, so the first name belongs to the first
  // descriptor. Their total size is unknown beforehand, so ReadName checks them one by one.
  t.names_offset = off;
  for (auto& col : t.columns) {
    col.name_offset = off;
    ReadName(f, c, b, &off, code_page, &col.name, &col.raw_name, "a column name");
  }

  t.real_idx_offset = off;
  c.Need(off, size_t{t.num_real_idx} * f.real_idx_record, "the real index records");
  // Fills in the entries made from the index statistics above; the two sections are matched by
  // position alone.
  for (auto& r : t.real_indexes) {
    r.record_offset = off;
    r.raw_record = c.Slice(off, f.real_idx_record);
    // Ten slots of three bytes: a column number, then a byte that becomes the entry's bool. Slot 2
    // has its number at 6 and its byte at 8 from real_idx_columns. An empty slot (0xFFFF) is
    // skipped rather than ending the list, so used slots after it still count.
    for (size_t k = 0; k < 10; ++k) {
      uint16_t num = c.U16(off + f.real_idx_columns + 3 * k);
      if (num == 0xFFFF) continue;
      r.columns.push_back(IndexColumn{num, c.U8(off + f.real_idx_columns + 3 * k + 2) != 0});
    }
    r.usage_map = RowPointer::FromStored(c.U32(off + f.real_idx_usage_map));
    r.root_page = c.U32(off + f.real_idx_root);
    r.flags = c.U8(off + f.real_idx_flags);
    off += f.real_idx_record;
  }

  t.logical_idx_offset = off;
  c.Need(off, size_t{t.num_idx} * f.logical_idx_record, "the logical index records");
  t.logical_indexes.resize(t.num_idx);
  const size_t li = f.logical_idx_fields;
  for (auto& l : t.logical_indexes) {
    l.record_offset = off;
    l.raw_record = c.Slice(off, f.logical_idx_record);
    // The cast to a signed type turns a stored 0xFFFFFFFF into -1; the same holds for real_index
    // and related_index.
    l.number = static_cast<int32_t>(c.U32(off + li));
    l.real_index = static_cast<int32_t>(c.U32(off + li + 4));
    l.fk_role = c.U8(off + li + 8);
    l.related_index = static_cast<int32_t>(c.U32(off + f.logical_idx_related_index));
    l.related_table = c.U32(off + f.logical_idx_related_table);
    l.cascade_updates = c.U8(off + li + 17);
    l.cascade_deletes = c.U8(off + li + 18);
    l.index_type = c.U8(off + li + 19);
    off += f.logical_idx_record;
  }

  t.idx_names_offset = off;
  for (auto& l : t.logical_indexes) {
    l.name_offset = off;
    ReadName(f, c, b, &off, code_page, &l.name, &l.raw_name, "an index name");
  }

  t.lv_maps_offset = off;
  for (;;) {
    // The list has no count. Two bytes are checked first because the end marker may be the last
    // thing in the buffer, where a whole entry would not fit. Without a marker, the growing offset
    // makes a Need fail, so the loop ends.
    c.Need(off, 2, "the long-value column maps");
    uint16_t num = c.U16(off);
    if (num == 0xFFFF) {
      off += 2;
      break;
    }
    c.Need(off, kLvMapEntryLength, "a long-value column map entry");
    LongValueMaps m;
    m.col_num = num;
    m.owned = RowPointer::FromStored(c.U32(off + kLvMapOwned));
    m.free = RowPointer::FromStored(c.U32(off + kLvMapFree));
    m.offset = off;
    t.lv_maps.push_back(m);
    off += kLvMapEntryLength;
  }
  t.end_offset = off;
  return t;
}

TableDef ReadTableDef(PageSource& pages, uint32_t page, uint16_t code_page) {
  const Format& f = pages.format();
  auto fail = [&](const std::string& what) {
    throw Error(ErrorCode::kCorrupt, "table definition at page " + std::to_string(page) + ": " + what);
  };
  // Page 0 must be refused here: it also marks the end of a chain, so the loop below would not run
  // and would leave an empty buffer.
  if (page == 0 || !pages.HasPage(page)) fail("no such page in '" + pages.path() + "'");
  Bytes buffer;
  std::vector<uint32_t> chain;
  std::unordered_set<uint32_t> seen;
  uint32_t p = page;
  while (p != 0) {
    if (!pages.HasPage(p)) fail("continuation page " + std::to_string(p) + " is beyond the end of the file");
    // Without this check a chain that leads back to itself would grow the buffer without end.
    if (!seen.insert(p).second) fail("the page chain loops at page " + std::to_string(p));
    PageRef ref = pages.Page(p);
    const ByteSpan pg = *ref;
    if (pg[0] != kPageTableDef) fail("page " + std::to_string(p) + " has type " + std::to_string(pg[0]) + ", not 2");
    // The first page is kept whole, so header offsets count from its start. Later pages lose their
    // own header, which makes a record split between two pages contiguous: two 4096-byte pages
    // give 8192 - kTdefContinuationHeader bytes.
    if (chain.empty())
      buffer.insert(buffer.end(), pg.begin(), pg.end());
    else
      buffer.insert(buffer.end(), pg.begin() + kTdefContinuationHeader, pg.end());
    chain.push_back(p);
    // On these pages the field at kPageOwner holds the next page of the chain, and 0 ends it.
    p = LoadU32(pg.data() + kPageOwner);
  }
  TableDef t = DecodeTableDef(f, std::move(buffer), page, code_page);
  t.pages = std::move(chain);
  return t;
}

}  // namespace jet
