// The compactor's plan and run: the pages of the definitions and the ids
// of the tables, the tables copied one after the other (each read ahead on
// other threads), then the maps, the definitions, page 1 and page 0.
#include "jet/write/compactor.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "jet/base/error.h"
#include "jet/format/data_page.h"
#include "jet/format/usage_map.h"

namespace jet::compaction {

HandlePool::~HandlePool() {
  for (Database* db : free_) delete db;
}

std::shared_ptr<Database> HandlePool::Acquire(size_t cache_pages) {
  Database* db = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      db = free_.back();
      free_.pop_back();
    }
  }
  if (!db) db = open_().release();
  const size_t opened_with = db->pages().cache_pages();
  if (cache_pages) db->pages().SetCachePages(std::min(cache_pages, opened_with));
  return std::shared_ptr<Database>(db, [this, opened_with](Database* back) {
    back->pages().ReleaseCache();
    back->pages().SetCachePages(opened_with);
    std::unique_lock<std::mutex> lock(mu_);
    if (free_.size() < kKept) {
      free_.push_back(back);
      return;
    }
    lock.unlock();
    delete back;
  });
}

[[noreturn]] void NeedsRepair(const std::string& path, const std::string& what) {
  throw Error(ErrorCode::kNeedsRepair, "The database '" + path + "' needs repair: " + what + ".");
}
[[noreturn]] void Mismatch(const std::string& what) {
  throw Error(ErrorCode::kVerifyFailed, "The compacted database does not match its source: " + what + ".");
}

void Compactor::Report(Stage stage, uint64_t done, uint64_t total, const std::string& table) const {
  if (options_.cancel) options_.cancel->Check();
  if (!options_.progress) return;
  Progress p;
  p.stage = stage;
  p.total = std::max(done, total);
  p.done = done;
  p.table = table;
  std::lock_guard<std::mutex> lock(progress_mu_);
  options_.progress(p);
}

void Compactor::Plan() {
  // A linked ODBC table's definition is copied as a table's is (it has no
  // rows), so that its catalog row, which keeps its type, names it again.
  for (const CatalogEntry& e : db_.catalog()) {
    if (!e.names_definition()) continue;
    TablePlan t;
    t.entry = e;
    tables_.push_back(std::move(t));
  }
  std::sort(tables_.begin(), tables_.end(),
            [](const TablePlan& a, const TablePlan& b) { return a.entry.tdef_page() < b.entry.tdef_page(); });
  for (size_t i = 0; i + 1 < tables_.size(); ++i)
    if (tables_[i].entry.tdef_page() == tables_[i + 1].entry.tdef_page())
      NeedsRepair(db_.path(),
                  "two catalog rows name the table definition on page " + std::to_string(tables_[i].entry.tdef_page()));
  if (tables_.empty() || tables_[0].entry.tdef_page() != kCatalogPage)
    NeedsRepair(db_.path(), "the catalog does not list MSysObjects on page 2");
  // First definition pages from page 2 on, in old-id order; continuation
  // pages after all of them. A page number that an id column holds without
  // naming any object (a reference left by a deleted object) is passed
  // over: the value stays as it is, and must not come to name a table.
  // Continuation pages fill such gaps first; the rest stay free pages.
  const std::set<uint32_t> dangling = DanglingIds();
  uint32_t next = 2;
  for (TablePlan& t : tables_) {
    t.def = &db_.GetTableDef(t.entry.tdef_page());
    while (dangling.count(next)) free_gaps_.push_back(next++);
    t.new_page = next++;
    ids_[t.entry.tdef_page()] = t.new_page;
    t.tdef_pages.push_back(t.new_page);
    if (t.def->tdef_len > t.def->buffer.size() || t.def->tdef_len < f_.tdef_header_end)
      NeedsRepair(db_.path(), "the definition of table '" + t.entry.name + "' has a wrong length");
    t.buffer.assign(t.def->buffer.begin(), t.def->buffer.begin() + t.def->tdef_len);
    RequireFieldsWithinDefinition(t);
    for (const IdColumn& ic : kIdColumns) {
      if (t.entry.name != ic.table) continue;
      const ColumnDef* c = t.def->FindColumn(ic.column);
      if (c && c->type == kTypeLong) t.id_columns.push_back(c);
    }
  }
  std::reverse(free_gaps_.begin(), free_gaps_.end());
  for (TablePlan& t : tables_) {
    uint32_t n = TableDefinitionPages(f_, t.def->tdef_len);
    for (uint32_t i = 1; i < n; ++i) {
      if (free_gaps_.empty()) {
        t.tdef_pages.push_back(next++);
      } else {
        t.tdef_pages.push_back(free_gaps_.back());
        free_gaps_.pop_back();
      }
    }
  }
  std::sort(free_gaps_.begin(), free_gaps_.end());
  for (uint32_t p : free_gaps_) out_.WritePage(p, Bytes(f_.page_size, 0));
  next_page_ = next;
  for (const TablePlan& t : tables_) {
    uint64_t units = 1;
    try {
      units += ReadUsageMap(db_.pages(), t.def->usage_map).pages.size();
      for (const LongValueMaps& lv : t.def->lv_maps)
        if (!lv.owned.IsNull()) units += ReadUsageMap(db_.pages(), lv.owned).pages.size();
    } catch (const Error&) {
      // A map that cannot be read is the copy's to report, in its place.
    }
    copy_units_.push_back(units);
    to_copy_ += units;
  }
  Report(Stage::kReading, 1, 1);
}

std::set<uint32_t> Compactor::DanglingIds() const {
  // Any value that could be a page number matters (a table's id is its
  // first definition page): each value passed over moves the later
  // definitions one page further, so no bound short of the largest page
  // number holds for every file. A value is read where RemapIds finds it.
  std::set<uint32_t> named;
  for (const CatalogEntry& e : db_.catalog()) named.insert(static_cast<uint32_t>(e.id));
  std::set<uint32_t> out;
  for (const TablePlan& t : tables_)
    for (const IdColumn& ic : kIdColumns) {
      if (t.entry.name != ic.table) continue;
      const TableDef& def = db_.GetTableDef(t.entry.tdef_page());
      const ColumnDef* c = def.FindColumn(ic.column);
      if (!c || c->type != kTypeLong) continue;
      TableScanner scan(db_, def);
      RowRecord rec;
      RowLayout layout;
      std::string err;
      while (scan.Next(&rec)) {
        if (!ParseRowLayout(f_, def, rec.bytes, &layout, &err)) continue;
        const size_t off = IdFieldOffset(*c, layout, rec.bytes);
        if (off == SIZE_MAX) continue;
        const uint32_t id = LoadU32(rec.bytes.data() + off);
        if (id >= 2 && id <= 0x00FFFFFFu && !named.count(id)) out.insert(id);
      }
    }
  return out;
}

// Every field the compactor rewrites in a table definition must lie inside
// the definition's stated length: a definition whose records point past it
// (possible in a damaged file, or in a salvaged one) is refused before any
// byte is written rather than patched out of bounds.
void Compactor::RequireFieldsWithinDefinition(const TablePlan& t) const {
  const TableDef& def = *t.def;
  const size_t len = t.buffer.size();
  bool ok = f_.tdef_usage_map + 4 <= len && f_.tdef_free_map + 4 <= len && f_.tdef_num_rows + 4 <= len;
  for (const RealIndexDef& ri : def.real_indexes)
    ok = ok && ri.record_offset + f_.real_idx_usage_map + 4 <= len && ri.record_offset + f_.real_idx_root + 4 <= len &&
         ri.count_entry_offset + 8 <= len;
  for (const LogicalIndexDef& li : def.logical_indexes)
    ok = ok && li.record_offset + f_.logical_idx_related_table + 4 <= len;
  for (const LongValueMaps& lm : def.lv_maps) ok = ok && lm.offset + kLvMapEntryLength <= len;
  if (!ok) NeedsRepair(db_.path(), "the definition of table '" + t.entry.name + "' has records past its stated length");
}

void Compactor::Finalize() {
  // Usage maps: inline when small, else a reference map with bitmap pages.
  const size_t max_inline = DataPageBuilder::MaxRow(f_) / 4;
  std::vector<Bytes> rows(maps_.size());
  for (size_t i = 0; i < maps_.size(); ++i) {
    const PageSet& set = *maps_[i].pages;
    if (FitsInline(f_, set, max_inline)) {
      rows[i] = InlineMapRow(f_, set);
    } else {
      MapImage m = ReferenceMap(f_, set, next_page_);
      next_page_ += static_cast<uint32_t>(m.bitmap_pages.size());
      for (const auto& [n, bytes] : m.bitmap_pages) out_.WritePage(n, bytes);
      rows[i] = std::move(m.row);
    }
  }
  DataPageBuilder host(f_, 0);
  uint32_t host_page = 0;
  for (size_t i = 0; i < maps_.size(); ++i) {
    if (!host.empty() && !host.Fits(rows[i].size())) out_.WritePage(host_page, host.Finish());
    if (host.empty()) host_page = next_page_++;
    uint8_t slot = host.Add(rows[i]);
    StoreU32(maps_[i].table->buffer.data() + maps_[i].offset, RowPointer{host_page, slot}.Stored());
  }
  if (!host.empty()) out_.WritePage(host_page, host.Finish());
  WriteDefinitions();
  WritePageOneAndHeader();
}

void Compactor::WriteDefinitions() {
  for (TablePlan& t : tables_) {
    const TableDef& def = *t.def;
    uint8_t* buf = t.buffer.data();
    StoreU32(buf + f_.tdef_num_rows, t.live_rows);
    for (size_t k = 0; k < def.real_indexes.size(); ++k) {
      const RealIndexDef& ri = def.real_indexes[k];
      StoreU32(buf + ri.record_offset + f_.real_idx_root, t.indexes[k].root);
      StoreU32(buf + ri.count_entry_offset, t.indexes[k].entries);
      StoreU32(buf + ri.count_entry_offset + 4, t.indexes[k].distinct);
    }
    for (const LogicalIndexDef& li : def.logical_indexes) {
      if (li.related_table == 0) continue;
      uint32_t now;
      if (!MapId(li.related_table, &now))
        NeedsRepair(db_.path(),
                    "index '" + li.name + "' of table '" + t.entry.name + "' refers to a table that does not exist");
      StoreU32(buf + li.record_offset + f_.logical_idx_related_table, now);
    }
    std::vector<Bytes> pages = SplitTableDefinition(f_, t.buffer, t.tdef_pages);
    for (size_t k = 0; k < pages.size(); ++k) out_.WritePage(t.tdef_pages[k], pages[k]);
  }
}

void Compactor::WritePageOneAndHeader() {
  // Row 1 of page 1 has no known meaning: an inline one is kept as it is,
  // a reference one (whose bitmap page is not copied) becomes an empty
  // inline map of the same length.
  Bytes row1;
  {
    PageRef p1 = db_.pages().Page(1);
    DataPage dp = ParseDataPage(f_, *p1);
    auto b = SlotBytes(dp, *p1, 1);
    bool usable = b && b->size() >= 5 && b->size() <= StandardMapRowLength(f_) * 4;
    if (usable && (*b)[0] == 0x00)
      row1.assign(b->begin(), b->end());
    else
      row1.assign(usable ? b->size() : StandardMapRowLength(f_), 0);
  }
  const size_t max_row0 = DataPageBuilder::Capacity(f_) - 4 - row1.size();
  uint32_t total = next_page_;
  uint32_t extra = 0;
  for (;;) {
    uint32_t need = CountGlobalBitmapPages(f_, total + extra, max_row0);
    if (need <= extra) break;
    extra = need;
  }
  MapImage g = GlobalMap(f_, total + extra, max_row0, total);
  if (g.bitmap_pages.size() != extra) throw Error(ErrorCode::kInternal, "free-page map size");
  for (uint32_t p : free_gaps_) {
    // Bit p of the map (an inline map starts at page 0; a reference map's
    // first bitmap page covers the first pages).
    uint8_t* bits = g.bitmap_pages.empty() ? g.row.data() + 5 : g.bitmap_pages.front().second.data() + 4;
    bits[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
  }
  for (const auto& [n, bytes] : g.bitmap_pages) out_.WritePage(n, bytes);
  next_page_ = total + extra;
  DataPageBuilder p1(f_, 1);
  p1.Add(g.row);
  p1.Add(row1);
  out_.WritePage(1, p1.Finish());
  out_.WritePage(0, db_.header().raw);
}

CompactResult Compactor::Run() {
  Report(Stage::kReading, 0, 1);
  Plan();
  // Each table's reading runs ahead while the table before it is copied
  // (one table ahead at most, which bounds the memory it takes).
  std::unique_ptr<TableWork> next;
  if (!tables_.empty()) next = StartTable(tables_[0]);
  for (size_t i = 0; i < tables_.size(); ++i) {
    std::unique_ptr<TableWork> now = std::move(next);
    if (i + 1 < tables_.size()) next = StartTable(tables_[i + 1]);
    CopyTable(tables_[i], *now);
  }
  Report(Stage::kCopying, to_copy_, to_copy_);
  Report(Stage::kWriting, 0, 1);
  Finalize();
  result_.source_pages = db_.pages().page_count();
  result_.result_pages = next_page_;
  if (out_.written() != next_page_) throw Error(ErrorCode::kInternal, "not every page of the new file was written");
  return result_;
}

}  // namespace jet::compaction
