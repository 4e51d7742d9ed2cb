#include "jet/repair/salvage.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>

#include "jet/format/data_page.h"
#include "jet/read/database.h"
#include "jet/base/error.h"
#include "jet/format/index_page.h"
#include "jet/base/memory_env.h"
#include "jet/write/page_builders.h"
#include "jet/format/page_source.h"
#include "jet/format/row.h"
#include "jet/keys/table_keys.h"
#include "jet/format/text.h"
#include "jet/format/usage_map.h"

namespace jet {
namespace {

constexpr uint8_t kDataPageType = 0x01;
constexpr uint8_t kTdefPageType = 0x02;
constexpr uint16_t kDeletedFlags = 0xC000;

// Offsets inside the index records of a table definition.
size_t IndexRootOffset(const Format& f) { return f.jet4() ? 38 : 34; }
size_t RelatedTableOffset(const Format& f) { return f.jet4() ? 17 : 13; }
size_t RelatedIndexOffset(const Format& f) { return f.jet4() ? 13 : 9; }

struct KeptRow {
  RowPointer location;  // the addressing slot (index entries point here)
  std::vector<Value> values;
  RowPointer data;  // where its bytes are (differs for moved rows)
};

// A row that is sound but cannot stay in its table, and why.
struct Misfit {
  KeptRow row;
  std::string why;
};

// Re-encodes a row from its head (the column count and the fixed area),
// its variable fields (slot order) and its null mask. Jet 3 rows are
// written only when they stay shorter than 256 bytes (no jump table).
std::optional<Bytes> EncodeRow(const Format& f, ByteSpan head, const std::vector<Bytes>& var, ByteSpan mask) {
  Bytes row(head.begin(), head.end());
  std::vector<size_t> offsets;
  for (const Bytes& v : var) {
    offsets.push_back(row.size());
    row.insert(row.end(), v.begin(), v.end());
  }
  offsets.push_back(row.size());  // end of the variable data
  const size_t n = var.size();
  if (f.jet4()) {
    for (size_t i = n + 1; i-- > 0;) {
      uint8_t b[2];
      StoreU16(b, static_cast<uint16_t>(offsets[i]));
      row.insert(row.end(), b, b + 2);
    }
    uint8_t b[2];
    StoreU16(b, static_cast<uint16_t>(n));
    row.insert(row.end(), b, b + 2);
  } else {
    for (size_t i = n + 1; i-- > 0;) row.push_back(static_cast<uint8_t>(offsets[i]));
    row.push_back(static_cast<uint8_t>(n));
    if (row.size() + mask.size() > 256 || n > 255) return std::nullopt;
  }
  row.insert(row.end(), mask.begin(), mask.end());
  return row;
}

// The value of a key of one Long column: a flag byte, then the value
// big-endian with its sign bit flipped (all inverted when descending).
std::optional<uint32_t> LongKeyValue(ByteSpan key, bool ascending) {
  if (key.size() != 5) return std::nullopt;
  uint32_t v = uint32_t{key[1]} << 24 | uint32_t{key[2]} << 16 | uint32_t{key[3]} << 8 | key[4];
  if (!ascending) v = ~v;
  return v ^ 0x80000000u;
}

class Salvager {
 public:
  Salvager(const Bytes& bytes, const std::string& path, const SalvageOptions& options)
      : path_(path), catalog_damaged_(options.catalog_damaged) {
    OpenOptions open;
    open.password = options.password;
    open.cache_pages = 256;
    try {
      db_ = Database::OpenFile(std::make_unique<ByteViewFile>(bytes), path, open);
    } catch (const Error& e) {
      if (e.code() == ErrorCode::kCorrupt)
        throw Error(ErrorCode::kCorrupt, "Nothing in the database '" + path + "' can be salvaged: " + e.what());
      throw;
    }
    f_ = &db_->format();
    const uint64_t whole = uint64_t{db_->pages().page_count()} * f_->page_size;
    out_.image.reserve(whole + whole / 4);  // room for the pages salvage appends
    out_.image.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(bytes.size(), whole)));
    out_.image.resize(whole);
  }

  SalvageResult Run();

 private:
  uint8_t* PageBytes(uint32_t n) { return out_.image.data() + uint64_t{n} * f_->page_size; }
  uint32_t PageCount() const { return static_cast<uint32_t>(out_.image.size() / f_->page_size); }
  uint32_t AppendPage(const Bytes& page) {
    uint32_t n = PageCount();
    out_.image.insert(out_.image.end(), page.begin(), page.end());
    out_.image.resize(uint64_t{n + 1} * f_->page_size);
    return n;
  }
  // Where byte `offset` of a table definition's logical buffer is in the
  // image: the whole first page, then bytes 8.. of each continuation page.
  uint8_t* TdefByte(const TableDef& def, size_t offset) {
    const size_t ps = f_->page_size;
    if (offset < ps) return PageBytes(def.pages[0]) + offset;
    size_t k = (offset - ps) / (ps - 8) + 1;
    if (k >= def.pages.size()) throw Error(ErrorCode::kInternal, "table definition offset past its pages");
    return PageBytes(def.pages[k]) + 8 + (offset - ps) % (ps - 8);
  }
  void DeleteSlot(RowPointer where) {
    uint8_t* slot = PageBytes(where.page) + f_->data_header_length + 2 * size_t{where.row};
    StoreU16(slot, static_cast<uint16_t>(LoadU16(slot) | kDeletedFlags));
    deleted_.insert(where.Stored());
  }
  Finding Loss(FindingKind kind, const std::string& table, uint32_t page, int row, std::string message) {
    Finding f;
    f.severity = Severity::kError;
    f.kind = kind;
    f.table = table;
    f.page = page;
    f.row = row;
    f.message = std::move(message);
    f.repairable = true;
    return f;
  }
  void Lost(FindingKind kind, const std::string& table, uint32_t page, int row, std::string message) {
    out_.lost.push_back(Loss(kind, table, page, row, std::move(message)));
  }
  void Fixed(FindingKind kind, const std::string& table, uint32_t page, std::string message) {
    Finding f = Loss(kind, table, page, kNoRow, std::move(message));
    f.severity = Severity::kWarning;
    out_.fixed.push_back(std::move(f));
  }
  std::string PageList(const std::vector<uint32_t>& pages) const {
    std::string s;
    for (size_t i = 0; i < pages.size() && i < 20; ++i) s += (i ? ", " : "") + std::to_string(pages[i]);
    if (pages.size() > 20) s += ", ... (" + std::to_string(pages.size()) + " in all)";
    return s.empty() ? "none" : s;
  }
  // Data pages whose header names `owner` and that the free-page map calls
  // in use.
  std::vector<uint32_t> PagesOwnedBy(uint32_t owner);
  // The data pages of a table whose usage map (read) does not list them
  // but that hold rows the table still has: pages in a part of the map
  // that cannot be read, and pages a lost map bit hid (HiddenPages).
  // Pages left behind by a rewrite are reported as dropped.
  std::vector<uint32_t> UnlistedPagesToKeep(const CatalogEntry& e, const TableDef& def, const UsageMap& map);
  void ReadTables();
  void SalvageRows(const CatalogEntry& e, const TableDef& def, std::vector<KeptRow>* rows, PageSet* accepted);
  // Rows that collide under a unique index: taken out of their tables
  // (and their slots deleted), by table. Rows whose foreign key names no
  // row stay, and are listed in out_.unrelated.
  std::map<size_t, std::vector<Misfit>> SelectMisfits(std::vector<std::vector<KeptRow>>& rows);
  void CreateRecoveryTable(const CatalogEntry& e, const TableDef& def, const std::vector<Misfit>& rows);
  // A catalog row modelled on `model` (a catalog row of a table) for the
  // user table defined at `tdef_page`, named `name` (flags 0); its long
  // values (the model's properties) are left out.
  std::optional<Bytes> CatalogRow(ByteSpan model, uint32_t tdef_page, const std::string& name);
  // The bytes of a kept catalog row (a moved row followed), or nullopt.
  std::optional<Bytes> CatalogRowBytes(const CatalogEntry& e);
  // Where a catalog row's bytes are (a moved row followed), or nullopt.
  std::optional<RowPointer> CatalogRowData(const CatalogEntry& e);
  // A catalog row of another type whose id names a table definition that
  // no table row names is a table's row whose type was damaged (the
  // verifier reports it): its type is made 1 again in the image. False
  // when the row is not such a row, or its type cannot be written.
  bool RestoreTableType(const CatalogEntry& e);
  std::string UniqueTableName(const std::string& wanted);
  Bytes ImageRow(RowPointer data);
  void RewriteUsageMap(const TableDef& def, const PageSet& pages);
  void RebuildIndexes(const CatalogEntry& e, const TableDef& def, const std::vector<KeptRow>& rows);
  // The stored entries of `ri` that name the kept rows, in order, when its
  // tree walks cleanly in order and names each kept row it holds once;
  // otherwise false with why in *unsound.
  bool StoredEntriesOfRows(const TableDef& def, const RealIndexDef& ri, const std::vector<KeptRow>& rows,
                           std::vector<Bytes>* entries, std::string* unsound);
  void ClearLostReferences(const CatalogEntry& e, const TableDef& def);
  // ACE: deletes the rows of MSysComplexColumns that tie a complex column
  // to a table or hidden table that is lost.
  void DropLostComplexColumns(std::vector<std::vector<KeptRow>>& rows);
  void RecoverOrphanDefinitions();
  // The ids the catalog's index on "Id" holds, or nullopt when it cannot be
  // read whole.
  std::optional<std::set<uint32_t>> CatalogIndexIds();
  // Names the objects whose catalog rows are lost and that did not come
  // back: the catalog's index on Id still holds an entry for each.
  void NameLostCatalogRows();

  std::string path_;
  bool catalog_damaged_;
  std::unique_ptr<Database> db_;
  const Format* f_ = nullptr;
  SalvageResult out_;
  UsageMap global_;
  bool have_global_ = false;
  std::unordered_set<uint32_t> deleted_;                          // stored row pointers deleted in the image
  std::vector<std::pair<CatalogEntry, const TableDef*>> tables_;  // kept
  std::set<uint32_t> kept_ids_, lost_ids_;
  // Data pages in use by the owner named in their header (PagesOwnedBy).
  bool owners_scanned_ = false;
  std::map<uint32_t, std::vector<uint32_t>> owned_by_;
  std::set<uint32_t> tdef_pages_;  // every page of every kept definition
  // New catalog rows (recovered tables), on a page appended to the image.
  uint32_t new_catalog_page_ = 0;
  std::vector<Bytes> new_catalog_rows_;
  std::vector<std::string> new_table_names_;
};

std::vector<uint32_t> Salvager::PagesOwnedBy(uint32_t owner) {
  if (!owners_scanned_) {
    // One pass over the file, the first time it is needed.
    owners_scanned_ = true;
    for (uint32_t p = 3; p < db_->pages().page_count(); ++p) {
      if (have_global_ && global_.Contains(p)) continue;
      PageRef page = db_->pages().Page(p);
      if ((*page)[0] == kDataPageType) owned_by_[LoadU32(page->data() + 4)].push_back(p);
    }
  }
  auto it = owned_by_.find(owner);
  return it == owned_by_.end() ? std::vector<uint32_t>{} : it->second;
}

std::vector<uint32_t> Salvager::UnlistedPagesToKeep(const CatalogEntry& e, const TableDef& def, const UsageMap& map) {
  PageSource& ps = db_->pages();
  auto rows_text = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); };
  uint64_t listed_rows = 0;
  for (uint32_t p : map.pages) {
    if (p < 3 || tdef_pages_.count(p)) continue;
    PageRef page = ps.Page(p);
    if ((*page)[0] == kDataPageType && LoadU32(page->data() + 4) == def.page)
      listed_rows += CountedRows(*f_, ByteSpan(*page));
  }
  std::vector<UnlistedPage> unlisted;
  for (uint32_t p : PagesOwnedBy(def.page)) {
    if (map.Contains(p) || tdef_pages_.count(p)) continue;
    const unsigned rows = CountedRows(*f_, ByteSpan(*ps.Page(p)));
    if (rows > 0) unlisted.push_back(UnlistedPage{p, rows});
  }
  UnlistedPages sorted = SortUnlistedPages(ps, def, true, map.unread, listed_rows, unlisted);
  std::vector<uint32_t> keep;
  for (const UnlistedPage& u : sorted.unread) {
    keep.push_back(u.page);
    Fixed(FindingKind::kUsageMap, e.name, u.page,
          "data page " + std::to_string(u.page) + " of table '" + e.name +
              "' lies where its usage map cannot be read (a bitmap page is lost); found by its owner field, its " +
              rows_text(u.rows) + " are kept");
  }
  for (const UnlistedPage& u : sorted.hidden) {
    keep.push_back(u.page);
    Fixed(FindingKind::kUsageMap, e.name, u.page,
          "the usage map of table '" + e.name + "' had lost data page " + std::to_string(u.page) + "; its " +
              rows_text(u.rows) + " (" +
              (u.indexed ? "named by the table's indexes" : "counted by the table's stored row count") +
              ") are back in the table");
  }
  for (const UnlistedPage& u : sorted.left_behind)
    Fixed(FindingKind::kPageLeaked, e.name, u.page,
          "data page " + std::to_string(u.page) + " names table '" + e.name + "' but its usage map does not list it" +
              (sorted.choice.exact ? ""
                                   : " (no choice of such pages makes up the " + std::to_string(sorted.choice.rest) +
                                         " rows the stored row count has beyond the rows found)") +
              ": a page left behind by a rewrite of the table; its " + rows_text(u.rows) +
              ", which the table no longer holds, are dropped");
  return keep;
}

void Salvager::ReadTables() {
  std::vector<CatalogEntry> entries;
  std::set<uint32_t> table_ids;
  for (const CatalogEntry& e : db_->catalog())
    if (e.names_definition()) table_ids.insert(static_cast<uint32_t>(e.id));
  for (const CatalogEntry& e : db_->catalog()) {
    if (e.names_definition()) {
      entries.push_back(e);
    } else if (!table_ids.count(static_cast<uint32_t>(e.id)) && RestoreTableType(e)) {
      CatalogEntry table = e;
      table.type = 1;
      entries.push_back(table);
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CatalogEntry& a, const CatalogEntry& b) { return a.tdef_page() < b.tdef_page(); });
  for (size_t i = 0; i < entries.size(); ++i) {
    const CatalogEntry& e = entries[i];
    if (i > 0 && entries[i - 1].tdef_page() == e.tdef_page()) {
      DeleteSlot(e.location);
      Fixed(FindingKind::kCatalog, e.name, e.location.page,
            "a second catalog row named the definition on page " + std::to_string(e.tdef_page()) + " of table '" +
                entries[i - 1].name + "'; it was removed");
      continue;
    }
    std::string why;
    const TableDef* def = nullptr;
    if (!db_->pages().HasPage(e.tdef_page())) {
      why = "its definition page " + std::to_string(e.tdef_page()) + " lies past the end of the file";
    } else {
      try {
        def = &db_->GetTableDef(e.tdef_page());
      } catch (const Error& err) {
        why = err.what();
      }
    }
    if (def != nullptr && def->tdef_len != def->end_offset) {
      // The definition decodes; only its stored length is wrong, and the
      // writer copies that many bytes.
      StoreU32(TdefByte(*def, 8), static_cast<uint32_t>(def->end_offset));
      Fixed(FindingKind::kTableDefinition, e.name, def->page,
            "the definition of table '" + e.name + "' stored a length of " + std::to_string(def->tdef_len) +
                " bytes for the " + std::to_string(def->end_offset) + " it holds; the length was corrected");
    }
    if (def == nullptr) {
      if (e.tdef_page() == kCatalogPage)
        throw Error(ErrorCode::kCorrupt, "Nothing in the database '" + path_ +
                                             "' can be salvaged: the catalog's definition cannot be read (" + why +
                                             ")");
      DeleteSlot(e.location);
      lost_ids_.insert(e.tdef_page());
      Lost(FindingKind::kTableDefinition, e.name, e.tdef_page(), kNoRow,
           "table '" + e.name + "' is lost: " + why + "; its data pages: " + PageList(PagesOwnedBy(e.tdef_page())));
      continue;
    }
    kept_ids_.insert(e.tdef_page());
    for (uint32_t p : def->pages) tdef_pages_.insert(p);
    tables_.emplace_back(e, def);
  }
}

void Salvager::SalvageRows(const CatalogEntry& e, const TableDef& def, std::vector<KeptRow>* rows,
                           PageSet* accepted_out) {
  PageSource& ps = db_->pages();
  const size_t lost_before = out_.lost.size();
  std::vector<uint32_t> candidates;
  bool map_complete = false;  // the map told about every page of the file
  const size_t rows_before = rows->size();
  try {
    UsageMap map = ReadUsageMap(ps, def.usage_map);
    candidates = map.pages;
    if (map.bits_past_end > 0)
      Lost(FindingKind::kPageOutOfRange, e.name, kNoPage, kNoRow,
           std::to_string(map.bits_past_end) + " data page(s) of table '" + e.name +
               "' lie past the end of the file; the rows on them are lost");
    for (const std::string& p : map.problems)
      Fixed(FindingKind::kUsageMapFormat, e.name, def.usage_map.page, "usage map of table '" + e.name + "': " + p);
    std::vector<uint32_t> unlisted = UnlistedPagesToKeep(e, def, map);
    candidates.insert(candidates.end(), unlisted.begin(), unlisted.end());
    map_complete = map.unread.empty() && map.bits_past_end == 0;
  } catch (const Error& err) {
    candidates = PagesOwnedBy(def.page);
    Fixed(FindingKind::kUsageMapFormat, e.name, def.usage_map.page,
          "the usage map of table '" + e.name + "' cannot be read (" + err.what() +
              "); its data pages were found by their headers");
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  auto is_table_page = [&](uint32_t p, const DataPage& dp) {
    (void)p;
    return dp.type == kDataPageType && dp.owner == def.page && dp.error.empty();
  };
  // Columns some index is built on: the only values kept beyond the check.
  std::set<uint16_t> keyed;
  for (const RealIndexDef& ri : def.real_indexes)
    for (const IndexColumn& ic : ri.columns) keyed.insert(ic.col_num);
  std::vector<const ColumnDef*> cols = def.ColumnsByNumber();
  PageSet accepted;
  std::vector<RowPointer> copies;  // moved-to copies met on the pages
  std::set<uint32_t> targets;      // where the table's moved-row pointers lead
  auto lose = [&](RowPointer at, const std::string& why) {
    DeleteSlot(at);
    Lost(FindingKind::kRowStructure, e.name, at.page, at.row,
         "row " + std::to_string(at.row) + " on page " + std::to_string(at.page) + " of table '" + e.name +
             "' is lost: " + why);
  };
  // Keeps the row addressed at `at` whose bytes are at `data` (slot `ds`),
  // or loses it when it does not fit the definition.
  auto take = [&](RowPointer at, RowPointer data, const Slot& ds) {
    Bytes bytes = ReadRowBytes(ps, data);
    RowLayout layout;
    std::string err;
    if (!ParseRowLayout(*f_, def, bytes, &layout, &err)) {
      lose(at, "it does not fit the table's definition (" + err + ")");
      return false;
    }
    KeptRow kept;
    kept.location = at;
    kept.data = data;
    try {
      kept.values = db_->DecodeRow(def, bytes, true);
    } catch (const Error& x) {
      lose(at, std::string("it cannot be decoded (") + x.what() + ")");
      return false;
    }
    for (size_t k = 0; k < cols.size() && k < kept.values.size(); ++k) {
      Value& v = kept.values[k];
      if (v.error.empty() && cols[k]->is_long_value() && !keyed.count(cols[k]->col_num)) {
        // Read whole to prove it readable; kept only when an index needs it.
        Bytes().swap(v.bytes);
        std::string().swap(v.text);
      }
      if (v.error.empty()) continue;
      // The value cannot be read whole: it becomes NULL (null-mask bit
      // cleared in the row's stored bytes).
      size_t bit = cols[k]->col_num;
      if (bit / 8 >= layout.null_mask_length) continue;
      uint8_t* row = PageBytes(data.page) + ds.start;
      row[layout.null_mask_offset + bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
      Lost(FindingKind::kLongValue, e.name, at.page, at.row,
           "the value of column '" + cols[k]->name + "' in row " + std::to_string(at.row) + " on page " +
               std::to_string(at.page) + " of table '" + e.name + "' is lost (" + v.error + "); it is now empty");
      v = Value::Null(v.type);
    }
    rows->push_back(std::move(kept));
    return true;
  };
  for (uint32_t p : candidates) {
    if (p < 3 || tdef_pages_.count(p)) {
      Fixed(
          FindingKind::kUsageMap, e.name, p,
          "the usage map of table '" + e.name + "' listed page " + std::to_string(p) + ", which is no data page of it");
      continue;
    }
    PageRef page = ps.Page(p);
    DataPage dp = ParseDataPage(*f_, *page);
    if (!is_table_page(p, dp)) {
      if (dp.type == kDataPageType && dp.error.empty() && (kept_ids_.count(dp.owner) || dp.owner == kLvalOwner)) {
        Fixed(FindingKind::kUsageMap, e.name, p,
              "the usage map of table '" + e.name + "' listed page " + std::to_string(p) +
                  ", which belongs to another structure");
      } else if (dp.owner == kLvalOwner) {
        // Another type with a long-value page's header (type 9 pages that
        // Access leaves among its free pages): nothing of this table.
        Fixed(FindingKind::kUsageMap, e.name, p,
              "the usage map of table '" + e.name + "' listed page " + std::to_string(p) +
                  ", an old long-value page (type " + std::to_string(dp.type) + ") that holds none of its rows");
      } else {
        Lost(FindingKind::kPageType, e.name, p, kNoRow,
             "data page " + std::to_string(p) + " of table '" + e.name + "' cannot be read (" +
                 (dp.error.empty() ? "it is no data page of the table" : dp.error) + "); the rows on it are lost");
      }
      continue;
    }
    accepted.Add(p);
    // Slots whose bytes are shared with another slot.
    std::vector<bool> overlapping(dp.slots.size(), false);
    {
      std::vector<std::pair<std::pair<uint16_t, uint16_t>, size_t>> spans;
      for (size_t i = 0; i < dp.slots.size(); ++i) {
        const Slot& s = dp.slots[i];
        if (s.deleted() || !s.valid || s.length() == 0) continue;
        spans.push_back({{s.start, s.end}, i});
      }
      std::sort(spans.begin(), spans.end());
      uint16_t reach = 0;
      size_t reach_slot = 0;
      for (size_t k = 0; k < spans.size(); ++k) {
        if (k > 0 && spans[k].first.first < reach) {
          overlapping[spans[k].second] = true;
          overlapping[reach_slot] = true;
        }
        if (spans[k].first.second > reach) {
          reach = spans[k].first.second;
          reach_slot = spans[k].second;
        }
      }
    }
    for (size_t i = 0; i < dp.slots.size(); ++i) {
      const Slot& s = dp.slots[i];
      RowPointer at{p, static_cast<uint8_t>(i)};
      if (s.deleted()) continue;
      if (s.moved_copy()) {
        if (s.valid && !overlapping[i]) copies.push_back(at);
        continue;
      }
      if (deleted_.count(at.Stored())) continue;
      if (!s.valid) {
        lose(at, "its offset lies outside the page's row area");
        continue;
      }
      if (overlapping[i]) {
        lose(at, "its bytes overlap another row");
        continue;
      }
      RowPointer data = at;
      Slot ds = s;
      if (s.moved()) {
        auto b = SlotBytes(dp, *page, static_cast<unsigned>(i));
        if (!b || b->size() < 4) {
          lose(at, "its moved-row pointer is cut short");
          continue;
        }
        data = RowPointer::FromStored(LoadU32(b->data()));
        targets.insert(data.Stored());
        bool ok = false;
        if (data.page != p && ps.HasPage(data.page) &&
            std::binary_search(candidates.begin(), candidates.end(), data.page)) {
          PageRef tp = ps.Page(data.page);
          DataPage tdp = ParseDataPage(*f_, *tp);
          if (is_table_page(data.page, tdp) && data.row < tdp.slots.size() && tdp.slots[data.row].moved_copy() &&
              tdp.slots[data.row].valid) {
            ds = tdp.slots[data.row];
            ok = true;
          }
        } else if (data.page == p && data.row < dp.slots.size() && dp.slots[data.row].moved_copy() &&
                   dp.slots[data.row].valid && !overlapping[data.row]) {
          ds = dp.slots[data.row];
          ok = true;
        }
        if (!ok) {
          std::string where = "row " + std::to_string(data.row) + " of page " + std::to_string(data.page);
          // A page that names the table in its header but is none of the
          // table's pages belongs to another state of the table than the
          // map (the one the indexes and the row count describe).
          const bool unlisted = data.page != p && ps.HasPage(data.page) &&
                                !std::binary_search(candidates.begin(), candidates.end(), data.page) &&
                                is_table_page(data.page, ParseDataPage(*f_, *ps.Page(data.page)));
          lose(at, "its moved-row pointer leads to " + where +
                       (unlisted ? ", a page whose header names the table but which is none of its pages"
                                 : ", which is no moved-to copy of a row of the table"));
          continue;
        }
      }
      take(at, data, ds);
    }
  }
  // A moved-to copy that no pointer reaches is the row itself when its
  // pointer was lost with a damaged page or slot of this table: it comes
  // back as a plain row. In a table that lost nothing such a copy is what
  // a row moved again or deleted left behind, and stays out.
  // The index entries of such a row name its lost pointer: where an index
  // must keep its stored entries (keys the encoder cannot make), the row
  // would have none, and it is lost with that reason.
  std::optional<std::string> unencodable;
  for (const RealIndexDef& ri : def.real_indexes)
    if (!unencodable) unencodable = UnsupportedIndexReason(f_->version, def, ri);
  if (out_.lost.size() > lost_before)
    for (RowPointer at : copies) {
      if (targets.count(at.Stored()) || deleted_.count(at.Stored())) continue;
      if (unencodable) {
        lose(at, "its moved-row pointer was lost; its data survive at its moved-to copy, but an index of the table "
                 "cannot be rebuilt to name it (" + *unencodable + ")");
        continue;
      }
      PageRef page = ps.Page(at.page);
      DataPage dp = ParseDataPage(*f_, *page);
      uint8_t* slot = PageBytes(at.page) + f_->data_header_length + 2 * size_t{at.row};
      StoreU16(slot, static_cast<uint16_t>(LoadU16(slot) & ~0x8000u));
      if (take(at, at, dp.slots[at.row]))
        Fixed(FindingKind::kMovedRow, e.name, at.page,
              "row " + std::to_string(at.row) + " on page " + std::to_string(at.page) + " of table '" + e.name +
                  "' had lost the pointer to it; it was brought back from its moved-to copy");
    }
  *accepted_out = std::move(accepted);
  // Rows on pages nobody can find any more are named by their number.
  const uint64_t kept = rows->size() - rows_before;
  if (!map_complete && kept < def.num_rows)
    Lost(FindingKind::kUsageMap, e.name, kNoPage, kNoRow,
         "of the " + std::to_string(def.num_rows) + " rows the definition of table '" + e.name + "' counts, " +
             std::to_string(kept) + " came back; the other " + std::to_string(def.num_rows - kept) +
             " are lost (any named above among them): their pages lie past the end of the file or where the "
             "table's usage map cannot be read");
}

void Salvager::RewriteUsageMap(const TableDef& def, const PageSet& pages) {
  Bytes row;
  const size_t max_inline = DataPageBuilder::MaxRow(*f_) / 4;
  if (FitsInline(*f_, pages, max_inline)) {
    row = InlineMapRow(*f_, pages);
  } else {
    MapImage m = ReferenceMap(*f_, pages, PageCount());
    for (const auto& [n, bytes] : m.bitmap_pages)
      if (AppendPage(bytes) != n) throw Error(ErrorCode::kInternal, "bitmap page numbering");
    row = std::move(m.row);
  }
  DataPageBuilder host(*f_, 0);
  uint8_t slot = host.Add(row);
  uint32_t page = AppendPage(host.Finish());
  StoreU32(TdefByte(def, f_->tdef_usage_map), RowPointer{page, slot}.Stored());
}

void Salvager::RebuildIndexes(const CatalogEntry& e, const TableDef& def, const std::vector<KeptRow>& rows) {
  std::vector<IndexedRow> indexed;
  indexed.reserve(rows.size());
  for (const KeptRow& r : rows) indexed.push_back({r.location, &r.values});
  for (const RealIndexDef& ri : def.real_indexes) {
    std::string name = "#" + std::to_string(ri.number);
    for (const LogicalIndexDef& li : def.logical_indexes)
      if (li.real_index == static_cast<int32_t>(ri.number)) {
        name = li.name;
        break;
      }
    std::vector<Bytes> entries;
    if (auto why = UnsupportedIndexReason(f_->version, def, ri)) {
      // Keys we cannot make (a sort order we have no tables for): the
      // stored entries are kept when the tree is sound and they are the
      // kept rows' entries, one each.
      std::string unsound;
      if (!StoredEntriesOfRows(def, ri, rows, &entries, &unsound))
        throw Error(ErrorCode::kNeedsRepair, "The database '" + path_ + "' cannot be repaired: index '" + name +
                                                 "' of table '" + e.name + "' cannot be rebuilt (" + *why +
                                                 ") and its stored entries cannot be kept (" + unsound +
                                                 "); nothing was changed.");
    } else {
      // Rebuilt from the rows in Access's key form. For a sound index that
      // is its stored entries again; an entry in another writer's form
      // comes out re-encoded.
      entries = BuildLeafEntries(ResolveIndexKey(f_->version, def, ri), indexed);
    }
    std::vector<std::string> strings;
    strings.reserve(entries.size());
    for (const Bytes& b : entries) strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    std::sort(strings.begin(), strings.end());
    strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
    IndexTree tree = BuildIndexTree(*f_, def.page, strings, PageCount());
    for (size_t k = 0; k < tree.pages.size(); ++k) AppendPage(tree.pages[k]);
    StoreU32(TdefByte(def, ri.record_offset + IndexRootOffset(*f_)), tree.root);
  }
}

bool Salvager::StoredEntriesOfRows(const TableDef& def, const RealIndexDef& ri, const std::vector<KeptRow>& rows,
                                   std::vector<Bytes>* entries, std::string* unsound) {
  std::map<RowPointer, bool> held;  // kept row -> its entry was met
  for (const KeptRow& r : rows)
    if (IndexHoldsRow(def, ri, r.values)) held.emplace(r.location, false);
  IndexWalker walker(db_->pages(), ri.root_page);
  IndexEntry e;
  Bytes previous;
  while (walker.Next(&e)) {
    if (!previous.empty() && !IndexEntryLess(previous, e.whole)) {
      *unsound = "its entries are out of order";
      return false;
    }
    previous = e.whole;
    auto it = held.find(e.row);
    if (it == held.end()) continue;  // a row that was lost, or a stale entry
    if (it->second) {
      *unsound = "two entries name row " + std::to_string(e.row.row) + " of page " + std::to_string(e.row.page);
      return false;
    }
    it->second = true;
    entries->push_back(e.whole);
  }
  if (!walker.error().empty()) {
    *unsound = walker.error();
    return false;
  }
  for (const auto& [at, met] : held) {
    if (met) continue;
    *unsound = "row " + std::to_string(at.row) + " of page " + std::to_string(at.page) + " has no entry";
    return false;
  }
  return true;
}

void Salvager::ClearLostReferences(const CatalogEntry& e, const TableDef& def) {
  for (const LogicalIndexDef& li : def.logical_indexes) {
    if (li.related_table == 0 || kept_ids_.count(li.related_table)) continue;
    StoreU32(TdefByte(def, li.record_offset + RelatedTableOffset(*f_)), 0);
    StoreU32(TdefByte(def, li.record_offset + RelatedIndexOffset(*f_)), 0xFFFFFFFFu);
    Fixed(FindingKind::kTableDefinition, e.name, def.page,
          "index '" + li.name + "' of table '" + e.name + "' referred to the table on page " +
              std::to_string(li.related_table) + ", which is lost; the reference was cleared");
  }
}

void Salvager::DropLostComplexColumns(std::vector<std::vector<KeptRow>>& rows) {
  // A row names the column's table (ConceptualTableID) and its hidden
  // table of values (FlatTableID) by their definition pages. Where one of
  // them is lost, the row names a page that no table has, and that a table
  // written later could come to have: it goes, like a relationship to a
  // lost table.
  auto lower = [](std::string n) {
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
  };
  std::set<std::pair<int64_t, std::string>> linked;  // (table, column) with a row
  for (size_t t = 0; t < tables_.size(); ++t) {
    const auto& [e, def] = tables_[t];
    if (e.name != "MSysComplexColumns") continue;
    std::vector<const ColumnDef*> cols = def->ColumnsByNumber();
    auto at = [&](const char* name) {
      for (size_t k = 0; k < cols.size(); ++k)
        if (cols[k]->name == name) return k;
      return cols.size();
    };
    const size_t column = at("ColumnName"), table = at("ConceptualTableID"), flat = at("FlatTableID");
    if (column == cols.size() || table == cols.size() || flat == cols.size()) return;
    std::vector<KeptRow> stay;
    for (KeptRow& r : rows[t]) {
      const Value& a = r.values[table];
      const Value& b = r.values[flat];
      const bool lost = (!a.null && !kept_ids_.count(static_cast<uint32_t>(a.integer))) ||
                        (!b.null && !kept_ids_.count(static_cast<uint32_t>(b.integer)));
      if (!lost) {
        linked.insert({a.integer, lower(r.values[column].text)});
        stay.push_back(std::move(r));
        continue;
      }
      DeleteSlot(r.location);
      Fixed(FindingKind::kRowStructure, e.name, r.location.page,
            "the complex column '" + r.values[column].text + "' of the table on page " + std::to_string(a.integer) +
                " had its values in the table on page " + std::to_string(b.integer) +
                ", and one of them is lost; its row in MSysComplexColumns was removed");
    }
    rows[t] = std::move(stay);
  }
  // A complex column whose own row is lost (it lay on a lost page of
  // MSysComplexColumns) keeps its keys, but no reader can follow them to
  // the hidden table: named as a loss. (Its hidden table is kept; which one
  // it was can only be guessed from names, which a renamed column leaves
  // stale.)
  for (const auto& [e, def] : tables_)
    for (const ColumnDef& c : def->columns)
      if (c.type == kTypeComplex && !linked.count({def->page, lower(c.name)}))
        Lost(FindingKind::kRowStructure, e.name, kNoPage, kNoRow,
             "the values of complex column '" + c.name + "' of table '" + e.name +
                 "' are lost: its row in MSysComplexColumns, which names its hidden table, is lost");
}

bool Salvager::RestoreTableType(const CatalogEntry& e) {
  const uint32_t id = static_cast<uint32_t>(e.id);
  PageSource& ps = db_->pages();
  if (id < 3 || id > 0x00FFFFFFu || !ps.HasPage(id) || (*ps.Page(id))[0] != kTdefPageType) return false;
  try {
    db_->GetTableDef(id);
  } catch (const Error&) {
    return false;
  }
  const TableDef& cat = db_->GetTableDef(kCatalogPage);
  const ColumnDef* type = cat.FindColumn(std::string("Type"));
  std::optional<RowPointer> at = CatalogRowData(e);
  if (!type || type->type != kTypeInt || !type->fixed() || !at) return false;
  PageRef page = ps.Page(at->page);
  DataPage dp = ParseDataPage(*f_, *page);
  const Slot& s = dp.slots[at->row];
  RowLayout layout;
  std::string err;
  if (!ParseRowLayout(*f_, cat, ByteSpan(*page).subspan(s.start, s.length()), &layout, &err) ||
      type->col_num >= layout.col_count || layout.fixed_start + type->fixed_offset + 2 > layout.fixed_end)
    return false;
  uint8_t* row = PageBytes(at->page) + s.start;
  StoreU16(row + layout.fixed_start + type->fixed_offset, 1);
  row[layout.null_mask_offset + type->col_num / 8] |= static_cast<uint8_t>(1u << (type->col_num % 8));
  Fixed(FindingKind::kCatalog, "MSysObjects", e.location.page,
        "the catalog row of '" + e.name + "' had type " + std::to_string(e.type) +
            ", but its id names the definition of a table on page " + std::to_string(id) +
            " that no table row names; it is a table's row again");
  return true;
}

std::optional<RowPointer> Salvager::CatalogRowData(const CatalogEntry& e) {
  PageSource& ps = db_->pages();
  RowPointer at = e.location;
  for (int hop = 0; hop < 2; ++hop) {
    if (!ps.HasPage(at.page)) return std::nullopt;
    PageRef page = ps.Page(at.page);
    DataPage dp = ParseDataPage(*f_, *page);
    if (at.row >= dp.slots.size() || !dp.slots[at.row].valid || dp.slots[at.row].deleted()) return std::nullopt;
    auto b = SlotBytes(dp, *page, at.row);
    if (!b) return std::nullopt;
    if (!dp.slots[at.row].moved()) return at;
    if (b->size() < 4) return std::nullopt;
    at = RowPointer::FromStored(LoadU32(b->data()));
  }
  return std::nullopt;
}

std::optional<Bytes> Salvager::CatalogRowBytes(const CatalogEntry& e) {
  std::optional<RowPointer> at = CatalogRowData(e);
  if (!at) return std::nullopt;
  PageRef page = db_->pages().Page(at->page);
  DataPage dp = ParseDataPage(*f_, *page);
  auto b = SlotBytes(dp, *page, at->row);
  if (!b) return std::nullopt;
  return Bytes(b->begin(), b->end());
}

std::optional<Bytes> Salvager::CatalogRow(ByteSpan model, uint32_t tdef_page, const std::string& name) {
  const TableDef& cat = db_->GetTableDef(kCatalogPage);
  const ColumnDef* id = cat.FindColumn(std::string("Id"));
  const ColumnDef* name_col = cat.FindColumn(std::string("Name"));
  if (!id || !name_col || id->type != kTypeLong || !id->fixed() || name_col->fixed()) return std::nullopt;
  RowLayout layout;
  std::string err;
  if (!ParseRowLayout(*f_, cat, model, &layout, &err) || name_col->var_index >= layout.var_count ||
      id->col_num >= layout.col_count)
    return std::nullopt;
  Bytes head(model.begin(), model.begin() + layout.fixed_end);
  if (layout.fixed_start + id->fixed_offset + 4 > head.size()) return std::nullopt;
  StoreU32(head.data() + layout.fixed_start + id->fixed_offset, tdef_page);
  // A user table's flags (the model may be a system table's row).
  const ColumnDef* flags = cat.FindColumn(std::string("Flags"));
  if (flags && flags->type == kTypeLong && flags->fixed() && flags->col_num < layout.col_count &&
      layout.fixed_start + flags->fixed_offset + 4 <= head.size())
    StoreU32(head.data() + layout.fixed_start + flags->fixed_offset, 0);
  std::vector<Bytes> var(layout.var_count);
  for (size_t i = 0; i < layout.var_count; ++i)
    var[i].assign(model.begin() + layout.var_offsets[i], model.begin() + layout.var_offsets[i + 1]);
  Bytes mask(model.begin() + layout.null_mask_offset,
             model.begin() + layout.null_mask_offset + layout.null_mask_length);
  for (const ColumnDef& c : cat.columns) {
    if (!c.is_long_value() || c.col_num / 8 >= mask.size()) continue;
    mask[c.col_num / 8] &= static_cast<uint8_t>(~(1u << (c.col_num % 8)));
    if (!c.fixed() && c.var_index < var.size()) var[c.var_index].clear();
  }
  Bytes text;
  if (f_->jet4()) {
    for (char16_t u : Utf8ToUtf16(name)) {
      text.push_back(static_cast<uint8_t>(u & 0xFF));
      text.push_back(static_cast<uint8_t>(u >> 8));
    }
  } else {
    std::string cp = EncodeCodePage(name, db_->header().code_page);
    text.assign(cp.begin(), cp.end());
  }
  var[name_col->var_index] = std::move(text);
  mask[name_col->col_num / 8] |= static_cast<uint8_t>(1u << (name_col->col_num % 8));
  return EncodeRow(*f_, head, var, mask);
}

std::string Salvager::UniqueTableName(const std::string& wanted) {
  std::set<std::string> taken;
  for (const CatalogEntry& e : db_->catalog()) taken.insert(e.name);
  for (const std::string& n : new_table_names_) taken.insert(n);
  std::string name = wanted;
  for (int k = 2; taken.count(name); ++k) name = wanted + std::to_string(k);
  new_table_names_.push_back(name);
  return name;
}

std::optional<std::set<uint32_t>> Salvager::CatalogIndexIds() {
  const TableDef& cat = db_->GetTableDef(kCatalogPage);
  const ColumnDef* id = cat.FindColumn(std::string("Id"));
  if (!id) return std::nullopt;
  for (const RealIndexDef& ri : cat.real_indexes) {
    if (ri.columns.size() != 1 || ri.columns[0].col_num != id->col_num) continue;
    std::set<uint32_t> ids;
    IndexWalker walk(db_->pages(), ri.root_page);
    ByteSpan key;
    RowPointer row;
    while (walk.NextKey(&key, &row)) {
      std::optional<uint32_t> v = LongKeyValue(key, ri.columns[0].ascending);
      if (!v) return std::nullopt;
      ids.insert(*v);
    }
    if (!walk.error().empty()) return std::nullopt;
    return ids;
  }
  return std::nullopt;
}

void Salvager::RecoverOrphanDefinitions() {
  for (const Finding& f : out_.lost) catalog_damaged_ |= f.table == "MSysObjects";
  if (!catalog_damaged_) return;
  // A lost catalog row leaves its entry in the catalog's index on "Id"; a
  // dropped table takes its entry with it. Only when that index cannot be
  // read are the two not told apart.
  std::optional<std::set<uint32_t>> indexed = CatalogIndexIds();
  std::vector<std::pair<uint32_t, const TableDef*>> found;
  for (uint32_t p = 3; p < db_->pages().page_count(); ++p) {
    if (tdef_pages_.count(p) || lost_ids_.count(p)) continue;
    if (have_global_ && global_.Contains(p)) continue;
    PageRef page = db_->pages().Page(p);
    if ((*page)[0] != kTdefPageType) continue;
    if (indexed && !indexed->count(p)) continue;  // a dropped table's leftover
    std::vector<uint32_t> data = PagesOwnedBy(p);
    if (data.empty()) continue;
    const TableDef* def = nullptr;
    try {
      def = &db_->GetTableDef(p);
      if (def->tdef_len > def->buffer.size() || def->tdef_len < f_->tdef_header_end) def = nullptr;
    } catch (const Error&) {
      def = nullptr;
    }
    std::optional<Bytes> row;
    std::string name = UniqueTableName("Recovered" + std::to_string(p));
    // Modelled on a user table's catalog row, or when none is left on a
    // system table's (its flags cleared).
    if (def != nullptr)
      for (bool system : {false, true})
        for (const auto& [k, kd] : tables_) {
          if (row || (k.is_system() || k.name.rfind("MSys", 0) == 0) != system) continue;
          if (std::optional<Bytes> model = CatalogRowBytes(k)) row = CatalogRow(*model, p, name);
        }
    if (!row) {
      Lost(FindingKind::kCatalog, "", p, kNoRow,
           "the table defined on page " + std::to_string(p) +
               " is named by no catalog row and cannot be recovered; it is lost (its data pages: " + PageList(data) +
               ")");
      continue;
    }
    Lost(FindingKind::kCatalog, name, p, kNoRow,
         "the catalog row of the table defined on page " + std::to_string(p) +
             " was lost (its name, properties and permissions); the table is recovered as '" + name + "'");
    out_.recovered_tables.emplace_back(p, name);
    new_catalog_rows_.push_back(std::move(*row));
    found.emplace_back(p, def);
  }
  for (size_t i = 0; i < found.size(); ++i) {
    kept_ids_.insert(found[i].first);
    for (uint32_t q : found[i].second->pages) tdef_pages_.insert(q);
    CatalogEntry e;
    e.id = static_cast<int32_t>(found[i].first);
    e.name = out_.recovered_tables[out_.recovered_tables.size() - found.size() + i].second;
    e.type = 1;
    tables_.emplace_back(e, found[i].second);
  }
}

void Salvager::NameLostCatalogRows() {
  if (!catalog_damaged_) return;
  PageSource& ps = db_->pages();
  const TableDef& cat = db_->GetTableDef(kCatalogPage);
  const ColumnDef* id = cat.FindColumn(std::string("Id"));
  if (!id) return;
  std::set<uint32_t> rows;  // catalog rows that were read
  for (const CatalogEntry& e : db_->catalog()) rows.insert(e.location.Stored());
  std::set<uint32_t> recovered;
  for (const auto& [page, name] : out_.recovered_tables) recovered.insert(page);
  for (const RealIndexDef& ri : cat.real_indexes) {
    if (ri.columns.size() != 1 || ri.columns[0].col_num != id->col_num) continue;
    // The leaves under the root, each page once.
    std::vector<uint32_t> todo{ri.root_page};
    std::set<uint32_t> seen;
    std::set<uint32_t> named;
    while (!todo.empty() && seen.size() < ps.page_count()) {
      uint32_t p = todo.back();
      todo.pop_back();
      if (!ps.HasPage(p) || p < 3 || !seen.insert(p).second) continue;
      IndexPage ip = ParseIndexPage(*f_, p, ByteSpan(*ps.Page(p)));
      if (ip.owner != kCatalogPage) continue;
      for (const IndexEntry& e : ip.entries) {
        if (!ip.leaf()) {
          todo.push_back(e.child);
          continue;
        }
        if (rows.count(e.row.Stored()) || e.key.empty() || e.key[0] != 0x7F) continue;
        std::optional<uint32_t> key_value = LongKeyValue(e.key, true);
        if (!key_value) continue;
        const uint32_t value = *key_value;
        if (recovered.count(value) || !named.insert(value).second) continue;
        std::string what;
        if (value > 0x00FFFFFFu) {
          what =
              "its id is no page number, so it had no table definition (a query, form, report, macro, module, "
              "container or link)";
        } else if (!ps.HasPage(value)) {
          what = "if it was a table, its definition on page " + std::to_string(value) +
                 " lies past the end of the file: the table and its rows are lost with it";
        } else if ((*ps.Page(value))[0] == kTdefPageType) {
          what = "it was the table defined on page " + std::to_string(value) +
                 ", which is not brought back (no data page of it is in use)";
        } else {
          what = "page " + std::to_string(value) +
                 " holds no table definition: it was no table (or its definition is lost too)";
        }
        Lost(FindingKind::kRowStructure, "MSysObjects", e.row.page, e.row.row,
             "the catalog row of the object with id " + std::to_string(static_cast<int32_t>(value)) + " (row " +
                 std::to_string(e.row.row) + " of page " + std::to_string(e.row.page) +
                 ") is lost; its entry in the catalog's index remains; " + what);
      }
      if (!ip.leaf() && ip.tail) todo.push_back(ip.tail);
    }
    break;
  }
}

Bytes Salvager::ImageRow(RowPointer data) {
  ByteSpan page(PageBytes(data.page), f_->page_size);
  DataPage dp = ParseDataPage(*f_, page);
  auto b = SlotBytes(dp, page, data.row);
  if (!b) throw Error(ErrorCode::kInternal, "a kept row cannot be read back from the salvaged image");
  return Bytes(b->begin(), b->end());
}

std::map<size_t, std::vector<Misfit>> Salvager::SelectMisfits(std::vector<std::vector<KeptRow>>& all) {
  std::map<size_t, std::vector<Misfit>> out;
  std::vector<std::set<uint32_t>> moved(tables_.size());  // stored addressing pointers
  auto is_system = [&](size_t t) {
    return tables_[t].first.is_system() || tables_[t].first.name.rfind("MSys", 0) == 0;
  };
  auto move = [&](size_t t, const KeptRow& r, const std::string& why) {
    if (!moved[t].insert(r.location.Stored()).second) return false;
    if (is_system(t))
      throw Error(ErrorCode::kNeedsRepair, "The database '" + path_ + "' cannot be repaired: a row of system table '" +
                                               tables_[t].first.name + "' " + why + "; nothing was changed.");
    out[t].push_back({r, why});
    return true;
  };
  auto index_name = [](const TableDef& def, uint32_t real) {
    for (const LogicalIndexDef& li : def.logical_indexes)
      if (li.real_index == static_cast<int32_t>(real)) return li.name;
    return "#" + std::to_string(real);
  };
  // Unique indexes: of each run of equal keys the first row stays.
  for (size_t t = 0; t < tables_.size(); ++t) {
    const TableDef& def = *tables_[t].second;
    for (const RealIndexDef& ri : def.real_indexes) {
      if (!ri.unique() || UnsupportedIndexReason(f_->version, def, ri)) continue;
      IndexKeyDef keydef = ResolveIndexKey(f_->version, def, ri);
      std::vector<IndexedRow> indexed;
      for (const KeptRow& r : all[t]) indexed.push_back({r.location, &r.values});
      std::vector<Bytes> entries = BuildLeafEntries(keydef, indexed);
      for (RowPointer p : UniqueViolations(keydef, entries))
        for (const KeptRow& r : all[t])
          if (r.location == p)
            move(t, r, "repeats the key of another row in unique index '" + index_name(def, ri.number) + "'");
    }
  }
  // Foreign keys: a row whose key names no row of the related table (its
  // parent was lost, or moved out above) stays where it is - Jet keeps such
  // rows too, and the application reading the table expects them there -
  // and is named in the report.
  std::map<uint32_t, size_t> by_page;
  for (size_t t = 0; t < tables_.size(); ++t) by_page[tables_[t].second->page] = t;
  for (size_t t = 0; t < tables_.size(); ++t) {
    const TableDef& def = *tables_[t].second;
    for (const LogicalIndexDef& li : def.logical_indexes) {
      if (li.fk_role != 2 || li.related_table == 0 || !by_page.count(li.related_table)) continue;
      size_t pt = by_page[li.related_table];
      const TableDef& pdef = *tables_[pt].second;
      const LogicalIndexDef* pli = nullptr;
      for (const LogicalIndexDef& x : pdef.logical_indexes)
        if (x.number == li.related_index) pli = &x;
      if (!pli || li.real_index < 0 || pli->real_index < 0 ||
          static_cast<size_t>(li.real_index) >= def.real_indexes.size() ||
          static_cast<size_t>(pli->real_index) >= pdef.real_indexes.size())
        continue;
      const RealIndexDef& cri = def.real_indexes[li.real_index];
      const RealIndexDef& pri = pdef.real_indexes[pli->real_index];
      if (UnsupportedIndexReason(f_->version, def, cri) || UnsupportedIndexReason(f_->version, pdef, pri)) continue;
      IndexKeyDef ck = ResolveIndexKey(f_->version, def, cri);
      IndexKeyDef pk = ResolveIndexKey(f_->version, pdef, pri);
      // The two keys compare byte for byte only when their columns are
      // encoded alike.
      bool alike = ck.columns.size() == pk.columns.size();
      for (size_t k = 0; alike && k < ck.columns.size(); ++k)
        alike = ck.columns[k].type == pk.columns[k].type && ck.columns[k].ascending == pk.columns[k].ascending &&
                ck.columns[k].sort_order == pk.columns[k].sort_order;
      if (!alike) continue;
      std::set<Bytes> parents;
      for (const KeptRow& r : all[pt])
        if (!moved[pt].count(r.location.Stored())) parents.insert(EncodeIndexKey(pk, r.values));
      for (const KeptRow& r : all[t]) {
        if (moved[t].count(r.location.Stored())) continue;
        Bytes key = EncodeIndexKey(ck, r.values);
        if (KeyIsAllNull(ck, key) || parents.count(key)) continue;
        Finding f = Loss(FindingKind::kRowStructure, tables_[t].first.name, r.location.page, r.location.row,
                         "row " + std::to_string(r.location.row) + " on page " + std::to_string(r.location.page) +
                             " of table '" + tables_[t].first.name + "' refers to no row of table '" +
                             tables_[pt].first.name + "' (relationship '" + li.name + "'); it stays in its table");
        f.severity = Severity::kWarning;
        out_.unrelated.push_back(std::move(f));
      }
    }
  }
  for (auto& [t, misfits] : out) {
    std::vector<KeptRow> stay;
    for (KeptRow& r : all[t])
      if (!moved[t].count(r.location.Stored())) stay.push_back(std::move(r));
    all[t] = std::move(stay);
  }
  return out;
}

void Salvager::CreateRecoveryTable(const CatalogEntry& e, const TableDef& def, const std::vector<Misfit>& misfits) {
  std::optional<Bytes> model = CatalogRowBytes(e);
  if (!model)
    throw Error(ErrorCode::kNeedsRepair, "The database '" + path_ + "' cannot be repaired: rows of table '" + e.name +
                                             "' must move to a recovery table, and its catalog row cannot be read");
  // The definition without indexes: header block, columns and their names,
  // long-value column maps, terminator.
  Bytes buffer(def.buffer.begin(), def.buffer.begin() + f_->tdef_header_end);
  buffer.insert(buffer.end(), def.buffer.begin() + def.columns_offset, def.buffer.begin() + def.real_idx_offset);
  buffer.insert(buffer.end(), def.buffer.begin() + def.lv_maps_offset, def.buffer.begin() + def.end_offset);
  // A complex column (ACE) holds keys into a hidden table that
  // MSysComplexColumns ties to the original table alone: in the recovery
  // table it becomes the Long it stores, so that the key stays visible and
  // no reader looks for a hidden table of the recovery table's own.
  for (const ColumnDef& c : def.columns)
    if (c.type == kTypeComplex) buffer[f_->tdef_header_end + (c.descriptor_offset - def.columns_offset)] = kTypeLong;
  StoreU32(buffer.data() + 8, static_cast<uint32_t>(buffer.size()));
  StoreU32(buffer.data() + f_->tdef_num_rows, static_cast<uint32_t>(misfits.size()));
  StoreU32(buffer.data() + f_->tdef_num_idx, 0);
  StoreU32(buffer.data() + f_->tdef_num_real_idx, 0);
  std::vector<uint32_t> tdef_pages;
  for (uint32_t k = TableDefinitionPages(*f_, buffer.size()); k > 0; --k)
    tdef_pages.push_back(AppendPage(Bytes(f_->page_size, 0)));
  const uint32_t id = tdef_pages.front();
  // The rows, as they are (long values stay where they are: the writer
  // copies them).
  PageSet pages;
  DataPageBuilder page(*f_, id);
  RecoveryTable report;
  report.table = e.name;
  report.name = UniqueTableName(e.name + "_Recovered");
  for (const Misfit& m : misfits) {
    Bytes row = ImageRow(m.row.data);
    if (!page.Fits(row.size())) pages.Add(AppendPage(page.Finish()));
    page.Add(row);
    report.reasons.push_back("row " + std::to_string(m.row.location.row) + " on page " +
                             std::to_string(m.row.location.page) + " " + m.why);
  }
  if (!page.empty()) pages.Add(AppendPage(page.Finish()));
  Bytes map = InlineMapRow(*f_, pages);
  if (!FitsInline(*f_, pages, DataPageBuilder::MaxRow(*f_) / 4))
    throw Error(ErrorCode::kNeedsRepair, "too many rows to recover from table '" + e.name + "'");
  DataPageBuilder host(*f_, 0);
  uint8_t slot = host.Add(map);
  StoreU32(buffer.data() + f_->tdef_usage_map, RowPointer{AppendPage(host.Finish()), slot}.Stored());
  std::vector<Bytes> tdef = SplitTableDefinition(*f_, buffer, tdef_pages);
  for (size_t k = 0; k < tdef.size(); ++k) std::memcpy(PageBytes(tdef_pages[k]), tdef[k].data(), f_->page_size);

  std::optional<Bytes> row = CatalogRow(*model, id, report.name);
  if (!row)
    throw Error(ErrorCode::kNeedsRepair, "The database '" + path_ +
                                             "' cannot be repaired: no catalog row can be made "
                                             "for the recovery table of '" +
                                             e.name + "'");
  new_catalog_rows_.push_back(std::move(*row));
  out_.rows += misfits.size();
  ++out_.tables;
  out_.recovery_tables.push_back(std::move(report));
}

SalvageResult Salvager::Run() {
  try {
    global_ = db_->GlobalUsageMap();
    have_global_ = true;
  } catch (const Error&) {
    have_global_ = false;  // every page counts as in use
  }
  ReadTables();
  std::vector<std::vector<KeptRow>> rows;
  std::vector<PageSet> pages;
  auto salvage_rows = [&] {
    for (size_t t = rows.size(); t < tables_.size(); ++t) {
      rows.emplace_back();
      pages.emplace_back();
      SalvageRows(tables_[t].first, *tables_[t].second, &rows[t], &pages[t]);
    }
  };
  // The catalog's own rows are salvaged first: whether it lost any decides
  // whether definitions that no catalog row names are lost tables or a
  // dropped table's leftovers.
  salvage_rows();
  RecoverOrphanDefinitions();
  NameLostCatalogRows();
  salvage_rows();
  for (auto& [t, misfits] : SelectMisfits(rows)) {
    for (const Misfit& m : misfits) DeleteSlot(m.row.location);
    CreateRecoveryTable(tables_[t].first, *tables_[t].second, misfits);
  }
  // The new catalog rows (recovered tables, recovery tables) on a page of
  // their own, which joins the catalog's pages.
  if (!new_catalog_rows_.empty()) {
    DataPageBuilder page(*f_, kCatalogPage);
    for (const Bytes& r : new_catalog_rows_) {
      if (!page.Fits(r.size())) throw Error(ErrorCode::kNeedsRepair, "too many tables to recover at once");
      page.Add(r);
    }
    new_catalog_page_ = AppendPage(page.Finish());
    const TableDef& cat = db_->GetTableDef(kCatalogPage);
    for (size_t t = 0; t < tables_.size(); ++t) {
      if (tables_[t].second->page != kCatalogPage) continue;
      pages[t].Add(new_catalog_page_);
      for (size_t i = 0; i < new_catalog_rows_.size(); ++i) {
        RowPointer at{new_catalog_page_, static_cast<uint8_t>(i)};
        rows[t].push_back({at, db_->DecodeRow(cat, new_catalog_rows_[i], false), at});
      }
    }
  }
  DropLostComplexColumns(rows);
  for (size_t t = 0; t < tables_.size(); ++t) {
    const auto& [e, def] = tables_[t];
    RewriteUsageMap(*def, pages[t]);
    RebuildIndexes(e, *def, rows[t]);
    ClearLostReferences(e, *def);
    out_.rows += rows[t].size();
  }
  out_.tables += static_cast<uint32_t>(tables_.size());
  return std::move(out_);
}

}  // namespace

SalvageResult Salvage(const Bytes& bytes, const std::string& path, const SalvageOptions& options) {
  Salvager s(bytes, path, options);
  return s.Run();
}

}  // namespace jet
