/*
 * Turns the bytes of a damaged database into an image that holds the rows still readable, with a
 * report of what was lost or mended. Salvage builds a Salvager, which reads the file through db_
 * and edits the image in out_. Run first settles which tables exist, from catalog rows and then
 * from definitions that no row names, and after that takes each table in turn: rows, usage map,
 * indexes, references. Because reads go through db_ and not the image, deletions reach later steps
 * by way of deleted_. New structures are appended to the image, and table definitions are then
 * pointed at them.
 */
#include "jet/salvage.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "jet/data_page.h"
#include "jet/database.h"
#include "jet/error.h"
#include "jet/index_page.h"
#include "jet/page_builders.h"
#include "jet/page_source.h"
#include "jet/row.h"
#include "jet/table_keys.h"
#include "jet/usage_map.h"

namespace jet {
namespace {

constexpr uint8_t kDataPageType = 0x01;
constexpr uint8_t kTdefPageType = 0x02;
// The two top bits of a slot entry. Setting them leaves the offset bits below as they were.
constexpr uint16_t kDeletedFlags = 0xC000;

// Offsets inside the index records of a table definition.
size_t IndexRootOffset(const Format& f) { return f.jet4() ? 38 : 34; }
// This offset and the next count from a logical index's record, while IndexRootOffset counts from
// a real index's record.
size_t RelatedTableOffset(const Format& f) { return f.jet4() ? 17 : 13; }
size_t RelatedIndexOffset(const Format& f) { return f.jet4() ? 13 : 9; }

struct KeptRow {
  RowPointer location;  // the addressing slot (index entries point here)
  // In ColumnsByNumber order, which is how SalvageRows pairs each value with its column.
  std::vector<Value> values;
};

// Holds the state of one salvage run. The kept and lost sets must be complete before rows are
// read, since page ownership and table references are judged against them.
class Salvager {
 public:
  Salvager(Bytes bytes, const std::string& path, const SalvageOptions& options) : path_(path) {
    OpenOptions open;
    open.password = options.password;
    open.cache_pages = 256;
    try {
      // The bytes are not moved here, because they become the image once the file has opened.
      db_ = Database::OpenFile(std::make_unique<MemoryFile>(bytes), path, open);
    } catch (const Error& e) {
      // Only corruption is reworded as nothing to salvage; other failures reach the caller with
      // their own code and message.
      if (e.code() == ErrorCode::kCorrupt)
        throw Error(ErrorCode::kCorrupt,
                    "Nothing in the database '" + path + "' can be salvaged: " + e.what());
      throw;
    }
    f_ = &db_->format();
    out_.image = std::move(bytes);
    // Brings the image to a whole number of pages as db_ counts them, so that page numbers in db_
    // and in the image agree and appended pages start on a boundary.
    out_.image.resize(uint64_t{db_->pages().page_count()} * f_->page_size);
  }

  SalvageResult Run();

 private:
  // The pointer goes stale at the next AppendPage, which may move the image in memory, so append
  // first and take the address afterwards. The 64-bit product keeps large page numbers from
  // overflowing.
  uint8_t* PageBytes(uint32_t n) { return out_.image.data() + uint64_t{n} * f_->page_size; }
  uint32_t PageCount() const { return static_cast<uint32_t>(out_.image.size() / f_->page_size); }
  uint32_t AppendPage(const Bytes& page) {
    uint32_t n = PageCount();
    out_.image.insert(out_.image.end(), page.begin(), page.end());
    // A page shorter than the page size is padded with zeros, so the next one still starts on a
    // boundary.
    out_.image.resize(uint64_t{n + 1} * f_->page_size);
    return n;
  }
  // Where byte `offset` of a table definition's logical buffer is in the
  // image: the whole first page, then bytes 8.. of each continuation page.
  uint8_t* TdefByte(const TableDef& def, size_t offset) {
    const size_t ps = f_->page_size;
    if (offset < ps) return PageBytes(def.pages[0]) + offset;
    // With 4096-byte pages a continuation page carries 4088 bytes: offset 4096 is byte 8 of
    // pages[1], offset 8183 is its last byte, and offset 8184 is byte 8 of pages[2].
    size_t k = (offset - ps) / (ps - 8) + 1;
    if (k >= def.pages.size()) throw Error(ErrorCode::kInternal, "table definition offset past its pages");
    return PageBytes(def.pages[k]) + 8 + (offset - ps) % (ps - 8);
  }
  void DeleteSlot(RowPointer where) {
    uint8_t* slot = PageBytes(where.page) + f_->data_header_length + 2 * size_t{where.row};
    StoreU16(slot, static_cast<uint16_t>(LoadU16(slot) | kDeletedFlags));
    // SalvageRows reads slots through db_, so it learns of this deletion from the set and not from
    // the slot flags.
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
  // Builds the same finding as Lost, then lowers it to a warning and files it with the repairs
  // made.
  void Fixed(FindingKind kind, const std::string& table, uint32_t page, std::string message) {
    Finding f = Loss(kind, table, page, kNoRow, std::move(message));
    f.severity = Severity::kWarning;
    out_.fixed.push_back(std::move(f));
  }
  std::string PageList(const std::vector<uint32_t>& pages) const {
    std::string s;
    // Long lists are cut to keep messages short: 25 pages give the first 20 numbers, then ", ...
    // (25 in all)".
    for (size_t i = 0; i < pages.size() && i < 20; ++i) s += (i ? ", " : "") + std::to_string(pages[i]);
    if (pages.size() > 20) s += ", ... (" + std::to_string(pages.size()) + " in all)";
    return s.empty() ? "none" : s;
  }
  // Data pages whose header names `owner` and that the free-page map calls
  // in use.
  std::vector<uint32_t> PagesOwnedBy(uint32_t owner);
  void ReadTables();
  void SalvageRows(const CatalogEntry& e, const TableDef& def, std::vector<KeptRow>* rows);
  void RewriteUsageMap(const TableDef& def, const PageSet& pages);
  void RebuildIndexes(const CatalogEntry& e, const TableDef& def, const std::vector<KeptRow>& rows);
  void ClearLostReferences(const CatalogEntry& e, const TableDef& def);
  void RecoverOrphanDefinitions();
  bool MakeCatalogRow(uint32_t tdef_page, Bytes* row, std::string* name);

  std::string path_;
  std::unique_ptr<Database> db_;
  const Format* f_ = nullptr;
  SalvageResult out_;
  UsageMap global_;
  bool have_global_ = false;
  std::unordered_set<uint32_t> deleted_;  // stored row pointers deleted in the image
  std::vector<std::pair<CatalogEntry, const TableDef*>> tables_;  // kept
  // Both hold definition page numbers. The first decides whether a page owner or a related table
  // still exists; the second keeps RecoverOrphanDefinitions from taking up a table already
  // reported lost.
  std::set<uint32_t> kept_ids_, lost_ids_;
  std::set<uint32_t> tdef_pages_;  // every page of every kept definition
  // New catalog rows (recovered tables), on a page appended to the image.
  uint32_t new_catalog_page_ = 0;
  // Row i lies in slot i of that page; RecoverOrphanDefinitions and SalvageRows both build row
  // pointers on this order.
  std::vector<Bytes> new_catalog_rows_;
};

// Goes through the whole file on each call and returns the pages in ascending order. It relies on
// page headers alone, so it works when a table's own usage map or definition cannot be read.
std::vector<uint32_t> Salvager::PagesOwnedBy(uint32_t owner) {
  std::vector<uint32_t> v;
  for (uint32_t p = 3; p < db_->pages().page_count(); ++p) {
    // The global map lists free pages. A freed page can still carry its old header, and without
    // this test it would count as the owner's.
    if (have_global_ && global_.Contains(p)) continue;
    PageRef page = db_->pages().Page(p);
    if ((*page)[0] == kDataPageType && LoadU32(page->data() + 4) == owner) v.push_back(p);
  }
  return v;
}

void Salvager::ReadTables() {
  std::vector<CatalogEntry> entries;
  for (const CatalogEntry& e : db_->catalog())
    if (e.is_table()) entries.push_back(e);
  // Sorting brings catalog rows that name the same definition together, so one look at the
  // previous entry finds duplicates. The sort is stable, so the row that comes first in the
  // catalog is the one that stays.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CatalogEntry& a, const CatalogEntry& b) { return a.tdef_page() < b.tdef_page(); });
  for (size_t i = 0; i < entries.size(); ++i) {
    const CatalogEntry& e = entries[i];
    if (i > 0 && entries[i - 1].tdef_page() == e.tdef_page()) {
      DeleteSlot(e.location);
      Fixed(FindingKind::kCatalog, e.name, e.location.page,
            "a second catalog row named the definition on page " + std::to_string(e.tdef_page()) +
                " of table '" + entries[i - 1].name + "'; it was removed");
      continue;
    }
    std::string why;
    const TableDef* def = nullptr;
    if (!db_->pages().HasPage(e.tdef_page())) {
      why = "its definition page " + std::to_string(e.tdef_page()) + " lies past the end of the file";
    } else {
      try {
        def = &db_->GetTableDef(e.tdef_page());
        // A definition is accepted only when its stated length fits in the bytes that were read
        // and covers at least the fixed header.
        if (def->tdef_len > def->buffer.size() || def->tdef_len < f_->tdef_header_end) {
          why = "its definition has a wrong length";
          def = nullptr;
        }
      } catch (const Error& err) {
        why = err.what();
      }
    }
    if (def == nullptr) {
      // The other tables are known only through the catalog, so the loss of its definition ends
      // the run instead of being reported as one lost table.
      if (e.tdef_page() == kCatalogPage)
        throw Error(ErrorCode::kCorrupt, "Nothing in the database '" + path_ +
                                             "' can be salvaged: the catalog's definition cannot be read (" +
                                             why + ")");
      DeleteSlot(e.location);
      lost_ids_.insert(e.tdef_page());
      Lost(FindingKind::kTableDefinition, e.name, e.tdef_page(), kNoRow,
           "table '" + e.name + "' is lost: " + why + "; its data pages: " + PageList(PagesOwnedBy(e.tdef_page())));
      continue;
    }
    kept_ids_.insert(e.tdef_page());
    // Continuation pages are included, so that none of them is later taken for a data page or an
    // orphan definition.
    for (uint32_t p : def->pages) tdef_pages_.insert(p);
    tables_.emplace_back(e, def);
  }
}

// Collects the table's candidate pages, drops those that are not its own, then checks each row
// slot in turn. A row that fails a check is deleted in the image and reported, and the loop goes
// on with the next one. Kept rows go to RebuildIndexes through rows; accepted pages become the new
// usage map.
void Salvager::SalvageRows(const CatalogEntry& e, const TableDef& def, std::vector<KeptRow>* rows) {
  PageSource& ps = db_->pages();
  std::vector<uint32_t> candidates;
  try {
    UsageMap map = ReadUsageMap(ps, def.usage_map);
    candidates = map.pages;
    if (map.bits_past_end > 0)
      Lost(FindingKind::kPageOutOfRange, e.name, kNoPage, kNoRow,
           std::to_string(map.bits_past_end) + " data page(s) of table '" + e.name +
               "' lie past the end of the file; the rows on them are lost");
    for (const std::string& p : map.problems)
      Fixed(FindingKind::kUsageMapFormat, e.name, def.usage_map.page, "usage map of table '" + e.name + "': " + p);
  } catch (const Error& err) {
    // With no readable map, ownership is taken from page headers, so the table keeps its rows and
    // only a repair is reported.
    candidates = PagesOwnedBy(def.page);
    Fixed(FindingKind::kUsageMapFormat, e.name, def.usage_map.page,
          "the usage map of table '" + e.name + "' cannot be read (" + err.what() +
              "); its data pages were found by their headers");
  }
  // The sorted order is needed by the binary search for moved rows below. Removing repeats keeps a
  // page listed twice from giving its rows twice.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  auto is_table_page = [&](uint32_t p, const DataPage& dp) {
    (void)p;
    return dp.type == kDataPageType && dp.owner == def.page && dp.error.empty();
  };
  PageSet accepted;
  for (uint32_t p : candidates) {
    // tdef_pages_ already covers all kept and recovered tables here, because Run fills it before
    // any rows are read.
    if (p < 3 || tdef_pages_.count(p)) {
      Fixed(FindingKind::kUsageMap, e.name, p,
            "the usage map of table '" + e.name + "' listed page " + std::to_string(p) + ", which is no data page of it");
      continue;
    }
    PageRef page = ps.Page(p);
    DataPage dp = ParseDataPage(*f_, *page);
    if (!is_table_page(p, dp)) {
      // A sound page of another kept table or of long values means only that the map was wrong, so
      // it counts as a repair. Otherwise the page may have held this table's rows, and they are
      // reported lost.
      if (dp.type == kDataPageType && dp.error.empty() && (kept_ids_.count(dp.owner) || dp.owner == kLvalOwner)) {
        Fixed(FindingKind::kUsageMap, e.name, p,
              "the usage map of table '" + e.name + "' listed page " + std::to_string(p) +
                  ", which belongs to another structure");
      } else {
        Lost(FindingKind::kPageType, e.name, p, kNoRow,
             "data page " + std::to_string(p) + " of table '" + e.name +
                 "' cannot be read (" + (dp.error.empty() ? "it is no data page of the table" : dp.error) +
                 "); the rows on it are lost");
      }
      continue;
    }
    accepted.Add(p);
    // Slots whose bytes are shared with another slot.
    std::vector<bool> overlapping(dp.slots.size(), false);
    {
      // Sorts the used byte ranges by start and sweeps over them, remembering the slot that
      // reaches furthest. Copies of moved rows take part, since they occupy bytes too. Ranges
      // 100-150 and 140-180 overlap because 140 is below the reach of 150, and both slots are
      // marked, as nothing tells which one owns the shared bytes.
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
      // The copy of a moved row is read through the slot that points to it; taking it here as well
      // would keep the row twice.
      if (s.deleted() || s.moved_copy()) continue;
      if (deleted_.count(at.Stored())) continue;
      // Deletes the addressing slot even when the fault is found in a moved row's copy, so nothing
      // leads to that row any more. Callers must go on to the next slot afterwards.
      auto lose = [&](const std::string& why) {
        DeleteSlot(at);
        Lost(FindingKind::kRowStructure, e.name, p, static_cast<int>(i),
             "row " + std::to_string(i) + " on page " + std::to_string(p) + " of table '" + e.name +
                 "' is lost: " + why);
      };
      if (!s.valid) {
        lose("its offset lies outside the page's row area");
        continue;
      }
      if (overlapping[i]) {
        lose("its bytes overlap another row");
        continue;
      }
      // From here on, at is the row's address for index entries and reports, while data and ds say
      // where its bytes lie. They differ only for moved rows.
      RowPointer data = at;
      Slot ds = s;
      if (s.moved()) {
        auto b = SlotBytes(dp, *page, static_cast<unsigned>(i));
        if (!b || b->size() < 4) {
          lose("its moved-row pointer is cut short");
          continue;
        }
        data = RowPointer::FromStored(LoadU32(b->data()));
        bool ok = false;
        // A pointer to another page is followed only when that page is a candidate of this table
        // and the slot there is a valid moved copy. A damaged pointer could otherwise bring in
        // bytes of another table.
        if (data.page != p && ps.HasPage(data.page) && std::binary_search(candidates.begin(), candidates.end(), data.page)) {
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
          lose("its moved-row pointer leads to no row of the table");
          continue;
        }
      }
      Bytes bytes = ReadRowBytes(ps, data);
      RowLayout layout;
      std::string err;
      if (!ParseRowLayout(*f_, def, bytes, &layout, &err)) {
        lose("it does not fit the table's definition (" + err + ")");
        continue;
      }
      KeptRow kept;
      kept.location = at;
      try {
        // A failure of the whole row is thrown and loses the row. A failure of a single value is
        // left in that value's error field, and only that value is given up below.
        kept.values = db_->DecodeRow(def, bytes, true);
      } catch (const Error& x) {
        lose(std::string("it cannot be decoded (") + x.what() + ")");
        continue;
      }
      std::vector<const ColumnDef*> cols = def.ColumnsByNumber();
      for (size_t k = 0; k < cols.size() && k < kept.values.size(); ++k) {
        Value& v = kept.values[k];
        if (v.error.empty()) continue;
        // The value cannot be read whole: it becomes NULL (null-mask bit
        // cleared in the row's stored bytes).
        size_t bit = cols[k]->col_num;
        if (bit / 8 >= layout.null_mask_length) continue;
        uint8_t* row = PageBytes(data.page) + ds.start;
        // Column number 10 is bit 2 of mask byte 1. The mask offset counts from the start of the
        // row's bytes, so ds is used and not the addressing slot.
        row[layout.null_mask_offset + bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
        Lost(FindingKind::kLongValue, e.name, p, static_cast<int>(i),
             "the value of column '" + cols[k]->name + "' in row " + std::to_string(i) + " on page " +
                 std::to_string(p) + " of table '" + e.name + "' is lost (" + v.error + "); it is now empty");
        // The value in memory must match the cleared bit, because the index entries are built from
        // it.
        v = Value::Null(v.type);
      }
      rows->push_back(std::move(kept));
    }
  }
  // Recovered catalog rows exist only on a page appended to the image, so the scan above cannot
  // find them. They are added by hand, or the catalog's usage map and indexes would leave them
  // out.
  if (def.page == kCatalogPage && !new_catalog_rows_.empty()) {
    accepted.Add(new_catalog_page_);
    for (size_t i = 0; i < new_catalog_rows_.size(); ++i)
      rows->push_back({RowPointer{new_catalog_page_, static_cast<uint8_t>(i)},
                       db_->DecodeRow(def, new_catalog_rows_[i], false)});
  }
  RewriteUsageMap(def, accepted);
}

// Writes a fresh map of the accepted pages to a new page and points the definition at it. The old
// map row is not edited.
void Salvager::RewriteUsageMap(const TableDef& def, const PageSet& pages) {
  Bytes row;
  const size_t max_inline = DataPageBuilder::MaxRow(*f_) / 4;
  // A map small enough for a quarter of the largest row is stored in the row itself; a larger one
  // goes to bitmap pages that the row refers to.
  if (FitsInline(*f_, pages, max_inline)) {
    row = InlineMapRow(*f_, pages);
  } else {
    MapImage m = ReferenceMap(*f_, pages, PageCount());
    // The map row already contains the bitmap page numbers, counted from the present end of the
    // image, so each page must land on exactly the number it was given.
    for (const auto& [n, bytes] : m.bitmap_pages)
      if (AppendPage(bytes) != n) throw Error(ErrorCode::kInternal, "bitmap page numbering");
    row = std::move(m.row);
  }
  DataPageBuilder host(*f_, 0);
  uint8_t slot = host.Add(row);
  uint32_t page = AppendPage(host.Finish());
  StoreU32(TdefByte(def, f_->tdef_usage_map), RowPointer{page, slot}.Stored());
}

// Builds each real index anew from the kept rows, so the old tree is not consulted. It must follow
// SalvageRows, whose nulled values and dropped rows decide the entries.
void Salvager::RebuildIndexes(const CatalogEntry& e, const TableDef& def, const std::vector<KeptRow>& rows) {
  std::vector<IndexedRow> indexed;
  indexed.reserve(rows.size());
  // Only a pointer to the values is stored, so rows must not change or go away while indexed is in
  // use.
  for (const KeptRow& r : rows) indexed.push_back({r.location, &r.values});
  for (const RealIndexDef& ri : def.real_indexes) {
    std::string name = "#" + std::to_string(ri.number);
    // A real index has no name of its own here; the first logical index that uses it lends one,
    // and "#" with its number stands in when there is none.
    for (const LogicalIndexDef& li : def.logical_indexes)
      if (li.real_index == static_cast<int32_t>(ri.number)) {
        name = li.name;
        break;
      }
    // One index that cannot be rebuilt ends the whole run, since its old tree might name rows that
    // are now gone.
    if (auto why = UnsupportedIndexReason(f_->version, def, ri))
      throw Error(ErrorCode::kNeedsRepair, "The database '" + path_ + "' cannot be repaired: index '" + name +
                                               "' of table '" + e.name + "' cannot be rebuilt (" + *why + ")");
    IndexKeyDef keydef = ResolveIndexKey(f_->version, def, ri);
    std::vector<Bytes> entries = BuildLeafEntries(keydef, indexed);
    // Colliding rows are only reported; they stay in the table and in the index.
    if (ri.unique())
      for (RowPointer r : UniqueViolations(keydef, entries)) out_.collisions.push_back({e.name, name, r});
    std::vector<std::string> strings;
    strings.reserve(entries.size());
    // As strings the entries sort by unsigned byte value, whatever the signedness of char.
    for (const Bytes& b : entries) strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    std::sort(strings.begin(), strings.end());
    strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
    // The tree is laid out for page numbers that start at the present end of the image, so nothing
    // else may be appended before its pages are, and they must go in order.
    IndexTree tree = BuildIndexTree(*f_, def.page, strings, PageCount());
    for (size_t k = 0; k < tree.pages.size(); ++k) AppendPage(tree.pages[k]);
    StoreU32(TdefByte(def, ri.record_offset + IndexRootOffset(*f_)), tree.root);
  }
}

void Salvager::ClearLostReferences(const CatalogEntry& e, const TableDef& def) {
  for (const LogicalIndexDef& li : def.logical_indexes) {
    // Recovered tables count as kept by now, so references to them survive. Zero means the index
    // refers to no table.
    if (li.related_table == 0 || kept_ids_.count(li.related_table)) continue;
    StoreU32(TdefByte(def, li.record_offset + RelatedTableOffset(*f_)), 0);
    StoreU32(TdefByte(def, li.record_offset + RelatedIndexOffset(*f_)), 0xFFFFFFFFu);
    Fixed(FindingKind::kTableDefinition, e.name, def.page,
          "index '" + li.name + "' of table '" + e.name + "' referred to the table on page " +
              std::to_string(li.related_table) + ", which is lost; the reference was cleared");
  }
}

// Makes a catalog row for an unnamed definition by copying a sound row and overwriting its id and
// name in place. No field changes length, so the row's offsets stay valid. Returns false when
// there is no usable model or the name does not fit.
bool Salvager::MakeCatalogRow(uint32_t tdef_page, Bytes* out, std::string* out_name) {
  const TableDef& cat = db_->GetTableDef(kCatalogPage);
  const ColumnDef* id = cat.FindColumn(std::string("Id"));
  const ColumnDef* name = cat.FindColumn(std::string("Name"));
  if (!id || !name || id->type != kTypeLong) return false;
  // The model: the catalog row of a kept user table, stored in place, with
  // the longest name.
  Bytes best;
  size_t best_len = 0;
  FieldBytes best_name;
  for (const auto& [e, def] : tables_) {
    if (e.is_system() || e.name.rfind("MSys", 0) == 0) continue;
    PageRef page = db_->pages().Page(e.location.page);
    DataPage dp = ParseDataPage(*f_, *page);
    // Either flag bit would mean that the slot does not hold a plain row in place.
    if (e.location.row >= dp.slots.size() || (dp.slots[e.location.row].raw & 0xC000) != 0) continue;
    auto b = SlotBytes(dp, *page, e.location.row);
    if (!b) continue;
    Bytes row(b->begin(), b->end());
    RowLayout layout;
    std::string err;
    FieldBytes fb;
    if (!ParseRowLayout(*f_, cat, row, &layout, &err) || !LocateField(*f_, *name, layout, row, &fb, &err) ||
        !fb.present)
      continue;
    // The new name must fit in the model's name field, so a longer one leaves more room.
    if (fb.bytes.size() > best_len) {
      best_len = fb.bytes.size();
      best = row;
    }
  }
  if (best.empty()) return false;
  RowLayout layout;
  std::string err;
  FieldBytes fid, fname;
  if (!ParseRowLayout(*f_, cat, best, &layout, &err) || !LocateField(*f_, *id, layout, best, &fid, &err) ||
      !LocateField(*f_, *name, layout, best, &fname, &err) || fid.bytes.size() != 4)
    return false;
  // The located field is a read-only view into best; its distance from the start gives a writable
  // pointer to the same bytes.
  uint8_t* name_at = best.data() + (fname.bytes.data() - best.data());
  size_t name_bytes = fname.bytes.size();
  size_t width = 1, skip = 0;
  if (f_->jet4()) {
    // A 22-byte name holds 20 characters when it starts with the two-byte mark and 11 when it does
    // not.
    if (name_bytes >= 2 && name_at[0] == 0xFF && name_at[1] == 0xFE) skip = 2;  // compressed Unicode
    else width = 2;
  }
  size_t chars = (name_bytes - skip) / width;
  std::string text = "Recovered" + std::to_string(tdef_page);
  // For page 57, a 14-character field gives "Recovered57___" and a 9-character one "R57______".
  // The padding fills the field exactly, so no part of the model's name remains.
  if (text.size() > chars) text = "R" + std::to_string(tdef_page);
  if (text.size() > chars) return false;
  text.resize(chars, '_');
  for (size_t i = 0; i < chars; ++i) {
    name_at[skip + i * width] = static_cast<uint8_t>(text[i]);
    if (width == 2) name_at[skip + i * width + 1] = 0;
  }
  StoreU32(best.data() + (fid.bytes.data() - best.data()), tdef_page);
  // The model's own properties and long values do not belong to it.
  for (const ColumnDef& c : cat.columns) {
    if (!c.is_long_value() || c.col_num / 8 >= layout.null_mask_length) continue;
    // Clearing the bit makes the column null; the model's bytes stay in the row but are no longer
    // read as its value.
    best[layout.null_mask_offset + c.col_num / 8] &= static_cast<uint8_t>(~(1u << (c.col_num % 8)));
  }
  *out = std::move(best);
  *out_name = text;
  return true;
}

// Looks for definition pages that no catalog row names, gives each a new catalog row and adds it
// to tables_, so that Run treats it like any other table. It must run after ReadTables, which
// supplies the known pages and the model rows.
void Salvager::RecoverOrphanDefinitions() {
  std::vector<std::pair<uint32_t, const TableDef*>> found;
  for (uint32_t p = 3; p < db_->pages().page_count(); ++p) {
    if (tdef_pages_.count(p) || lost_ids_.count(p)) continue;
    if (have_global_ && global_.Contains(p)) continue;
    PageRef page = db_->pages().Page(p);
    if ((*page)[0] != kTdefPageType) continue;
    std::vector<uint32_t> data = PagesOwnedBy(p);
    // A definition without data pages has no rows to bring back and is passed over without a
    // report.
    if (data.empty()) continue;
    const TableDef* def = nullptr;
    try {
      def = &db_->GetTableDef(p);
      if (def->tdef_len > def->buffer.size() || def->tdef_len < f_->tdef_header_end) def = nullptr;
    } catch (const Error&) {
      def = nullptr;
    }
    Bytes row;
    std::string name;
    if (def == nullptr || !MakeCatalogRow(p, &row, &name)) {
      Lost(FindingKind::kCatalog, "", p, kNoRow,
           "the table defined on page " + std::to_string(p) +
               " is named by no catalog row and cannot be recovered; it is lost (its data pages: " + PageList(data) +
               ")");
      continue;
    }
    // Reported as a loss although the rows may survive, because the table's real name and
    // properties are gone.
    Lost(FindingKind::kCatalog, name, p, kNoRow,
         "the catalog row of the table defined on page " + std::to_string(p) +
             " was lost (its name, properties and permissions); the table is recovered as '" + name + "'");
    out_.recovered_tables.emplace_back(p, name);
    new_catalog_rows_.push_back(std::move(row));
    found.emplace_back(p, def);
  }
  if (new_catalog_rows_.empty()) return;
  DataPageBuilder page(*f_, kCatalogPage);
  for (const Bytes& r : new_catalog_rows_) {
    // All new catalog rows must share one page, since new_catalog_page_ holds a single number.
    if (!page.Fits(r.size())) throw Error(ErrorCode::kNeedsRepair, "too many tables to recover at once");
    page.Add(r);
  }
  new_catalog_page_ = AppendPage(page.Finish());
  // tables_ grows only now, after the search, so a recovered table never serves as the model for
  // another one.
  for (size_t i = 0; i < found.size(); ++i) {
    kept_ids_.insert(found[i].first);
    for (uint32_t q : found[i].second->pages) tdef_pages_.insert(q);
    CatalogEntry e;
    e.id = static_cast<int32_t>(found[i].first);
    e.name = out_.recovered_tables[out_.recovered_tables.size() - found.size() + i].second;
    e.type = 1;
    e.location = RowPointer{new_catalog_page_, static_cast<uint8_t>(i)};
    tables_.emplace_back(e, found[i].second);
  }
}

// Table discovery must finish before the loop: a page or reference can be judged only when all
// kept tables are known, and the catalog's own rows must include the recovered ones.
SalvageResult Salvager::Run() {
  try {
    global_ = db_->GlobalUsageMap();
    have_global_ = true;
  } catch (const Error&) {
    have_global_ = false;  // every page counts as in use
  }
  ReadTables();
  RecoverOrphanDefinitions();
  for (auto& [e, def] : tables_) {
    std::vector<KeptRow> rows;
    SalvageRows(e, *def, &rows);
    RebuildIndexes(e, *def, rows);
    ClearLostReferences(e, *def);
    out_.rows += rows.size();
  }
  out_.tables = static_cast<uint32_t>(tables_.size());
  // Moves the result out of the object, so Run can be called only once.
  return std::move(out_);
}

}  // namespace

// Gives back a whole image with its report or throws; there is no partial result.
SalvageResult Salvage(Bytes bytes, const std::string& path, const SalvageOptions& options) {
  Salvager s(std::move(bytes), path, options);
  return s.Run();
}

}  // namespace jet
