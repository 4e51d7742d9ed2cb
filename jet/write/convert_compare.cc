// The comparison of the converted file with its Jet 3 source.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/error.h"
#include "jet/format/value.h"
#include "jet/write/convert_internal.h"

namespace jet::conversion {

namespace {

std::string Canon(const Value& v, bool props, JetVersion version, uint16_t code_page) {
  std::string s = std::to_string(v.type) + ":";
  if (v.null) return s + "null";
  switch (v.type) {
    case kTypeBoolean:
    case kTypeByte:
    case kTypeInt:
    case kTypeLong:
    case kTypeCurrency:
      return s + std::to_string(v.integer);
    case kTypeFloat: {
      float f = static_cast<float>(v.real);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      return s + std::to_string(bits);
    }
    case kTypeDouble:
    case kTypeDateTime: {
      uint64_t bits;
      std::memcpy(&bits, &v.real, 8);
      return s + std::to_string(bits);
    }
    case kTypeText:
    case kTypeMemo:
      return s + v.text;
    default:
      if (props) {
        std::optional<PropBlob> blob = ParseProps(v.bytes, version, code_page);
        if (!blob) return s + "unreadable properties";
        return s + PropsCanon(*blob);
      }
      return s + std::string(v.bytes.begin(), v.bytes.end());
  }
}

}  // namespace

void CompareWithSource(Database& src, Database& dst) {
  auto fail = [](const std::string& what) {
    throw Error(ErrorCode::kVerifyFailed, "The converted database does not match its source: " + what);
  };
  std::map<uint32_t, uint32_t> final_page;  // source tdef page -> converted tdef page
  for (const CatalogEntry& e : src.Tables()) {
    const CatalogEntry* d = dst.FindTable(e.name);
    if (!d) fail("the table \"" + e.name + "\" is missing");
    final_page[e.tdef_page()] = d->tdef_page();
  }
  if (dst.Tables().size() != src.Tables().size()) fail("the converted file holds other tables");
  const uint16_t cp = src.header().code_page;
  for (const CatalogEntry& e : src.Tables()) {
    const TableDef& s = src.GetTableDef(e.tdef_page());
    const TableDef& d = dst.GetTableDef(final_page[e.tdef_page()]);
    std::vector<const ColumnDef*> sc = s.ColumnsByNumber();
    std::vector<const ColumnDef*> dc = d.ColumnsByNumber();
    const bool added = e.name == "MSysQueries" && !s.FindColumn("LvExtra");
    if (dc.size() != sc.size() + (added ? 1 : 0)) fail("table \"" + e.name + "\": another number of columns");
    const bool system = e.is_system() || s.table_type == 'S';
    for (size_t i = 0; i < sc.size(); ++i) {
      uint16_t length = sc[i]->type == kTypeText ? static_cast<uint16_t>(sc[i]->length * 2)
                        : sc[i]->type == kTypeBinary && system && !sc[i]->fixed() && sc[i]->length == 255
                            ? 510
                            : sc[i]->length;
      if (sc[i]->is_long_value()) length = dc[i]->length;
      if (dc[i]->name != sc[i]->name || dc[i]->type != sc[i]->type || dc[i]->length != length ||
          dc[i]->fixed() != sc[i]->fixed())
        fail("table \"" + e.name + "\", column \"" + sc[i]->name + "\": another definition");
    }
    if (d.logical_indexes.size() != s.logical_indexes.size() || d.real_indexes.size() != s.real_indexes.size())
      fail("table \"" + e.name + "\": another number of indexes");
    for (size_t i = 0; i < s.logical_indexes.size(); ++i) {
      const LogicalIndexDef& a = s.logical_indexes[i];
      const LogicalIndexDef& b = d.logical_indexes[i];
      if (a.name != b.name || a.real_index != b.real_index || a.index_type != b.index_type || a.fk_role != b.fk_role ||
          a.related_index != b.related_index ||
          (a.related_table ? final_page[a.related_table] : 0) != b.related_table ||
          a.cascade_updates != b.cascade_updates || a.cascade_deletes != b.cascade_deletes)
        fail("table \"" + e.name + "\", index \"" + a.name + "\": another definition");
    }
    for (size_t i = 0; i < s.real_indexes.size(); ++i) {
      const RealIndexDef& a = s.real_indexes[i];
      const RealIndexDef& b = d.real_indexes[i];
      bool same = (a.flags | kJet4IndexFlag) == b.flags && a.columns.size() == b.columns.size();
      for (size_t k = 0; same && k < a.columns.size(); ++k) {
        const ColumnDef* ca = s.FindColumn(a.columns[k].col_num);
        const ColumnDef* cb = d.FindColumn(b.columns[k].col_num);
        same = ca && cb && ca->name == cb->name && a.columns[k].ascending == b.columns[k].ascending;
      }
      if (!same) fail("table \"" + e.name + "\": real index " + std::to_string(i) + " has another definition");
    }
    auto rows_of = [&](Database& db, const TableDef& def, JetVersion version, bool source) {
      std::vector<std::string> rows;
      std::vector<const ColumnDef*> cols = def.ColumnsByNumber();
      TableScanner scan(db, def);
      RowRecord rec;
      while (scan.Next(&rec)) {
        std::vector<Value> values = db.DecodeRow(def, rec.bytes);
        std::string row;
        for (size_t i = 0; i < values.size(); ++i) {
          Value& v = values[i];
          if (source && !v.null && IsIdColumn(e.name, cols[i]->name)) {
            auto it = final_page.find(static_cast<uint32_t>(v.integer));
            if (it != final_page.end()) v.integer = it->second;
          }
          bool props = e.name == "MSysObjects" && cols[i]->name == "LvProp";
          row += Canon(v, props, version, cp);
          row.push_back('\x1F');
        }
        if (source && added) row += Canon(Value::Null(kTypeLong), false, version, cp) + '\x1F';
        rows.push_back(std::move(row));
      }
      std::sort(rows.begin(), rows.end());
      return rows;
    };
    if (rows_of(src, s, JetVersion::kJet3, true) != rows_of(dst, d, JetVersion::kJet4, false))
      fail("table \"" + e.name + "\": the rows differ");
  }
}

}  // namespace jet::conversion
