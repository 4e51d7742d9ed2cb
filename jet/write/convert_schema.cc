// The schema of a converted table: its Jet 4 columns and definition.
#include <string>
#include <vector>

#include "jet/base/error.h"
#include "jet/format/row.h"
#include "jet/format/text.h"
#include "jet/format/value.h"
#include "jet/write/convert_internal.h"

namespace jet::conversion {

// Being noreturn, it can end a switch case or guard a cast without a return after it.
[[noreturn]] void Refuse(const std::string& what) {
  throw Error(ErrorCode::kInvalidArgument, "The database cannot be converted to the 2000 format: " + what);
}

// The declared length counts only for types to which FixedTypeSize gives no size.
size_t FixedSize(uint8_t type, uint16_t length) {
  if (type == kTypeBoolean) return 0;  // in the null mask
  const size_t size = FixedTypeSize(type);
  return size ? size : length;
}

// Which id columns hold table ids (a table's id is its definition page).
bool IsIdColumn(const std::string& table, const std::string& column) {
  return (table == "MSysObjects" && column == "Id") || (table == "MSysACEs" && column == "ObjectId");
}

// Fills the columns, the map from old to new column numbers and the list of source positions.
// BuildTdef reads the columns and the map, so this must run first. Numbers become dense: source
// columns 0, 1 and 3 become 0, 1 and 2, with col_map[3] = 2.
void BuildColumns(NewTable& t) {
  const TableDef& src = *t.source;
  std::vector<const ColumnDef*> by_num = src.ColumnsByNumber();
  // 0xFFFF marks a source number that no column has.
  t.col_map.assign(src.max_cols + 1u, 0xFFFF);
  uint16_t var_slots = 0;
  uint16_t fixed_end = 0;
  // Assigns number, offset and variable slot in order of arrival. A fixed column records how many
  // variable columns came before it but takes no slot itself. For Long, Text, Long the fixed
  // offsets are 0 and 4, and the variable indexes 0, 0 and 1. A Boolean adds no bytes, so a fixed
  // column after it gets the same offset.
  auto add = [&](NewColumn c, int from) {
    c.col_num = static_cast<uint16_t>(t.columns.size());
    if (c.fixed()) {
      c.fixed_offset = fixed_end;
      fixed_end = static_cast<uint16_t>(fixed_end + FixedSize(c.type, c.length));
      c.var_index = var_slots;
    } else {
      c.var_index = var_slots++;
    }
    t.columns.push_back(c);
    t.from_source.push_back(from);
  };
  for (size_t i = 0; i < by_num.size(); ++i) {
    const ColumnDef& s = *by_num[i];
    if (s.col_num >= t.col_map.size()) t.col_map.resize(s.col_num + 1u, 0xFFFF);
    // Must come before add(), while the column count is still the number this column is about to
    // get.
    t.col_map[s.col_num] = static_cast<uint16_t>(t.columns.size());
    NewColumn c;
    c.source = &s;
    c.name = s.name;
    c.type = s.type;
    // The flags as the source has them, the bits of unknown meaning too
    // (0x40 on columns that are no GUID, as in Access 97's own sample
    // database, among them).
    c.flags = s.flags;
    c.length = s.length;
    c.sort_order = s.sort_order ? s.sort_order : 0x0409;
    if (s.raw_descriptor.size() >= 7) {
      uint16_t u = LoadU16(s.raw_descriptor.data() + jet3_column::kUnknown5);
      // This field is carried over, but a value equal to the column's number, or to that plus one,
      // follows the renumbering. If column 5 becomes 3, a 5 turns into 3 and a 6 into 4; other
      // values stay.
      c.unknown9 = u == s.col_num       ? static_cast<uint16_t>(t.columns.size())
                   : u == s.col_num + 1 ? static_cast<uint16_t>(t.columns.size() + 1)
                                        : u;
    }
    switch (s.type) {
      case kTypeText:
        if (s.fixed()) Refuse("the fixed-length text column \"" + s.name + "\" of \"" + t.entry.name + "\"");
        // Jet 4 counts text length in bytes of UTF-16, so 50 characters become 100.
        c.length = static_cast<uint16_t>(s.length * 2);
        c.ext_flags = 0x01;
        break;
      case kTypeMemo:
        c.ext_flags = 0x01;
        break;
      case kTypeBinary:
        if (t.system && !s.fixed() && s.length == 255) c.length = 510;
        break;
      case kTypeBoolean:
      case kTypeByte:
      case kTypeInt:
      case kTypeLong:
      case kTypeCurrency:
      case kTypeFloat:
      case kTypeDouble:
      case kTypeDateTime:
      case kTypeGuid:
      case kTypeOle:
        break;
      default:
        Refuse("the column \"" + s.name + "\" of \"" + t.entry.name + "\" has a type (" + ColumnTypeName(s.type) +
               ") the conversion does not map");
    }
    add(c, static_cast<int>(i));
  }
  // The Jet 4 catalog's MSysQueries has a column Jet 3's lacks.
  if (t.entry.name == "MSysQueries" && !src.FindColumn("LvExtra")) {
    NewColumn c;
    c.name = "LvExtra";
    c.type = kTypeLong;
    c.length = 4;
    c.flags = 0x13;
    // -1 says that no source column feeds this one. Adding it last leaves the numbers already in
    // col_map unchanged.
    add(c, -1);
  }
}

// The Jet 4 definition buffer of a table (pointers as far as known).
Bytes BuildTdef(const NewTable& t, uint32_t page_of_related(uint32_t, const void*), const void* ctx) {
  // Pointers and statistics not yet known are written as 0 in their usual place. The buffer's size
  // therefore depends only on columns, indexes and names, and a later call with the pointers
  // filled in gives the same length.
  const TableDef& src = *t.source;
  Bytes b(kJet4.tdef_header_end, 0);
  b[0] = kPageTableDef;
  b[1] = 0x01;
  StoreU32(b.data() + 12, kJet4Constant);
  StoreU32(b.data() + kJet4.tdef_num_rows, t.rows);
  StoreU32(b.data() + kJet4.tdef_autonumber, src.autonumber);
  b[24] = 1;
  b[kJet4.tdef_table_type] = src.table_type;
  uint16_t vars = 0;
  for (const NewColumn& c : t.columns)
    if (!c.fixed()) ++vars;
  // Numbering is dense, so the highest count and the current count of columns are equal.
  StoreU16(b.data() + kJet4.tdef_max_cols, static_cast<uint16_t>(t.columns.size()));
  StoreU16(b.data() + kJet4.tdef_num_var_cols, vars);
  StoreU16(b.data() + kJet4.tdef_num_cols, static_cast<uint16_t>(t.columns.size()));
  StoreU32(b.data() + kJet4.tdef_num_idx, static_cast<uint32_t>(src.logical_indexes.size()));
  StoreU32(b.data() + kJet4.tdef_num_real_idx, static_cast<uint32_t>(src.real_indexes.size()));
  StoreU32(b.data() + kJet4.tdef_usage_map, t.data_maps.owned.Stored());
  StoreU32(b.data() + kJet4.tdef_free_map, t.data_maps.free.Stored());
  for (size_t i = 0; i < src.real_indexes.size(); ++i) {
    uint32_t entries = i < t.index_stats.size() ? t.index_stats[i].first : 0;
    uint32_t distinct = i < t.index_stats.size() ? t.index_stats[i].second : 0;
    Put32(b, entries);
    Put32(b, distinct);
    Put32(b, 0);
  }
  for (const NewColumn& c : t.columns) {
    size_t at = b.size();
    b.resize(at + kJet4.column_descriptor, 0);
    // Valid only until the buffer grows again, so it is taken anew for each column after the
    // resize.
    uint8_t* d = b.data() + at;
    d[jet4_column::kType] = c.type;
    StoreU32(d + jet4_column::kConstant, kJet4Constant);
    StoreU16(d + jet4_column::kNumber, c.col_num);
    StoreU16(d + jet4_column::kVarIndex, c.var_index);
    StoreU16(d + jet4_column::kUnknown9, c.unknown9);
    StoreU16(d + jet4_column::kSortOrder, c.sort_order);
    d[jet4_column::kFlags] = c.flags;
    d[jet4_column::kExtFlags] = c.ext_flags;
    StoreU16(d + jet4_column::kFixedOffset, c.fixed_offset);
    StoreU16(d + jet4_column::kLength, c.type == kTypeMemo || c.type == kTypeOle ? 0 : c.length);
  }
  auto name = [&](const std::string& n) {
    std::u16string u = Utf8ToUtf16(n);
    Put16(b, static_cast<uint16_t>(u.size() * 2));
    PutUtf16(b, u);
  };
  // Names carry no column number; they match the descriptors by order alone.
  for (const NewColumn& c : t.columns) name(c.name);
  for (size_t i = 0; i < src.real_indexes.size(); ++i) {
    const RealIndexDef& r = src.real_indexes[i];
    Put32(b, kJet4RealIndexMark);
    // There are always ten column slots of 3 bytes, the unused ones holding 0xFFFF and 0. With two
    // key columns, eight are padding. This keeps each index record at 52 bytes.
    for (size_t k = 0; k < 10; ++k) {
      if (k < r.columns.size()) {
        // Index columns are stored under their new numbers; at() throws if the source number lies
        // outside the map.
        Put16(b, t.col_map.at(r.columns[k].col_num));
        b.push_back(r.columns[k].ascending ? 1 : 0);
      } else {
        Put16(b, 0xFFFF);
        b.push_back(0);
      }
    }
    Put32(b, i < t.index_maps.size() ? t.index_maps[i].owned.Stored() : 0);
    Put32(b, i < t.index_roots.size() ? t.index_roots[i] : 0);
    Put32(b, 0);
    b.push_back(static_cast<uint8_t>(r.flags | kJet4IndexFlag));
    b.insert(b.end(), 5, 0);
  }
  for (const LogicalIndexDef& l : src.logical_indexes) {
    Put32(b, kJet4Constant);
    Put32(b, static_cast<uint32_t>(l.number));
    Put32(b, static_cast<uint32_t>(l.real_index));
    b.push_back(l.fk_role);
    Put32(b, static_cast<uint32_t>(l.related_index));
    // The related table is a source page number, which the callback translates. 0 means no related
    // table and is kept without asking it.
    Put32(b, l.related_table ? page_of_related(l.related_table, ctx) : 0);
    b.push_back(l.cascade_updates);
    b.push_back(l.cascade_deletes);
    b.push_back(l.index_type);
    Put32(b, 0);
  }
  for (const LogicalIndexDef& l : src.logical_indexes) name(l.name);
  for (const NewColumn& c : t.columns) {
    // Only Memo and OLE columns have an entry here: the new column number and two map pointers.
    // The 0xFFFF after the loop ends the list.
    if (c.type != kTypeMemo && c.type != kTypeOle) continue;
    Put16(b, c.col_num);
    auto it = t.lv_maps.find(c.col_num);
    Put32(b, it == t.lv_maps.end() ? 0 : it->second.owned.Stored());
    Put32(b, it == t.lv_maps.end() ? 0 : it->second.free.Stored());
  }
  Put16(b, 0xFFFF);
  // Stored last, since the total is known only once everything has been appended.
  StoreU32(b.data() + kTdefLength, static_cast<uint32_t>(b.size()));
  return b;
}

}  // namespace jet::conversion
