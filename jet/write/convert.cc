// Conversion of a Jet 3 database into the Jet 4 format (see convert.h and
// convert.md).
#include "jet/write/convert.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/code_pages.h"
#include "jet/format/data_page.h"
#include "jet/read/database.h"
#include "jet/base/error.h"
#include "jet/format/format.h"
#include "jet/format/header.h"
#include "jet/write/page_builders.h"
#include "jet/verify/read_check.h"
#include "jet/format/table_def.h"
#include "jet/keys/table_keys.h"
#include "jet/format/text.h"
#include "jet/format/value.h"

namespace jet {

namespace {

const Format& kJet4 = FormatFor(JetVersion::kJet4);

constexpr uint32_t kJet4Constant = 0x0659;       // tdef, descriptor and logical-record marker
constexpr uint32_t kJet4RealIndexMark = 0x0783;  // real-index record marker
constexpr uint8_t kJet4IndexFlag = 0x80;         // set on every Jet 4 real index
constexpr size_t kInlineLongValue = 64;          // long values up to this size stay in the row
constexpr size_t kSingleLongValue = 4076;        // up to this size: one LVAL row
constexpr size_t kChainPiece = 4072;             // value bytes in one row of a chain

[[noreturn]] void Refuse(const std::string& what) {
  throw Error(ErrorCode::kInvalidArgument, "The database cannot be converted to the 2000 format: " + what);
}

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
void PutUtf16(Bytes& b, const std::u16string& s) {
  for (char16_t c : s) Put16(b, static_cast<uint16_t>(c));
}

// Jet 4 text: compressed (FF FE, one byte a character) when every
// character fits one byte and there are more than two, else plain UCS-2.
Bytes Jet4TextBytes(const std::string& utf8, bool compress) {
  std::u16string u = Utf8ToUtf16(utf8);
  Bytes out;
  bool one_byte = compress && u.size() > 2 &&
                  std::all_of(u.begin(), u.end(), [](char16_t c) { return c >= 1 && c <= 0xFF; });
  if (one_byte) {
    out.reserve(u.size() + 2);
    out.push_back(0xFF);
    out.push_back(0xFE);
    for (char16_t c : u) out.push_back(static_cast<uint8_t>(c));
  } else {
    out.reserve(u.size() * 2);
    PutUtf16(out, u);
  }
  return out;
}

// Text of Jet 3 that its code page leaves undefined arrives as U+FFFD; it
// cannot be carried over as what it was, so the file is refused.
void RequireDefinedText(const std::string& utf8, const std::string& where) {
  if (utf8.find("\xEF\xBF\xBD") != std::string::npos)
    Refuse(where + " holds a byte that the database's code page does not define");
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

bool IsTextProperty(uint8_t type) { return type == kTypeText || type == kTypeMemo; }

std::string PropText(ByteSpan b, JetVersion v, uint16_t code_page) {
  return v == JetVersion::kJet3 ? DecodeCodePage(b, code_page) : DecodeUcs2(b);
}

// Parses a property blob of either version; nullopt when it does not parse
// exactly to its end.
std::optional<PropBlob> ParseProps(ByteSpan b, JetVersion v, uint16_t code_page) {
  const char* sig = v == JetVersion::kJet3 ? "KKD" : "MR2";
  if (b.size() < 4 || std::memcmp(b.data(), sig, 4) != 0) return std::nullopt;
  PropBlob blob;
  size_t at = 4;
  while (at < b.size()) {
    uint32_t len;
    uint16_t type;
    if (!GetU32(b, at, &len) || !GetU16(b, at + 4, &type) || len < 6 || !Fits(b.size(), at, len)) return std::nullopt;
    ByteSpan body = b.subspan(at + 6, len - 6);
    if (type == 0x80) {
      size_t p = 0;
      while (p < body.size()) {
        uint16_t n;
        if (!GetU16(body, p, &n) || !Fits(body.size(), p + 2, n)) return std::nullopt;
        blob.names.push_back(PropText(body.subspan(p + 2, n), v, code_page));
        p += 2 + size_t{n};
      }
    } else if (type <= 2) {
      PropChunk chunk;
      chunk.type = type;
      uint32_t block;
      uint16_t n;
      if (!GetU32(body, 0, &block) || !GetU16(body, 4, &n) || block != 6u + n || !Fits(body.size(), 6, n))
        return std::nullopt;
      chunk.name = PropText(body.subspan(6, n), v, code_page);
      size_t p = block;
      while (p < body.size()) {
        uint16_t elen, vlen;
        PropEntry e;
        if (!GetU16(body, p, &elen) || !GetU8(body, p + 2, &e.ddl) || !GetU8(body, p + 3, &e.type) ||
            !GetU16(body, p + 4, &e.name_index) || !GetU16(body, p + 6, &vlen) || elen != 8u + vlen ||
            !Fits(body.size(), p + 8, vlen))
          return std::nullopt;
        ByteSpan value = body.subspan(p + 8, vlen);
        if (IsTextProperty(e.type)) {
          std::string t = PropText(value, v, code_page);
          e.value.assign(t.begin(), t.end());
        } else {
          e.value.assign(value.begin(), value.end());
        }
        chunk.entries.push_back(std::move(e));
        p += elen;
      }
      blob.chunks.push_back(std::move(chunk));
    } else {
      return std::nullopt;
    }
    at += len;
  }
  return blob;
}

Bytes WriteJet4Props(const PropBlob& blob) {
  Bytes out = {'M', 'R', '2', 0};
  auto chunk = [&](uint16_t type, const Bytes& body) {
    Put32(out, static_cast<uint32_t>(body.size() + 6));
    Put16(out, type);
    out.insert(out.end(), body.begin(), body.end());
  };
  Bytes names;
  for (const std::string& n : blob.names) {
    std::u16string u = Utf8ToUtf16(n);
    Put16(names, static_cast<uint16_t>(u.size() * 2));
    PutUtf16(names, u);
  }
  chunk(0x80, names);
  for (const PropChunk& c : blob.chunks) {
    Bytes body;
    std::u16string u = Utf8ToUtf16(c.name);
    Put32(body, static_cast<uint32_t>(6 + u.size() * 2));
    Put16(body, static_cast<uint16_t>(u.size() * 2));
    PutUtf16(body, u);
    for (const PropEntry& e : c.entries) {
      Bytes value;
      if (IsTextProperty(e.type)) {
        PutUtf16(value, Utf8ToUtf16(std::string(e.value.begin(), e.value.end())));
      } else {
        value = e.value;
      }
      if (value.size() > 0xFFFF - 8) Refuse("a property value is too long for the 2000 format");
      Put16(body, static_cast<uint16_t>(8 + value.size()));
      body.push_back(e.ddl);
      body.push_back(e.type);
      Put16(body, e.name_index);
      Put16(body, static_cast<uint16_t>(value.size()));
      body.insert(body.end(), value.begin(), value.end());
    }
    chunk(c.type, body);
  }
  return out;
}

// A version-free text form of a property blob: what the comparison of the
// converted file with its source compares.
std::string PropsCanon(const PropBlob& blob) {
  std::string s;
  for (const std::string& n : blob.names) s += "n:" + n + "\n";
  for (const PropChunk& c : blob.chunks) {
    s += "c:" + std::to_string(c.type) + ":" + c.name + "\n";
    for (const PropEntry& e : c.entries) {
      s += "e:" + std::to_string(e.ddl) + ":" + std::to_string(e.type) + ":" + std::to_string(e.name_index) + ":";
      s.append(e.value.begin(), e.value.end());
      s += "\n";
    }
  }
  return s;
}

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

size_t FixedSize(uint8_t type, uint16_t length) {
  switch (type) {
    case kTypeBoolean: return 0;
    case kTypeByte: return 1;
    case kTypeInt: return 2;
    case kTypeLong: case kTypeFloat: return 4;
    case kTypeCurrency: case kTypeDouble: case kTypeDateTime: return 8;
    case kTypeGuid: return 16;
    case kTypeNumeric: return 17;
    default: return length;
  }
}

// Which id columns hold table ids (a table's id is its definition page).
bool IsIdColumn(const std::string& table, const std::string& column) {
  return (table == "MSysObjects" && column == "Id") || (table == "MSysACEs" && column == "ObjectId");
}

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
  std::vector<uint32_t> pages;     // tdef pages
  // Filled while the table is written.
  uint32_t rows = 0;
  MapPointers data_maps;
  std::vector<MapPointers> index_maps;
  std::vector<uint32_t> index_roots;
  std::vector<std::pair<uint32_t, uint32_t>> index_stats;  // entries, distinct
  std::map<uint16_t, MapPointers> lv_maps;                 // new col_num
};

void BuildColumns(NewTable& t) {
  const TableDef& src = *t.source;
  std::vector<const ColumnDef*> by_num = src.ColumnsByNumber();
  t.col_map.assign(src.max_cols + 1u, 0xFFFF);
  uint16_t var_slots = 0;
  uint16_t fixed_end = 0;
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
      uint16_t u = LoadU16(s.raw_descriptor.data() + 5);
      c.unknown9 = u == s.col_num ? static_cast<uint16_t>(t.columns.size())
                   : u == s.col_num + 1 ? static_cast<uint16_t>(t.columns.size() + 1) : u;
    }
    switch (s.type) {
      case kTypeText:
        if (s.fixed()) Refuse("the fixed-length text column \"" + s.name + "\" of \"" + t.entry.name + "\"");
        c.length = static_cast<uint16_t>(s.length * 2);
        c.ext_flags = 0x01;
        break;
      case kTypeMemo: c.ext_flags = 0x01; break;
      case kTypeBinary:
        if (t.system && !s.fixed() && s.length == 255) c.length = 510;
        break;
      case kTypeBoolean: case kTypeByte: case kTypeInt: case kTypeLong: case kTypeCurrency: case kTypeFloat:
      case kTypeDouble: case kTypeDateTime: case kTypeGuid: case kTypeOle:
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
    add(c, -1);
  }
}

// The Jet 4 definition buffer of a table (pointers as far as known).
Bytes BuildTdef(const NewTable& t, uint32_t page_of_related(uint32_t, const void*), const void* ctx) {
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
    uint8_t* d = b.data() + at;
    d[0] = c.type;
    StoreU32(d + 1, kJet4Constant);
    StoreU16(d + 5, c.col_num);
    StoreU16(d + 7, c.var_index);
    StoreU16(d + 9, c.unknown9);
    StoreU16(d + 11, c.sort_order);
    d[15] = c.flags;
    d[16] = c.ext_flags;
    StoreU16(d + 21, c.fixed_offset);
    StoreU16(d + 23, c.type == kTypeMemo || c.type == kTypeOle ? 0 : c.length);
  }
  auto name = [&](const std::string& n) {
    std::u16string u = Utf8ToUtf16(n);
    Put16(b, static_cast<uint16_t>(u.size() * 2));
    PutUtf16(b, u);
  };
  for (const NewColumn& c : t.columns) name(c.name);
  for (size_t i = 0; i < src.real_indexes.size(); ++i) {
    const RealIndexDef& r = src.real_indexes[i];
    Put32(b, kJet4RealIndexMark);
    for (size_t k = 0; k < 10; ++k) {
      if (k < r.columns.size()) {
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
    Put32(b, l.related_table ? page_of_related(l.related_table, ctx) : 0);
    b.push_back(l.cascade_updates);
    b.push_back(l.cascade_deletes);
    b.push_back(l.index_type);
    Put32(b, 0);
  }
  for (const LogicalIndexDef& l : src.logical_indexes) name(l.name);
  for (const NewColumn& c : t.columns) {
    if (c.type != kTypeMemo && c.type != kTypeOle) continue;
    Put16(b, c.col_num);
    auto it = t.lv_maps.find(c.col_num);
    Put32(b, it == t.lv_maps.end() ? 0 : it->second.owned.Stored());
    Put32(b, it == t.lv_maps.end() ? 0 : it->second.free.Stored());
  }
  Put16(b, 0xFFFF);
  StoreU32(b.data() + 8, static_cast<uint32_t>(b.size()));
  return b;
}

// ---------------------------------------------------------------------------
// The work file, built in memory page by page.

class PageImage {
 public:
  uint32_t Reserve() {
    pages_.emplace_back();
    return static_cast<uint32_t>(pages_.size() - 1);
  }
  void Set(uint32_t n, Bytes page) { pages_.at(n) = std::move(page); }
  uint32_t size() const { return static_cast<uint32_t>(pages_.size()); }
  const std::vector<Bytes>& pages() const { return pages_; }

 private:
  std::vector<Bytes> pages_;
};

// Rows of one owner (a table's data pages, or one long-value column's
// LVAL pages) packed page after page.
class RowPlacer {
 public:
  RowPlacer(PageImage& image, uint32_t owner) : image_(image), builder_(kJet4, owner), owner_(owner) {}
  RowPointer Add(ByteSpan head, ByteSpan rest) {
    size_t n = head.size() + rest.size();
    if (!open_ || !builder_.Fits(n)) Start();
    uint8_t slot = builder_.Add(head, rest);
    return RowPointer{page_, slot};
  }
  // The next row goes on a page of its own, and is slot 0 there.
  RowPointer NextFreshPage() {
    Start();
    return RowPointer{page_, 0};
  }
  void Finish() {
    if (open_) image_.Set(page_, builder_.Finish());
    open_ = false;
  }
  const PageSet& pages() const { return pages_; }
  uint32_t owner() const { return owner_; }

 private:
  void Start() {
    Finish();
    page_ = image_.Reserve();
    pages_.Add(page_);
    open_ = true;
  }
  PageImage& image_;
  DataPageBuilder builder_;
  uint32_t owner_;
  bool open_ = false;
  uint32_t page_ = 0;
  PageSet pages_;
};

// A map row waiting for a host page (the maps are written last).
struct PendingMap {
  Bytes row;
  RowPointer* target;
};

class Converter {
 public:
  Converter(Database& db, const CompactOptions& options) : db_(db), options_(options) {}

  Bytes Run();  // the work file's bytes

 private:
  void PlanTables();
  void WriteTable(NewTable& t);
  Bytes EncodeRow(NewTable& t, const std::vector<Value>& values, std::map<uint16_t, RowPlacer>& lv,
                  const std::string& where);
  RowPointer PlaceLongValue(RowPlacer& placer, ByteSpan value);
  void QueueMap(const PageSet& pages, RowPointer* target);
  void WriteMaps();
  Bytes BuildHeader() const;
  double CreationDate() const;
  std::vector<Value> MapValues(NewTable& t, std::vector<Value> src, const std::string& where);

  static uint32_t RelatedPage(uint32_t old_page, const void* ctx) {
    const auto* self = static_cast<const Converter*>(ctx);
    auto it = self->new_page_.find(old_page);
    if (it == self->new_page_.end()) Refuse("a relationship names a table that is not in the catalog");
    return it->second;
  }

  Database& db_;
  const CompactOptions& options_;
  PageImage image_;
  std::vector<NewTable> tables_;
  std::map<uint32_t, uint32_t> new_page_;  // old tdef page -> new
  std::vector<PendingMap> maps_;
  uint64_t rows_done_ = 0;
  uint64_t rows_total_ = 0;  // as the definitions state them: for progress only
};

void Converter::PlanTables() {
  std::vector<CatalogEntry> entries = db_.TableDefinitions();
  std::sort(entries.begin(), entries.end(),
            [](const CatalogEntry& a, const CatalogEntry& b) { return a.tdef_page() < b.tdef_page(); });
  image_.Reserve();  // page 0
  image_.Reserve();  // page 1
  for (const CatalogEntry& e : entries) {
    NewTable t;
    t.entry = e;
    t.source = &db_.GetTableDef(e.tdef_page());
    t.system = e.is_system() || t.source->table_type == 'S';
    BuildColumns(t);
    rows_total_ += t.source->num_rows;
    for (const RealIndexDef& r : t.source->real_indexes) {
      for (const IndexColumn& c : r.columns)
        if (c.col_num >= t.col_map.size() || t.col_map[c.col_num] == 0xFFFF)
          Refuse("an index of \"" + e.name + "\" names a column the table does not have");
    }
    t.pages.push_back(image_.Reserve());
    new_page_[e.tdef_page()] = t.pages[0];
    tables_.push_back(std::move(t));
  }
  for (NewTable& t : tables_) {
    t.index_maps.resize(t.source->real_indexes.size());
    t.index_roots.resize(t.source->real_indexes.size());
    t.index_stats.resize(t.source->real_indexes.size());
    Bytes buffer = BuildTdef(t, &RelatedPage, this);
    uint32_t n = TableDefinitionPages(kJet4, buffer.size());
    while (t.pages.size() < n) t.pages.push_back(image_.Reserve());
  }
}

std::vector<Value> Converter::MapValues(NewTable& t, std::vector<Value> src, const std::string& where) {
  std::vector<Value> out;
  out.reserve(t.columns.size());
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const NewColumn& c = t.columns[i];
    if (t.from_source[i] < 0) {
      out.push_back(Value::Null(c.type));
      continue;
    }
    Value v = std::move(src.at(static_cast<size_t>(t.from_source[i])));
    if (!v.error.empty()) Refuse(where + ", column \"" + c.name + "\": " + v.error);
    if (!v.null && (c.type == kTypeText || c.type == kTypeMemo))
      RequireDefinedText(v.text, where + ", column \"" + c.name + "\"");
    if (!v.null && IsIdColumn(t.entry.name, c.name)) {
      auto it = new_page_.find(static_cast<uint32_t>(v.integer));
      if (it != new_page_.end()) v.integer = it->second;
    }
    if (!v.null && c.type == kTypeOle && t.entry.name == "MSysObjects" && c.name == "LvProp") {
      std::optional<PropBlob> blob = ParseProps(v.bytes, JetVersion::kJet3, db_.header().code_page);
      if (!blob) Refuse(where + ": its property blob (LvProp) cannot be read");
      for (const std::string& n : blob->names) RequireDefinedText(n, where + ", a property name");
      for (const PropChunk& ch : blob->chunks) {
        RequireDefinedText(ch.name, where + ", a property block name");
        for (const PropEntry& e : ch.entries)
          if (IsTextProperty(e.type))
            RequireDefinedText(std::string(e.value.begin(), e.value.end()), where + ", a property value");
      }
      v.bytes = WriteJet4Props(*blob);
    }
    out.push_back(std::move(v));
  }
  return out;
}

RowPointer Converter::PlaceLongValue(RowPlacer& placer, ByteSpan value) {
  if (value.size() <= kSingleLongValue) return placer.Add(value, {});
  // A chain: every piece on a page of its own, one page after the other.
  size_t pieces = (value.size() + kChainPiece - 1) / kChainPiece;
  RowPointer first = placer.NextFreshPage();
  RowPointer at = first;
  for (size_t i = 0; i < pieces; ++i) {
    size_t off = i * kChainPiece;
    size_t n = std::min(kChainPiece, value.size() - off);
    uint8_t next[4] = {0, 0, 0, 0};
    if (i + 1 < pieces) StoreU32(next, RowPointer{at.page + 1, 0}.Stored());
    RowPointer placed = placer.Add(ByteSpan(next, 4), value.subspan(off, n));
    if (placed != at) throw Error(ErrorCode::kInternal, "a long-value chain was not laid out page after page");
    if (i + 1 < pieces) at = placer.NextFreshPage();
  }
  return first;
}

Bytes Converter::EncodeRow(NewTable& t, const std::vector<Value>& values, std::map<uint16_t, RowPlacer>& lv,
                           const std::string& where) {
  const size_t ncols = t.columns.size();
  size_t fixed_len = 0;
  size_t nvar = 0;
  for (const NewColumn& c : t.columns) {
    if (c.fixed()) fixed_len = std::max(fixed_len, size_t{c.fixed_offset} + FixedSize(c.type, c.length));
    else nvar = std::max(nvar, size_t{c.var_index} + 1);
  }
  Bytes mask((ncols + 7) / 8, 0);
  Bytes fixed(fixed_len, 0);
  std::vector<Bytes> var(nvar);
  // Long values: the bytes each would store, and whether it stays inline.
  std::vector<Bytes> lv_bytes(ncols);
  size_t row_size = 2 + fixed_len + (nvar ? 2 * nvar + 4 : 0) + mask.size();
  for (size_t i = 0; i < ncols; ++i) {
    const NewColumn& c = t.columns[i];
    const Value& v = values[i];
    if (c.type == kTypeBoolean) {
      if (v.integer) mask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      continue;
    }
    if (v.null) continue;
    mask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    Bytes b;
    switch (c.type) {
      case kTypeByte: b.push_back(static_cast<uint8_t>(v.integer)); break;
      case kTypeInt: Put16(b, static_cast<uint16_t>(v.integer)); break;
      case kTypeLong: Put32(b, static_cast<uint32_t>(v.integer)); break;
      case kTypeCurrency:
        Put32(b, static_cast<uint32_t>(v.integer));
        Put32(b, static_cast<uint32_t>(static_cast<uint64_t>(v.integer) >> 32));
        break;
      case kTypeFloat: {
        float f = static_cast<float>(v.real);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        Put32(b, bits);
        break;
      }
      case kTypeDouble: case kTypeDateTime: {
        uint64_t bits;
        std::memcpy(&bits, &v.real, 8);
        Put32(b, static_cast<uint32_t>(bits));
        Put32(b, static_cast<uint32_t>(bits >> 32));
        break;
      }
      case kTypeText: b = Jet4TextBytes(v.text, c.ext_flags & 0x01); break;
      case kTypeMemo: lv_bytes[i] = Jet4TextBytes(v.text, c.ext_flags & 0x01); break;
      case kTypeOle: lv_bytes[i] = v.bytes; break;
      default: b = v.bytes; break;  // Binary, GUID
    }
    if (c.type == kTypeMemo || c.type == kTypeOle) {
      row_size += 12;
      continue;
    }
    if (c.fixed()) {
      size_t size = FixedSize(c.type, c.length);
      if (b.size() > size) Refuse(where + ", column \"" + c.name + "\": a value longer than its column");
      std::copy(b.begin(), b.end(), fixed.begin() + c.fixed_offset);
    } else {
      if (c.type == kTypeText && b.size() > c.length)
        Refuse(where + ", column \"" + c.name + "\": a text longer than its column");
      row_size += b.size();
      var[c.var_index] = std::move(b);
    }
  }
  // Small long values stay in the row while the row stays well within a page.
  for (size_t i = 0; i < ncols; ++i) {
    const NewColumn& c = t.columns[i];
    if ((c.type != kTypeMemo && c.type != kTypeOle) || values[i].null) continue;
    const Bytes& data = lv_bytes[i];
    if (data.size() > 0xFFFFFF) Refuse(where + ", column \"" + c.name + "\": a long value of 16 MiB or more");
    Bytes field(12, 0);
    if (data.size() <= kInlineLongValue && row_size + data.size() <= 2048) {
      StoreU32(field.data(), static_cast<uint32_t>(data.size()) | (uint32_t{LongValueRef::kInline} << 24));
      field.insert(field.end(), data.begin(), data.end());
      row_size += data.size();
    } else {
      auto it = lv.find(c.col_num);
      RowPointer where_lv = PlaceLongValue(it->second, data);
      uint8_t kind = data.size() <= kSingleLongValue ? LongValueRef::kSingle : LongValueRef::kChain;
      StoreU32(field.data(), static_cast<uint32_t>(data.size()) | (uint32_t{kind} << 24));
      StoreU32(field.data() + 4, where_lv.Stored());
    }
    var[c.var_index] = std::move(field);
  }
  Bytes row;
  Put16(row, static_cast<uint16_t>(ncols));
  row.insert(row.end(), fixed.begin(), fixed.end());
  std::vector<uint16_t> offsets;
  for (const Bytes& v : var) {
    offsets.push_back(static_cast<uint16_t>(row.size()));
    row.insert(row.end(), v.begin(), v.end());
  }
  if (nvar) {
    Put16(row, static_cast<uint16_t>(row.size()));  // eod
    for (size_t i = nvar; i-- > 0;) Put16(row, offsets[i]);
    Put16(row, static_cast<uint16_t>(nvar));
  }
  row.insert(row.end(), mask.begin(), mask.end());
  if (row.size() > DataPageBuilder::MaxRow(kJet4))
    Refuse(where + ": the row is too long for a page of the 2000 format (" + std::to_string(row.size()) + " bytes)");
  return row;
}

void Converter::QueueMap(const PageSet& pages, RowPointer* target) {
  if (FitsInline(kJet4, pages, kJet4.page_size / 4)) {
    maps_.push_back({InlineMapRow(kJet4, pages), target});
    return;
  }
  uint32_t first = image_.size();
  uint32_t n = CountBitmapPages(kJet4, pages);
  for (uint32_t i = 0; i < n; ++i) image_.Reserve();
  MapImage map = ReferenceMap(kJet4, pages, first);
  std::vector<bool> used(n, false);
  for (auto& [page, bytes] : map.bitmap_pages) {
    image_.Set(page, std::move(bytes));
    used.at(page - first) = true;
  }
  for (uint32_t i = 0; i < n; ++i)
    if (!used[i]) throw Error(ErrorCode::kInternal, "a reference map counted a bitmap page it did not make");
  maps_.push_back({std::move(map.row), target});
}

void Converter::WriteTable(NewTable& t) {
  const TableDef& src = *t.source;
  if (options_.progress) {
    CompactProgress p;
    p.done = rows_done_;
    p.total = std::max(rows_total_, rows_done_);
    p.table = t.entry.name;
    p.stage = Stage::kReading;  // the source is read and the work file made in memory
    options_.progress(p);
  }
  RowPlacer data(image_, t.pages[0]);
  std::map<uint16_t, RowPlacer> lv;
  for (const NewColumn& c : t.columns)
    if (c.type == kTypeMemo || c.type == kTypeOle) lv.emplace(c.col_num, RowPlacer(image_, kLvalOwner));
  std::vector<std::vector<Value>> all;
  std::vector<RowPointer> where;
  // Rows go in their stored order: the order of their bytes in the data
  // pages, where a moved row is met at its copy (readers that find a
  // catalog row by its name take the first match in that order).
  TableScanner scan(db_, src);
  std::vector<RowRecord> records;
  for (RowRecord rec; scan.Next(&rec);) records.push_back(std::move(rec));
  std::stable_sort(records.begin(), records.end(), [](const RowRecord& a, const RowRecord& b) {
    return a.data_location < b.data_location;
  });
  for (const RowRecord& rec : records) {
    std::string at = "table \"" + t.entry.name + "\", row at page " + std::to_string(rec.location.page) + " slot " +
                     std::to_string(rec.location.row);
    std::vector<Value> values = MapValues(t, db_.DecodeRow(src, rec.bytes), at);
    Bytes row = EncodeRow(t, values, lv, at);
    where.push_back(data.Add(row, {}));
    for (Value& v : values) v.lv = LongValueRef{};
    all.push_back(std::move(values));
  }
  if (!scan.skipped_pages().empty() || !scan.broken_moves().empty())
    Refuse("table \"" + t.entry.name + "\" has pages or rows that cannot be read (repair it first)");
  data.Finish();
  for (auto& [col, placer] : lv) placer.Finish();
  t.rows = static_cast<uint32_t>(all.size());
  rows_done_ += all.size();

  // The indexes, from the converted rows, in Jet 4 keys.
  Bytes tdef = BuildTdef(t, &RelatedPage, this);
  tdef.resize(((tdef.size() + kJet4.page_size - 1) / kJet4.page_size) * kJet4.page_size, 0);
  TableDef def4 = DecodeTableDef(kJet4, std::move(tdef), t.pages[0], 1252);
  std::vector<IndexedRow> indexed(all.size());
  for (size_t i = 0; i < all.size(); ++i) indexed[i] = IndexedRow{where[i], &all[i]};
  for (size_t i = 0; i < def4.real_indexes.size(); ++i) {
    const RealIndexDef& real = def4.real_indexes[i];
    if (auto why = UnsupportedIndexReason(JetVersion::kJet4, def4, real))
      Refuse("an index of \"" + t.entry.name + "\": " + *why);
    IndexKeyDef keydef = ResolveIndexKey(JetVersion::kJet4, def4, real);
    std::vector<Bytes> leaves = BuildLeafEntries(keydef, indexed);
    if (keydef.unique && !UniqueViolations(keydef, leaves).empty())
      Refuse("a unique index of \"" + t.entry.name + "\" would hold a key twice in the 2000 format's sort order");
    EntryList entries;
    for (const Bytes& e : leaves) entries.Append(e);
    entries = SortIndexEntries(std::move(entries));
    t.index_stats[i] = {static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(DistinctKeys(leaves))};
    IndexTreeLayout layout(kJet4, entries);
    uint32_t first = image_.size();
    for (uint32_t k = 0; k < layout.pages(); ++k) image_.Reserve();
    IndexTree tree = layout.Build(kJet4, t.pages[0], entries, first);
    PageSet index_pages;
    for (size_t k = 0; k < tree.pages.size(); ++k) {
      image_.Set(first + static_cast<uint32_t>(k), std::move(tree.pages[k]));
      index_pages.Add(first + static_cast<uint32_t>(k));
    }
    t.index_roots[i] = tree.root;
    QueueMap(index_pages, &t.index_maps[i].owned);
  }
  QueueMap(data.pages(), &t.data_maps.owned);
  QueueMap(PageSet(), &t.data_maps.free);
  for (auto& [col, placer] : lv) {
    QueueMap(placer.pages(), &t.lv_maps[col].owned);
    QueueMap(PageSet(), &t.lv_maps[col].free);
  }
}

void Converter::WriteMaps() {
  RowPlacer hosts(image_, 0);
  for (PendingMap& m : maps_) *m.target = hosts.Add(m.row, {});
  hosts.Finish();
}

// Jet 3 keeps no creation date in page 0; the catalog's row of the
// database object (MSysDb) has it. Without one, the moment of the
// conversion. Taking it from the file makes the conversion of a file the
// same bytes every time.
double Converter::CreationDate() const {
  const TableDef& catalog = db_.GetTableDef(kCatalogPage);
  const ColumnDef* name = catalog.FindColumn("Name");
  const ColumnDef* created = catalog.FindColumn("DateCreate");
  if (name && created) {
    std::vector<const ColumnDef*> cols = catalog.ColumnsByNumber();
    size_t ni = 0, ci = 0;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i] == name) ni = i;
      if (cols[i] == created) ci = i;
    }
    TableScanner scan(db_, catalog);
    for (RowRecord rec; scan.Next(&rec);) {
      std::vector<Value> v = db_.DecodeRow(catalog, rec.bytes, false);
      if (!v[ni].null && v[ni].text == "MSysDb" && !v[ci].null && v[ci].real > 0) return v[ci].real;
    }
  }
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return 25569.0 + now / 86400.0;  // OLE date of the Unix epoch, plus days
}

Bytes Converter::BuildHeader() const {
  const DatabaseHeader& src = db_.header();
  Bytes h(kJet4.page_size, 0);
  const Format& f3 = FormatFor(JetVersion::kJet3);
  std::memcpy(h.data(), src.unmasked.data(), 0x14);  // page type, constant, signature
  h[0x14] = 0x01;
  std::memcpy(h.data() + 0x18, src.unmasked.data() + 0x18, 24);  // constants
  StoreU16(h.data() + 0x3C, src.code_page);
  const double date = CreationDate();
  uint64_t bits;
  std::memcpy(&bits, &date, 8);
  StoreU32(h.data() + 0x72, static_cast<uint32_t>(bits));
  StoreU32(h.data() + 0x76, static_cast<uint32_t>(bits >> 32));
  // The password, in UCS-2, masked with the creation date's whole days.
  Bytes pw(40, 0);
  if (src.has_password) {
    ByteSpan stored(src.unmasked.data() + 0x42, 20);
    size_t n = 0;
    while (n < stored.size() && stored[n] != 0) ++n;
    std::string text = DecodeCodePage(stored.first(n), src.code_page);
    RequireDefinedText(text, "the database password");
    std::u16string u = Utf8ToUtf16(text);
    for (size_t i = 0; i < u.size() && 2 * i + 1 < pw.size(); ++i) StoreU16(pw.data() + 2 * i, u[i]);
  }
  uint32_t days = static_cast<uint32_t>(static_cast<int32_t>(date));
  uint8_t mask[4];
  StoreU32(mask, days);
  for (size_t i = 0; i < pw.size(); ++i) h[0x42 + i] = static_cast<uint8_t>(pw[i] ^ mask[i % 4]);
  h[0x6E] = 0x09;
  h[0x6F] = 0x04;
  const uint8_t tail[8] = {0x54, 0x06, 0x00, 0x00, 0x34, 0x2E, 0x30, 0x00};
  std::memcpy(h.data() + 0x98, tail, 8);
  std::memcpy(h.data() + kJet4.page_size - 512, src.unmasked.data() + f3.page_size - 512, 512);
  const uint8_t key[4] = {0xC7, 0xDA, 0x39, 0x6B};
  Rc4Apply(ByteSpan(key, 4), h.data() + 0x18, kJet4.header_mask_length);
  return h;
}

Bytes Converter::Run() {
  const DatabaseHeader& h = db_.header();
  if (h.version != JetVersion::kJet3) Refuse("it is not a Jet 3 (Access 97) database");
  if (h.code_page != 0 && h.code_page != 1252 && !CodePageHighHalf(h.code_page))
    Refuse("its code page (" + std::to_string(h.code_page) + ") is not one the engine reads");
  if (h.sort_order != 0x0409 && h.sort_order != 0) {
    char lcid[8];
    std::snprintf(lcid, sizeof lcid, "0x%04X", h.sort_order);
    Refuse(std::string("its sort order (LCID ") + lcid + ") has no Jet 4 key encoding in the engine");
  }
  PlanTables();
  for (NewTable& t : tables_) WriteTable(t);
  WriteMaps();
  // Page 1: the free-page map and the second (empty) map.
  Bytes second(StandardMapRowLength(kJet4), 0);
  const size_t max_row = DataPageBuilder::MaxRow(kJet4) - second.size() - 2;
  uint32_t total = image_.size();
  uint32_t extra = CountGlobalBitmapPages(kJet4, total, max_row);
  while (CountGlobalBitmapPages(kJet4, total + extra, max_row) != extra)
    extra = CountGlobalBitmapPages(kJet4, total + extra, max_row);
  uint32_t first_bitmap = image_.size();
  for (uint32_t i = 0; i < extra; ++i) image_.Reserve();
  MapImage global = GlobalMap(kJet4, image_.size(), max_row, first_bitmap);
  for (auto& [page, bytes] : global.bitmap_pages) image_.Set(page, std::move(bytes));
  DataPageBuilder page1(kJet4, 1);
  page1.Add(global.row);
  page1.Add(second);
  image_.Set(1, page1.Finish());
  for (NewTable& t : tables_) {
    Bytes buffer = BuildTdef(t, &RelatedPage, this);
    std::vector<Bytes> pages = SplitTableDefinition(kJet4, buffer, t.pages);
    for (size_t i = 0; i < pages.size(); ++i) image_.Set(t.pages[i], std::move(pages[i]));
  }
  image_.Set(0, BuildHeader());
  Bytes file;
  file.reserve(size_t{image_.size()} * kJet4.page_size);
  for (const Bytes& p : image_.pages()) {
    Bytes page = p;
    page.resize(kJet4.page_size, 0);  // a bitmap page a map did not need stays empty
    file.insert(file.end(), page.begin(), page.end());
  }
  return file;
}

// ---------------------------------------------------------------------------
// The comparison of the converted file with its source.

std::string Canon(const Value& v, bool props, JetVersion version, uint16_t code_page) {
  std::string s = std::to_string(v.type) + ":";
  if (v.null) return s + "null";
  switch (v.type) {
    case kTypeBoolean: case kTypeByte: case kTypeInt: case kTypeLong: case kTypeCurrency:
      return s + std::to_string(v.integer);
    case kTypeFloat: {
      float f = static_cast<float>(v.real);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      return s + std::to_string(bits);
    }
    case kTypeDouble: case kTypeDateTime: {
      uint64_t bits;
      std::memcpy(&bits, &v.real, 8);
      return s + std::to_string(bits);
    }
    case kTypeText: case kTypeMemo: return s + v.text;
    default:
      if (props) {
        std::optional<PropBlob> blob = ParseProps(v.bytes, version, code_page);
        if (!blob) return s + "unreadable properties";
        return s + PropsCanon(*blob);
      }
      return s + std::string(v.bytes.begin(), v.bytes.end());
  }
}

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
      if (a.name != b.name || a.real_index != b.real_index || a.index_type != b.index_type ||
          a.fk_role != b.fk_role || a.related_index != b.related_index ||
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

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> AccessObjectsKept(Database& db) {
  std::vector<std::string> kept;
  if (db.header().version != JetVersion::kJet3) return kept;
  for (const CatalogEntry& e : db.catalog()) {
    const char* kind = e.type == -32768   ? "form"
                       : e.type == -32766 ? "macro"
                       : e.type == -32764 ? "report"
                       : e.type == -32761 ? "module"
                       : e.type == -32756 ? "data access page"
                                          : nullptr;
    if (kind) kept.push_back(std::string(kind) + " \"" + e.name + "\"");
  }
  return kept;
}

const char kKeptObjectsNote[] =
    "kept as Access 97 stored them, not converted: Access 2000-2003 keeps its forms, reports, macros and "
    "modules in a storage of its own and does not read these; the tables, queries and relationships open as "
    "they are. To carry the objects over, open the Access 97 original in Access 2000-2003 and convert it there.";

std::string ConversionWorkFile(const std::string& destination) { return destination + ".jet4-work"; }

bool IsJet3Database(Env* env, const std::string& path, const CompactOptions& options) {
  OpenOptions open;
  open.password = options.password;
  return Database::Open(env ? env : Env::Default(), path, open)->header().version == JetVersion::kJet3;
}

CompactResult ConvertToJet4(const std::string& source, const std::string& destination,
                            const CompactOptions& options) {
  Env* env = options.env ? options.env : Env::Default();
  RefuseSourceInUse(env, source);
  OpenOptions open;
  open.password = options.password;
  open.lock_shared = true;
  std::unique_ptr<Database> db = Database::Open(env, source, open);
  if (env->Exists(destination)) throw Error(ErrorCode::kAlreadyExists, "Database already exists.");
  const std::string work = ConversionWorkFile(destination);
  if (env->Exists(work))
    throw Error(ErrorCode::kAlreadyExists, "Database already exists. (the work file '" + work + "' is in the way)");
  // A damaged source is refused before anything is written.
  if (options.check_source) options.check_source(*db);
  else RequireVerified(env, *db, options.password);
  Bytes image = Converter(*db, options).Run();

  bool work_made = false;
  try {
    {
      std::unique_ptr<WritableFile> out = env->CreateExclusive(work);
      work_made = true;
      out->Write(0, image.data(), image.size());
      out->Close();
    }
    Bytes().swap(image);
    CompactOptions compact = options;
    compact.target = TargetFormat::kSource;
    compact.check_source = nullptr;  // the work file is checked by the verifier
    CompactResult result = CompactDatabase(work, destination, compact);
    env->RemoveFile(work);
    work_made = false;
    try {
      OpenOptions back;
      back.password = options.password;
      std::unique_ptr<Database> dst = Database::Open(env, destination, back);
      CompareWithSource(*db, *dst);
    } catch (...) {
      env->RemoveFile(destination);
      env->SyncDir(DirName(destination));
      throw;
    }
    result.source_pages = static_cast<uint32_t>(db->pages().page_count());
    return result;
  } catch (...) {
    if (work_made) {
      try {
        env->RemoveFile(work);
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace jet
