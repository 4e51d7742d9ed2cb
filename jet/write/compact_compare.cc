// The read-back: the new file, opened again, compared with the source and
// with what the copy recorded of every table.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "jet/base/cores.h"
#include "jet/base/error.h"
#include "jet/base/runner.h"
#include "jet/format/data_page.h"
#include "jet/format/index_page.h"
#include "jet/format/usage_map.h"
#include "jet/write/compactor.h"

namespace jet::compaction {

namespace {

// The row places the read-back reads at once.
constexpr size_t kPlaceWindow = 8192;

}  // namespace

void Compactor::AddPlace(TablePlan& t, uint32_t source, uint32_t now) {
  RowPlaces& p = t.places;
  p.memory.push_back({source, now});
  ++p.count;
  // The places are weighed against the budget (and go to the file) a
  // chunk at a time.
  const size_t chunk = std::clamp<size_t>(MemoryBudget() / 64 / sizeof(PlacedRow), 16, 16384);
  if (p.memory.size() < chunk || !scratch_env_) return;
  // An eighth of the budget holds the places of every table; past it, the
  // table's places go to the scratch file (all of them, as they come).
  if (p.in_file == 0 && (places_in_memory_ + p.memory.size()) * sizeof(PlacedRow) <= MemoryBudget() / 8) return;
  SpillPlaces(p);
}

void Compactor::SpillPlaces(RowPlaces& p) {
  std::lock_guard<std::mutex> lock(places_mu_);
  if (!places_file_) places_file_ = std::make_unique<SpillFile>(scratch_env_, scratch_near_);
  if (p.in_file == 0) p.file_offset = places_file_->size();
  places_file_->Append(reinterpret_cast<const uint8_t*>(p.memory.data()), p.memory.size() * sizeof(PlacedRow));
  p.in_file += p.memory.size();
  p.memory.clear();
}

void Compactor::EndPlaces(TablePlan& t) {
  RowPlaces& p = t.places;
  if (p.in_file > 0 && !p.memory.empty()) SpillPlaces(p);
  p.memory.shrink_to_fit();
  places_in_memory_ += p.memory.size();
}

void Compactor::ReadPlaces(const TablePlan& t, size_t begin, size_t end, std::vector<PlacedRow>* out) const {
  const RowPlaces& p = t.places;
  if (begin > end || end > p.count) throw Error(ErrorCode::kInternal, "row places out of range");
  out->resize(end - begin);
  const size_t from_file = begin < p.in_file ? std::min(end, p.in_file) - begin : 0;
  if (from_file > 0) {
    std::lock_guard<std::mutex> lock(places_mu_);
    places_file_->Read(p.file_offset + begin * sizeof(PlacedRow), from_file * sizeof(PlacedRow),
                       reinterpret_cast<uint8_t*>(out->data()));
  }
  for (size_t i = begin + from_file; i < end; ++i) (*out)[i - begin] = p.memory[i - p.in_file];
}

void Compactor::CompareDefinition(const TablePlan& t, const TableDef& d) const {
  const TableDef& s = *t.def;
  const std::string where = "table '" + t.entry.name + "'";
  if (d.tdef_len != s.tdef_len || d.buffer.size() < d.tdef_len) Mismatch("the definition length of " + where);
  if (d.pages != t.tdef_pages) Mismatch("the definition pages of " + where);
  // Every byte equal except the fields a compaction rewrites.
  Bytes a(s.buffer.begin(), s.buffer.begin() + s.tdef_len);
  Bytes b(d.buffer.begin(), d.buffer.begin() + d.tdef_len);
  auto blank = [&](size_t off, size_t n) {
    for (size_t i = off; i < off + n && i < a.size(); ++i) a[i] = b[i] = 0;
  };
  blank(0, 8);  // page header
  blank(f_.tdef_num_rows, 4);
  blank(f_.tdef_usage_map, 4);
  blank(f_.tdef_free_map, 4);
  for (const RealIndexDef& ri : s.real_indexes) {
    blank(ri.record_offset + f_.real_idx_usage_map, 4);
    blank(ri.record_offset + f_.real_idx_root, 4);
    blank(ri.count_entry_offset, 8);
  }
  for (const LogicalIndexDef& li : s.logical_indexes) blank(li.record_offset + f_.logical_idx_related_table, 4);
  for (const LongValueMaps& lm : s.lv_maps) blank(lm.offset + kLvMapOwned, kLvMapEntryLength - kLvMapOwned);
  if (a != b) Mismatch("the definition of " + where);
  if (d.num_rows != t.live_rows) Mismatch("the row count of " + where);
  if (d.logical_indexes.size() != s.logical_indexes.size() || d.real_indexes.size() != s.real_indexes.size())
    Mismatch("the indexes of " + where);
  for (size_t k = 0; k < s.logical_indexes.size(); ++k) {
    uint32_t want = 0;
    if (s.logical_indexes[k].related_table) MapId(s.logical_indexes[k].related_table, &want);
    if (d.logical_indexes[k].related_table != want) Mismatch("a foreign key of " + where);
  }
}

// Each row of the new file must be the source row byte for byte, except
// the long-value pointers (whose values must be equal byte for byte) and
// the ids of tables (which must be the source's ids remapped).
void Compactor::CompareRows(Database& src, Database& dst, const TablePlan& t, const TableDef& d, size_t begin,
                            size_t end) const {
  const std::string where = "table '" + t.entry.name + "'";
  std::vector<const ColumnDef*> lv_cols;
  for (const ColumnDef& c : t.def->columns)
    if (c.is_long_value()) lv_cols.push_back(&c);
  const bool patched = !lv_cols.empty() || !t.id_columns.empty();
  RowReader fetch(src.pages());
  RowReader src_lv(src.pages()), dst_lv(dst.pages());  // long-value rows
  LongValueData vs, vd;                                // their buffers reused
  Bytes expect;                                        // the source row as the new file must hold it
  RowLayout ls, ld;                                    // the two rows' layouts
  std::string err;
  PageSource& pages = dst.pages();
  // The places are read in windows, as the walk goes forward.
  std::vector<PlacedRow> window;
  size_t window_begin = 0;
  auto place = [&](size_t i) -> const PlacedRow& {
    if (i < window_begin || i >= window_begin + window.size()) {
      window_begin = i;
      ReadPlaces(t, i, std::min(end, i + kPlaceWindow), &window);
    }
    return window[i - window_begin];
  };
  // Page by page: every slot of a page holds the next row placed there, in
  // order, and nothing else.
  for (size_t i = begin; i < end;) {
    const uint32_t page_number = RowPointer::FromStored(place(i).now).page;
    size_t on_page = 0;
    while (i + on_page < end && RowPointer::FromStored(place(i + on_page).now).page == page_number) ++on_page;
    if (!pages.HasPage(page_number)) Mismatch("the data pages of " + where);
    PageRef page_ref = pages.Page(page_number);
    const ByteSpan page(*page_ref);
    DataPage dp = ParseDataPage(f_, page);
    if (page[0] != kPageData || dp.owner != t.new_page || !dp.error.empty() || dp.slots.size() != on_page)
      Mismatch("data page " + std::to_string(page_number) + " of " + where);
    for (size_t s = 0; s < on_page; ++s, ++i) {
      auto row = [&] { return "row " + std::to_string(i) + " of " + where; };
      const Slot& slot = dp.slots[s];
      const PlacedRow at = place(i);
      if (RowPointer::FromStored(at.now).row != s || slot.raw & 0xC000 || !slot.valid)
        Mismatch(row() + " is not where it was written");
      const ByteSpan stored = page.subspan(slot.start, slot.end - slot.start);
      const ByteSpan source = fetch.Row(RowPointer::FromStored(at.source));
      if (source.size() != stored.size()) Mismatch("the length of " + row());
      if (!patched) {
        if (!std::equal(source.begin(), source.end(), stored.begin())) Mismatch("the bytes of " + row());
        continue;
      }
      expect.assign(source.begin(), source.end());
      if (!ParseRowLayout(f_, *t.def, expect, &ls, &err) || !ParseRowLayout(f_, d, stored, &ld, &err))
        Mismatch("the layout of " + row() + " (" + err + ")");
      for (const ColumnDef* c : lv_cols) {
        FieldBytes fs, fd;
        if (!LocateField(f_, *c, ls, expect, &fs, &err) || !LocateField(f_, *c, ld, stored, &fd, &err))
          Mismatch("column '" + c->name + "' of " + row() + " (" + err + ")");
        if (!fs.present || fs.bytes.size() < 12 || fd.bytes.size() != fs.bytes.size()) continue;
        LongValueRef rs = ParseLongValueRef(fs.bytes), rd = ParseLongValueRef(fd.bytes);
        if (rs.kind == LongValueRef::kInline) continue;
        ReadLongValue(src_lv, rs, &vs);
        ReadLongValue(dst_lv, rd, &vd);
        if (!vd.error.empty() || vs.bytes != vd.bytes || rd.kind != rs.kind)
          Mismatch("the long value in column '" + c->name + "' of " + row());
        size_t off = static_cast<size_t>(fs.bytes.data() - expect.data());
        std::memcpy(expect.data() + off + 4, stored.data() + off + 4, 4);
      }
      RemapIds(t, ls, expect);
      if (!std::equal(expect.begin(), expect.end(), stored.begin(), stored.end())) Mismatch("the bytes of " + row());
    }
  }
}

void Compactor::CompareTablePages(Database& dst, const TablePlan& t, const TableDef& d) const {
  const std::string where = "table '" + t.entry.name + "'";
  if (t.places.count != t.live_rows) Mismatch("the rows of " + where);
  // The rows fill the table's pages, every one of them, in order.
  std::vector<uint32_t> listed;
  for (const auto& [a, b] : t.data_pages.ranges())
    for (uint32_t p = a; p < b; ++p) listed.push_back(p);
  std::vector<uint32_t> filled;
  std::vector<PlacedRow> window;
  for (size_t i = 0; i < t.places.count; i += kPlaceWindow) {
    ReadPlaces(t, i, std::min(t.places.count, i + kPlaceWindow), &window);
    for (const PlacedRow& r : window) {
      const uint32_t p = RowPointer::FromStored(r.now).page;
      if (filled.empty() || filled.back() != p) filled.push_back(p);
    }
  }
  if (filled != listed) Mismatch("the data pages of " + where);
  if (d.usage_map.IsNull() || ReadUsageMap(dst.pages(), d.usage_map).pages != listed)
    Mismatch("the page map of " + where);
  for (const LongValueMaps& lm : d.lv_maps) {
    if (lm.owned.IsNull()) continue;
    UsageMap m = ReadUsageMap(dst.pages(), lm.owned);
    std::vector<uint32_t> want;
    auto it = t.lv.find(lm.col_num);
    if (it != t.lv.end())
      for (const auto& [a, b] : it->second->owned.ranges())
        for (uint32_t p = a; p < b; ++p) want.push_back(p);
    if (m.pages != want) Mismatch("the long-value page map of " + where);
  }
}

namespace {

// Visits every page of an index tree through its child pointers and tail
// pointers (the walker only descends the left edge and then follows the
// leaf chain), checking that each listed entry of an intermediate page is
// the last entry of its child's subtree. Bounded by the depth limit and
// by the pages seen. Each level keeps its decoded page and the last entry
// of its subtree in buffers of its own, reused from page to page.
class TreeWalk {
 public:
  TreeWalk(PageSource& pages, EntryDigest* leaf_entries)
      : pages_(pages), leaf_entries_(leaf_entries), levels_(kMaxIndexDepth + 2), last_(kMaxIndexDepth + 2) {}

  // The pages reached, in the order they were visited.
  const std::vector<uint32_t>& seen() const { return seen_; }
  bool Walk(uint32_t root) { return Visit(root, 0, &last_[0]); }
  const std::string& error() const { return error_; }

 private:
  bool Visit(uint32_t page, int depth, Bytes* last) {
    if (depth >= kMaxIndexDepth || seen_.size() > pages_.page_count()) return Fail("the tree is too deep");
    if (!pages_.HasPage(page)) return Fail("page " + std::to_string(page) + " is outside the file");
    seen_.push_back(page);
    IndexPage& ip = levels_[static_cast<size_t>(depth)];
    PageRef ref = pages_.Page(page);
    if ((*ref)[0] == kPageIndexLeaf) {
      // A leaf's entries are only digested: no IndexEntry is made of them.
      last->clear();
      const bool ok = VisitIndexEntries(pages_.format(), page, *ref, &ip, [&](ByteSpan whole) {
        leaf_entries_->Add(whole.data(), whole.size());
        last->assign(whole.begin(), whole.end());
      });
      return ok || Fail("page " + std::to_string(page) + ": " + ip.error);
    }
    ParseIndexPageInto(pages_.format(), page, *ref, &ip);
    if (!ip.error.empty()) return Fail("page " + std::to_string(page) + ": " + ip.error);
    Bytes& child_last = last_[static_cast<size_t>(depth) + 1];
    for (const IndexEntry& e : ip.entries) {
      if (!Visit(e.child, depth + 1, &child_last)) return false;
      if (e.whole.size() < 4 || !std::equal(child_last.begin(), child_last.end(), e.whole.begin(), e.whole.end() - 4))
        return Fail("an entry of page " + std::to_string(page) + " is not the last entry of its child");
    }
    if (ip.tail == 0) return Fail("intermediate page " + std::to_string(page) + " has no tail");
    return Visit(ip.tail, depth + 1, last);
  }
  bool Fail(std::string what) {
    error_ = std::move(what);
    return false;
  }

  PageSource& pages_;
  EntryDigest* leaf_entries_;
  std::vector<IndexPage> levels_;  // the page being walked at each depth
  std::vector<Bytes> last_;        // per depth: the last entry of the subtree just walked
  std::vector<uint32_t> seen_;
  std::string error_;
};

}  // namespace

// An index of the new file holds exactly the entries built for it (in
// order, as a digest), through a tree whose pages are those of its map.
void Compactor::CompareIndex(Database& dst, const TablePlan& t, const TableDef& d, size_t k) const {
  const std::string which = "index " + std::to_string(k) + " of table '" + t.entry.name + "'";
  if (k >= d.real_indexes.size() || k >= t.indexes.size()) Mismatch("the indexes of table '" + t.entry.name + "'");
  const RealIndexDef& dr = d.real_indexes[k];
  const IndexResult& built = t.indexes[k];
  if (dr.root_page != built.root || dr.stat_entries != built.entries) Mismatch(which);
  EntryDigest read;
  TreeWalk walk(dst.pages(), &read);
  if (!walk.Walk(dr.root_page)) Mismatch("the tree of " + which + ": " + walk.error());
  std::vector<uint32_t> tree = walk.seen();
  if (read.count() != built.entries || !(read == built.digest)) Mismatch("the entries of " + which);
  std::sort(tree.begin(), tree.end());
  if (std::adjacent_find(tree.begin(), tree.end()) != tree.end())
    Mismatch("the tree of " + which + " reaches a page twice");
  std::vector<uint32_t> listed;
  for (const auto& [a, b] : built.pages.ranges())
    for (uint32_t p = a; p < b; ++p) listed.push_back(p);
  if (tree != listed) Mismatch("the pages of " + which);
  if (!dr.usage_map.IsNull() && ReadUsageMap(dst.pages(), dr.usage_map).pages != listed)
    Mismatch("the page map of " + which);
}

void Compactor::VerifyResult(Database& dst, const Opener& open_result) {
  Report(Stage::kWriting, 1, 1);
  if (dst.header().raw != db_.header().raw) Mismatch("page 0 differs");
  if (dst.pages().page_count() != result_.result_pages || dst.pages().trailing_bytes() != 0)
    Mismatch("the file has the wrong size");
  if (dst.catalog().size() != db_.catalog().size()) Mismatch("the number of catalog rows");
  UsageMap global = dst.GlobalUsageMap();
  if (global.pages != free_gaps_)
    Mismatch("the free-page map marks page " + std::to_string(global.pages.empty() ? 0 : global.pages[0]) + " free");
  // Each definition is named by a row of the same name and type (a linked
  // table stays linked).
  std::map<std::pair<std::string, int16_t>, uint32_t> named;
  for (const CatalogEntry& e : dst.catalog())
    if (e.names_definition()) named.emplace(std::make_pair(e.name, e.type), e.tdef_page());
  for (const TablePlan& t : tables_) {
    auto it = named.find(std::make_pair(t.entry.name, t.entry.type));
    if (it == named.end() || it->second != t.new_page) Mismatch("the catalog row of table '" + t.entry.name + "'");
  }
  // The tables are compared in pieces (a table's definition and maps, runs
  // of its rows, each of its indexes), largest first, on a few threads,
  // each with handles of its own on both files; the first failure is
  // reported.
  struct Piece {
    size_t table;
    enum Kind { kPages, kRows, kIndex } kind;
    size_t begin = 0, end = 0;  // kRows: rows; kIndex: the index in begin
    uint64_t cost = 0;
  };
  std::vector<Piece> pieces;
  constexpr size_t kRowsPerPiece = 16384;
  for (size_t i = 0; i < tables_.size(); ++i) {
    const TablePlan& t = tables_[i];
    pieces.push_back({i, Piece::kPages, 0, 0, t.data_pages.ranges().size()});
    // Runs of rows that start on a page of their own.
    const size_t n = t.places.count;
    const size_t runs = std::clamp<size_t>(n / kRowsPerPiece, 1, 8);
    size_t from = 0;
    std::vector<PlacedRow> two;
    auto same_page = [&](size_t i) {  // rows i - 1 and i are on one page
      ReadPlaces(t, i - 1, i + 1, &two);
      return RowPointer::FromStored(two[0].now).page == RowPointer::FromStored(two[1].now).page;
    };
    for (size_t r = 1; r <= runs; ++r) {
      size_t to = r == runs ? n : n * r / runs;
      while (to > from && to < n && same_page(to)) ++to;
      if (to > from) pieces.push_back({i, Piece::kRows, from, to, 4 * (to - from)});
      from = to;
    }
    for (size_t k = 0; k < t.indexes.size(); ++k) pieces.push_back({i, Piece::kIndex, k, 0, t.indexes[k].entries});
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.cost > b.cost; });
  std::atomic<size_t> next{0}, finished{0};
  Report(Stage::kVerifying, 0, pieces.size());
  auto worker = [&] {
    std::shared_ptr<Database> src = sources_.Acquire();
    std::unique_ptr<Database> res = open_result();
    for (size_t i; (i = next.fetch_add(1)) < pieces.size();) {
      const Piece& piece = pieces[i];
      const TablePlan& t = tables_[piece.table];
      const TableDef& d = res->GetTableDef(t.new_page);
      switch (piece.kind) {
        case Piece::kPages:
          CompareDefinition(t, d);
          CompareTablePages(*res, t, d);
          break;
        case Piece::kRows:
          CompareRows(*src, *res, t, d, piece.begin, piece.end);
          break;
        case Piece::kIndex:
          CompareIndex(*res, t, d, piece.begin);
          break;
      }
      Report(Stage::kVerifying, finished.fetch_add(1) + 1, pieces.size());
    }
  };
  size_t threads = WorkerThreads(8);
  std::vector<Task<void>> running;
  for (size_t k = 0; k < threads; ++k) running.push_back(Launch(worker));
  std::exception_ptr first;
  for (auto& r : running) {
    try {
      r.get();
    } catch (...) {
      if (!first) first = std::current_exception();
      next = pieces.size();  // stop the others early
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace jet::compaction
