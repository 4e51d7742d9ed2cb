// Conversion of a Jet 3 database into the Jet 4 format (see convert.h and
// convert.md): the work file made in memory row by row, then compacted
// into the destination and compared with the source.
#include "jet/write/convert.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/error.h"
#include "jet/format/code_pages.h"
#include "jet/format/data_page.h"
#include "jet/format/format.h"
#include "jet/format/header.h"
#include "jet/format/table_def.h"
#include "jet/format/text.h"
#include "jet/format/value.h"
#include "jet/keys/table_keys.h"
#include "jet/read/database.h"
#include "jet/verify/read_check.h"
#include "jet/write/convert_internal.h"
#include "jet/write/page_builders.h"

namespace jet {

namespace {

using namespace conversion;

// Jet 4 text: compressed (FF FE, one byte a character) when every
// character fits one byte and there are more than two, else plain UCS-2.
Bytes Jet4TextBytes(const std::string& utf8, bool compress) {
  std::u16string u = Utf8ToUtf16(utf8);
  Bytes out;
  // The two marker bytes pay off from three characters on: "abc" takes 5 bytes instead of 6, while
  // "ab" would take 4 either way. A character 0 or one above 0xFF anywhere sends the whole text to
  // the plain form.
  bool one_byte =
      compress && u.size() > 2 && std::all_of(u.begin(), u.end(), [](char16_t c) { return c >= 1 && c <= 0xFF; });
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
  // These three bytes are U+FFFD in UTF-8. The search covers the whole text, so a single undefined
  // byte is enough to stop the conversion.
  if (utf8.find("\xEF\xBF\xBD") != std::string::npos)
    Refuse(where + " holds a byte that the database's code page does not define");
}

// ---------------------------------------------------------------------------
// The work file, built in memory page by page.

class PageImage {
 public:
  // Hands out page numbers before the contents exist, so that structures can point at each other.
  // A page stays an empty buffer until Set fills it, and Run pads it to a full page of zeros if
  // nothing does. Numbers are indexes into the vector, so a page keeps its number for good.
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
  // Takes the row in two parts so that a chain piece can be given its pointer without first
  // joining the two. The returned place is final at once, but the page reaches the image only when
  // the next page starts or Finish is called. Pages are opened on demand, so a placer without rows
  // takes none.
  RowPointer Add(ByteSpan head, ByteSpan rest) {
    size_t n = head.size() + rest.size();
    if (!open_ || !builder_.Fits(n)) Start();
    uint8_t slot = builder_.Add(head, rest);
    return RowPointer{page_, slot};
  }
  // The next row goes on a page of its own, and is slot 0 there.
  RowPointer NextFreshPage() {
    // Closes the current page even when it has room left. The promised slot 0 holds only if the
    // next Add fits the empty page; otherwise Add would start yet another one.
    Start();
    return RowPointer{page_, 0};
  }
  // Must be called after the last row, or the page still in the builder is missing from the image.
  // Calling it again does nothing until another page is opened.
  void Finish() {
    if (open_) image_.Set(page_, builder_.Finish());
    open_ = false;
  }
  const PageSet& pages() const { return pages_; }
  uint32_t owner() const { return owner_; }

 private:
  void Start() {
    // The old page has to be stored before page_ changes, or its bytes would go under the new
    // page's number.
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
  // Points into an element of tables_. PlanTables gives tables_ and each index_maps their final
  // size before the first map is queued; growing either one later would leave this pointer
  // dangling until WriteMaps writes through it.
  RowPointer* target;
};

// Turns the source into a complete Jet 4 file image in one Run. PlanTables fixes every table's new
// id, WriteTable converts rows and builds indexes table by table, WriteMaps places the page maps,
// and Run then writes page 1, the definitions and the header, which depend on all of that. The
// steps share image_, whose next free number is the next page of the file, so no step may be moved
// without moving page numbers too.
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

  // The callback BuildTdef uses to translate the table ids in relationships; ctx is the Converter.
  // It needs new_page_ complete, so BuildTdef can run only after the first loop of PlanTables.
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

// Works in two passes because a definition can name other tables: the first gives each table its
// first page, which is its new id, and the second builds each definition to learn how many pages
// it needs.
void Converter::PlanTables() {
  std::vector<CatalogEntry> entries = db_.TableDefinitions();
  // New ids follow the order of the old ones. With pages 0 and 1 reserved first, tables at old
  // pages 2, 9 and 40 get 2, 3 and 4.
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
      // col_map is indexed by the old column number, and 0xFFFF marks a number without a column.
      // Checking here stops a bad index before any definition is built from it.
      for (const IndexColumn& c : r.columns)
        if (c.col_num >= t.col_map.size() || t.col_map[c.col_num] == 0xFFFF)
          Refuse("an index of \"" + e.name + "\" names a column the table does not have");
    }
    t.pages.push_back(image_.Reserve());
    new_page_[e.tdef_page()] = t.pages[0];
    tables_.push_back(std::move(t));
  }
  for (NewTable& t : tables_) {
    // The roots, maps and statistics are still blank here. The page count taken below stays right
    // only because filling them in later does not change the definition's length; Run builds the
    // definition again and spreads it over these same pages.
    t.index_maps.resize(t.source->real_indexes.size());
    t.index_roots.resize(t.source->real_indexes.size());
    t.index_stats.resize(t.source->real_indexes.size());
    Bytes buffer = BuildTdef(t, &RelatedPage, this);
    // Further pages come after the first pages of all tables, so a definition need not be
    // contiguous. With three tables at 2, 3 and 4, a first table that needs three pages gets 2, 5
    // and 6.
    uint32_t n = TableDefinitionPages(kJet4, buffer.size());
    while (t.pages.size() < n) t.pages.push_back(image_.Reserve());
  }
}

// Reorders a decoded source row into the new table's column order and adapts what the new file
// stores differently: ids of tables and the property blobs of the catalog. `where` is only for the
// messages of refusals.
std::vector<Value> Converter::MapValues(NewTable& t, std::vector<Value> src, const std::string& where) {
  std::vector<Value> out;
  out.reserve(t.columns.size());
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const NewColumn& c = t.columns[i];
    // A negative entry means the new column has no counterpart in the source, so each row gets a
    // null there.
    if (t.from_source[i] < 0) {
      out.push_back(Value::Null(c.type));
      continue;
    }
    // The value is moved out of src, so a source column can feed only one new column.
    Value v = std::move(src.at(static_cast<size_t>(t.from_source[i])));
    if (!v.error.empty()) Refuse(where + ", column \"" + c.name + "\": " + v.error);
    if (!v.null && (c.type == kTypeText || c.type == kTypeMemo))
      RequireDefinedText(v.text, where + ", column \"" + c.name + "\"");
    if (!v.null && IsIdColumn(t.entry.name, c.name)) {
      auto it = new_page_.find(static_cast<uint32_t>(v.integer));
      // A value that is not the old definition page of a table is kept as it is, since id columns
      // can also name other kinds of object.
      if (it != new_page_.end()) v.integer = it->second;
    }
    // The blob has text inside it in the database's code page, so it is parsed and written anew
    // instead of copied. Names and text values are checked first, for the same reason as text
    // columns.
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

// Returns the place of the value's first or only piece. The size limit used here must stay the one
// EncodeRow uses to choose between kSingle and kChain, or the field's kind would not match the
// layout.
RowPointer Converter::PlaceLongValue(RowPlacer& placer, ByteSpan value) {
  if (value.size() <= kSingleLongValue) return placer.Add(value, {});
  // A chain: every piece on a page of its own, one page after the other.
  size_t pieces = (value.size() + kChainPiece - 1) / kChainPiece;
  // The last page of a chain stays open, so a later short value can still share it; a later chain
  // starts a new page.
  RowPointer first = placer.NextFreshPage();
  RowPointer at = first;
  for (size_t i = 0; i < pieces; ++i) {
    size_t off = i * kChainPiece;
    size_t n = std::min(kChainPiece, value.size() - off);
    uint8_t next[4] = {0, 0, 0, 0};
    // Each piece begins with the pointer to the next one, written before that page exists. The
    // guess of page + 1 holds because nothing else reserves pages during this loop. Three pieces
    // from page 50 on point to 51 and 52, and the last holds four zero bytes.
    if (i + 1 < pieces) StoreU32(next, RowPointer{at.page + 1, 0}.Stored());
    RowPointer placed = placer.Add(ByteSpan(next, 4), value.subspan(off, n));
    // Catches a piece that did not fit its fresh page, or a page number taken in between; either
    // would leave the pointer already written in the previous piece wrong.
    if (placed != at) throw Error(ErrorCode::kInternal, "a long-value chain was not laid out page after page");
    if (i + 1 < pieces) at = placer.NextFreshPage();
  }
  return first;
}

// Builds the row as column count, fixed area, variable fields, their offsets and the presence
// mask. It goes over the columns twice, because whether a long value stays inline depends on the
// size of everything else. `lv` must have a placer for each memo and OLE column, as WriteTable
// sets up; the lookup below does not check.
Bytes Converter::EncodeRow(NewTable& t, const std::vector<Value>& values, std::map<uint16_t, RowPlacer>& lv,
                           const std::string& where) {
  const size_t ncols = t.columns.size();
  size_t fixed_len = 0;
  size_t nvar = 0;
  for (const NewColumn& c : t.columns) {
    if (c.fixed())
      fixed_len = std::max(fixed_len, size_t{c.fixed_offset} + FixedSize(c.type, c.length));
    else
      nvar = std::max(nvar, size_t{c.var_index} + 1);
  }
  Bytes mask((ncols + 7) / 8, 0);
  Bytes fixed(fixed_len, 0);
  std::vector<Bytes> var(nvar);
  // Long values: the bytes each would store, and whether it stays inline.
  std::vector<Bytes> lv_bytes(ncols);
  // The 4 covers the end-of-data offset and the count of variable columns. Ten columns with 20
  // fixed bytes and three variable columns start at 2 + 20 + 10 + 2 = 34 bytes.
  size_t row_size = 2 + fixed_len + (nvar ? 2 * nvar + 4 : 0) + mask.size();
  for (size_t i = 0; i < ncols; ++i) {
    const NewColumn& c = t.columns[i];
    const Value& v = values[i];
    // A Boolean has its value in the mask bit itself and takes no other bytes. It is handled
    // before the null test, so a null Boolean is stored by its integer, with 0 giving false.
    if (c.type == kTypeBoolean) {
      if (v.integer) mask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      continue;
    }
    if (v.null) continue;
    // A set bit means the column has a value. Column 10 is bit 2 of byte 1.
    mask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    Bytes b;
    switch (c.type) {
      case kTypeByte:
        b.push_back(static_cast<uint8_t>(v.integer));
        break;
      case kTypeInt:
        Put16(b, static_cast<uint16_t>(v.integer));
        break;
      case kTypeLong:
        Put32(b, static_cast<uint32_t>(v.integer));
        break;
      case kTypeCurrency:
        Put32(b, static_cast<uint32_t>(v.integer));
        // The cast to unsigned comes before the shift, so the sign bit of a negative amount is
        // moved like any other bit.
        Put32(b, static_cast<uint32_t>(static_cast<uint64_t>(v.integer) >> 32));
        break;
      case kTypeFloat: {
        float f = static_cast<float>(v.real);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        Put32(b, bits);
        break;
      }
      case kTypeDouble:
      case kTypeDateTime: {
        uint64_t bits;
        std::memcpy(&bits, &v.real, 8);
        Put32(b, static_cast<uint32_t>(bits));
        Put32(b, static_cast<uint32_t>(bits >> 32));
        break;
      }
      case kTypeText:
        b = Jet4TextBytes(v.text, c.ext_flags & 0x01);
        break;
      case kTypeMemo:
        lv_bytes[i] = Jet4TextBytes(v.text, c.ext_flags & 0x01);
        break;
      case kTypeOle:
        lv_bytes[i] = v.bytes;
        break;
      default:
        b = v.bytes;
        break;  // Binary, GUID
    }
    if (c.type == kTypeMemo || c.type == kTypeOle) {
      // Counts the 12-byte field of each long value up front, whether or not its data follows in
      // the row, so the inline decisions below start from the true minimum size.
      row_size += 12;
      continue;
    }
    if (c.fixed()) {
      size_t size = FixedSize(c.type, c.length);
      // A longer value would overwrite the column after it. A shorter one is accepted and leaves
      // zeros behind it.
      if (b.size() > size) Refuse(where + ", column \"" + c.name + "\": a value longer than its column");
      std::copy(b.begin(), b.end(), fixed.begin() + c.fixed_offset);
    } else {
      // The limit is on stored bytes, marker included: ten characters count as 12 compressed and
      // 20 plain.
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
    // The length shares a 32-bit word with the kind in the top byte, which leaves it 24 bits.
    if (data.size() > 0xFFFFFF) Refuse(where + ", column \"" + c.name + "\": a long value of 16 MiB or more");
    Bytes field(12, 0);
    // Room is given in column order. With the row at 1900 bytes and two values of 100, both short
    // enough to be inline, the first brings it to 2000 and stays; the second would make 2100 and
    // goes to a page of its column's placer.
    if (data.size() <= kInlineLongValue && row_size + data.size() <= 2048) {
      StoreU32(field.data(), static_cast<uint32_t>(data.size()) | (uint32_t{LongValueRef::kInline} << 24));
      field.insert(field.end(), data.begin(), data.end());
      row_size += data.size();
    } else {
      auto it = lv.find(c.col_num);
      RowPointer where_lv = PlaceLongValue(it->second, data);
      uint8_t kind = data.size() <= kSingleLongValue ? LongValueRef::kSingle : LongValueRef::kChain;
      StoreU32(field.data(), static_cast<uint32_t>(data.size()) | (uint32_t{kind} << 24));
      StoreU32(field.data() + kLvFieldPointer, where_lv.Stored());
    }
    var[c.var_index] = std::move(field);
  }
  Bytes row;
  Put16(row, static_cast<uint16_t>(ncols));
  row.insert(row.end(), fixed.begin(), fixed.end());
  std::vector<uint16_t> offsets;
  for (const Bytes& v : var) {
    // Offsets count from the start of the row, column count included. A null column adds no bytes
    // and so has the same offset as the field after it, or as the end of the data.
    offsets.push_back(static_cast<uint16_t>(row.size()));
    row.insert(row.end(), v.begin(), v.end());
  }
  if (nvar) {
    Put16(row, static_cast<uint16_t>(row.size()));  // eod
    // Offsets are stored last column first. With 4 fixed bytes and fields of 3 and 5 bytes, the
    // fields start at 6 and 9 and the numbers written are 14, 9, 6 and then the count 2.
    for (size_t i = nvar; i-- > 0;) Put16(row, offsets[i]);
    Put16(row, static_cast<uint16_t>(nvar));
  }
  row.insert(row.end(), mask.begin(), mask.end());
  // Offsets were cut to 16 bits above without a check; a row long enough to wrap them is refused
  // here, before it is placed.
  if (row.size() > DataPageBuilder::MaxRow(kJet4))
    Refuse(where + ": the row is too long for a page of the 2000 format (" + std::to_string(row.size()) + " bytes)");
  return row;
}

// Makes the map's row now and leaves only its placing to WriteMaps. A map whose row would pass a
// quarter of a page becomes a reference map, with its bitmap on pages of its own. `pages` must be
// complete, since later additions are not seen.
void Converter::QueueMap(const PageSet& pages, RowPointer* target) {
  if (FitsInline(kJet4, pages, kJet4.page_size / 4)) {
    maps_.push_back({InlineMapRow(kJet4, pages), target});
    return;
  }
  uint32_t first = image_.size();
  uint32_t n = CountBitmapPages(kJet4, pages);
  // ReferenceMap writes the bitmap pages' numbers into the row, so the pages are reserved first,
  // in one run from `first`.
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

// Converts one table from rows to index trees. The rows go first because index entries need their
// new places, and the maps are queued last because only then are the page sets complete. The whole
// table is held in memory meanwhile.
void Converter::WriteTable(NewTable& t) {
  const TableDef& src = *t.source;
  if (options_.progress) {
    CompactProgress p;
    p.done = rows_done_;
    // The definitions may state fewer rows than are found; the larger number keeps done from
    // passing total.
    p.total = std::max(rows_total_, rows_done_);
    p.table = t.entry.name;
    p.stage = Stage::kReading;  // the source is read and the work file made in memory
    options_.progress(p);
  }
  RowPlacer data(image_, t.pages[0]);
  std::map<uint16_t, RowPlacer> lv;
  // One placer per long-value column, because each column has its own map of owned pages.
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
  std::stable_sort(records.begin(), records.end(),
                   [](const RowRecord& a, const RowRecord& b) { return a.data_location < b.data_location; });
  for (const RowRecord& rec : records) {
    std::string at = "table \"" + t.entry.name + "\", row at page " + std::to_string(rec.location.page) + " slot " +
                     std::to_string(rec.location.row);
    std::vector<Value> values = MapValues(t, db_.DecodeRow(src, rec.bytes), at);
    Bytes row = EncodeRow(t, values, lv, at);
    where.push_back(data.Add(row, {}));
    // The reference leads to pages of the source and means nothing in the new file. The values are
    // kept only for building index keys.
    for (Value& v : values) v.lv = LongValueRef{};
    all.push_back(std::move(values));
  }
  // The scanner knows what it skipped only after the whole scan, so the test comes after the loop.
  // Nothing is on disk yet at this point.
  if (!scan.skipped_pages().empty() || !scan.broken_moves().empty())
    Refuse("table \"" + t.entry.name + "\" has pages or rows that cannot be read (repair it first)");
  // Stores the pages still being filled; otherwise the maps queued below would list pages that
  // stay blank in the image.
  data.Finish();
  for (auto& [col, placer] : lv) placer.Finish();
  t.rows = static_cast<uint32_t>(all.size());
  rows_done_ += all.size();

  // The indexes, from the converted rows, in Jet 4 keys.
  Bytes tdef = BuildTdef(t, &RelatedPage, this);
  // Pads the definition to whole pages before decoding, so 5000 bytes become 8192. Keys are then
  // resolved from the Jet 4 definition, with its new column numbers, and not from the source's.
  tdef.resize(((tdef.size() + kJet4.page_size - 1) / kJet4.page_size) * kJet4.page_size, 0);
  TableDef def4 = DecodeTableDef(kJet4, std::move(tdef), t.pages[0], 1252);
  std::vector<IndexedRow> indexed(all.size());
  // Entries point into `all`, which must not change until the indexes are built; where[i] and
  // all[i] describe the same row.
  for (size_t i = 0; i < all.size(); ++i) indexed[i] = IndexedRow{where[i], &all[i]};
  for (size_t i = 0; i < def4.real_indexes.size(); ++i) {
    const RealIndexDef& real = def4.real_indexes[i];
    if (auto why = UnsupportedIndexReason(JetVersion::kJet4, def4, real))
      Refuse("an index of \"" + t.entry.name + "\": " + *why);
    IndexKeyDef keydef = ResolveIndexKey(JetVersion::kJet4, def4, real);
    std::vector<Bytes> leaves = BuildLeafEntries(keydef, indexed);
    // Uniqueness in the source is not enough, because values that had different keys there can
    // share one under the Jet 4 key encoding.
    if (keydef.unique && !UniqueViolations(keydef, leaves).empty())
      Refuse("a unique index of \"" + t.entry.name + "\" would hold a key twice in the 2000 format's sort order");
    EntryList entries;
    for (const Bytes& e : leaves) entries.Append(e);
    entries = SortIndexEntries(std::move(entries));
    t.index_stats[i] = {static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(DistinctKeys(leaves))};
    // The layout gives the page count before any page is made, so the tree can be reserved as one
    // run and built with its final page numbers.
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
  // The map of pages with free space is left empty, so no page is offered for further rows.
  QueueMap(PageSet(), &t.data_maps.free);
  for (auto& [col, placer] : lv) {
    QueueMap(placer.pages(), &t.lv_maps[col].owned);
    QueueMap(PageSet(), &t.lv_maps[col].free);
  }
}

// Runs after the last QueueMap and before Run builds the definitions for the last time, since
// those carry the pointers filled in here. The host pages are given owner 0, so they belong to no
// table.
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
    // Decoded rows come in column-number order, so the two columns' positions in that list are
    // also their positions in each row.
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
  // The clock's time is used without a time zone. Noon on 1 January 1970 gives 25569.5.
  return 25569.0 + now / 86400.0;  // OLE date of the Unix epoch, plus days
}

Bytes Converter::BuildHeader() const {
  const DatabaseHeader& src = db_.header();
  std::u16string password;
  if (src.has_password) {
    std::string text = DecodeCodePage(StoredJet3Password(src), src.code_page);
    RequireDefinedText(text, "the database password");
    password = Utf8ToUtf16(text);
  }
  return BuildJet4HeaderFromJet3(src, CreationDate(), password);
}

// Refuses what the engine cannot convert before any work, then fills the image. All pages must be
// reserved before the free-page map is made, because that map covers the file at its final size.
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
  // Page 1 holds both map rows, so the first may use what the second leaves, less 2 bytes for the
  // second one's slot.
  const size_t max_row = DataPageBuilder::MaxRow(kJet4) - second.size() - 2;
  uint32_t total = image_.size();
  uint32_t extra = CountGlobalBitmapPages(kJet4, total, max_row);
  // Bitmap pages are pages of the file too, so the map must cover them as well. If one page is
  // enough for `total` but adding it calls for a second, extra becomes 2 and the count is tried
  // again until it agrees with itself.
  while (CountGlobalBitmapPages(kJet4, total + extra, max_row) != extra)
    extra = CountGlobalBitmapPages(kJet4, total + extra, max_row);
  uint32_t first_bitmap = image_.size();
  for (uint32_t i = 0; i < extra; ++i) image_.Reserve();
  MapImage global = GlobalMap(kJet4, image_.size(), max_row, first_bitmap);
  for (auto& [page, bytes] : global.bitmap_pages) image_.Set(page, std::move(bytes));
  DataPageBuilder page1(kJet4, 1);
  // The order sets the slots: the free-page map comes first on the page and the empty map second.
  page1.Add(global.row);
  page1.Add(second);
  image_.Set(1, page1.Finish());
  for (NewTable& t : tables_) {
    // Built again now that index roots, row counts and map pointers are known; the pages are those
    // PlanTables reserved.
    Bytes buffer = BuildTdef(t, &RelatedPage, this);
    std::vector<Bytes> pages = SplitTableDefinition(kJet4, buffer, t.pages);
    for (size_t i = 0; i < pages.size(); ++i) image_.Set(t.pages[i], std::move(pages[i]));
  }
  image_.Set(0, BuildHeader());
  Bytes file;
  file.reserve(size_t{image_.size()} * kJet4.page_size);
  // Pages are joined in number order, each cut or padded to the full size, so page n starts at n
  // times the page size.
  for (const Bytes& p : image_.pages()) {
    Bytes page = p;
    page.resize(kJet4.page_size, 0);  // a bitmap page a map did not need stays empty
    file.insert(file.end(), page.begin(), page.end());
  }
  return file;
}

// "/a/b.mdb" gives "/a", "/b.mdb" gives "/", and a bare name gives an empty string.
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Lists the catalog's Access objects as text such as form "Main", for the caller to report.
// Catalog entries of other types are passed over, and a database that is not Jet 3 gives an empty
// list.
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

// The name depends only on the destination, so a file left by an interrupted run is found by the
// next one, which then stops instead of overwriting it.
std::string ConversionWorkFile(const std::string& destination) { return destination + ".jet4-work"; }

// Opens the database in full to read its version, so a wrong password or an unreadable file ends
// in the error of Open, not in false.
bool IsJet3Database(Env* env, const std::string& path, const CompactOptions& options) {
  OpenOptions open;
  open.password = options.password;
  return Database::Open(env ? env : Env::Default(), path, open)->header().version == JetVersion::kJet3;
}

// Converts in memory, writes the image to a work file, compacts that into the destination and
// compares the result with the source. The source handle stays open throughout, because the final
// comparison reads it.
CompactResult ConvertToJet4(const std::string& source, const std::string& destination, const CompactOptions& options) {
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
  if (options.check_source)
    options.check_source(*db);
  else
    RequireVerified(env, *db, options.password);
  Bytes image = Converter(*db, options).Run();

  bool work_made = false;
  try {
    {
      std::unique_ptr<WritableFile> out = env->CreateExclusive(work);
      // Set only once the file was created here, so that the cleanup below does not delete a file
      // that someone else made in the meantime.
      work_made = true;
      out->Write(0, image.data(), image.size());
      out->Close();
    }
    // Gives the image's memory back before compaction starts; clear() would keep the allocation.
    Bytes().swap(image);
    CompactOptions compact = options;
    // The work file is already Jet 4, so the compaction keeps its format and does not ask for
    // another conversion.
    compact.target = TargetFormat::kSource;
    compact.check_source = nullptr;  // the work file is checked by the verifier
    CompactResult result = CompactDatabase(work, destination, compact);
    env->RemoveFile(work);
    work_made = false;
    try {
      OpenOptions back;
      back.password = options.password;
      std::unique_ptr<Database> dst = Database::Open(env, destination, back);
      conversion::CompareWithSource(*db, *dst);
    } catch (...) {
      // A destination that cannot be opened or differs from the source is not left behind, and the
      // directory is synced so that the removal lasts.
      env->RemoveFile(destination);
      env->SyncDir(DirName(destination));
      throw;
    }
    // Compaction read the work file, so the page count is replaced by that of the database the
    // caller named.
    result.source_pages = static_cast<uint32_t>(db->pages().page_count());
    return result;
  } catch (...) {
    if (work_made) {
      // A failure to delete the work file is swallowed so that the error that stopped the
      // conversion is the one the caller gets.
      try {
        env->RemoveFile(work);
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace jet
