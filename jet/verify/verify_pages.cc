// The verifier's page ownership: which structure claims each page, the
// usage maps read and their bitmap pages checked, the global map compared
// with what the pages hold, pages nobody owns (leaked, unlisted data pages
// of a table, orphaned definitions), and the space a rewrite would need.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/cores.h"
#include "jet/base/error.h"
#include "jet/format/data_page.h"
#include "jet/format/usage_map.h"
#include "jet/verify/verify_internal.h"

namespace jet::verify_internal {

const char* OwnerName(Owner o) {
  switch (o) {
    case Owner::kNone:
      return "nothing";
    case Owner::kHeader:
      return "the database header";
    case Owner::kGlobalMap:
      return "the global usage map";
    case Owner::kMapHost:
      return "usage-map rows";
    case Owner::kBitmap:
      return "a usage-map bitmap";
    case Owner::kTdef:
      return "a table definition";
    case Owner::kData:
      return "table data";
    case Owner::kIndex:
      return "an index";
    case Owner::kLongValue:
      return "long values";
    case Owner::kStaleIndex:
      return "a freed index page";
  }
  return "?";
}

namespace {

// Pages a first-fit packing of `count` items (`bytes` in all, none larger
// than `largest`) into pages of `usable` bytes can need at most: every page
// but the last is filled beyond usable - largest; any two neighbours hold
// more than `usable` together; and no page holds less than one item.
uint32_t PackedPages(uint64_t bytes, uint64_t count, uint64_t largest, uint64_t usable) {
  if (bytes == 0 || count == 0) return 0;
  uint64_t best = count;
  if (largest < usable) best = std::min<uint64_t>(best, PagesFor(bytes, usable - largest + 1) + 1);
  best = std::min<uint64_t>(best, PagesFor(2 * bytes, usable) + 1);
  return static_cast<uint32_t>(std::max<uint64_t>(best, PagesFor(bytes, usable)));
}

}  // namespace

bool Verifier::Claim(uint32_t p, Owner kind, int32_t t, const std::string& what) {
  if (!InFile(p)) return false;
  if (worker_ && t >= 0) {
    if (!last_claim_ || *last_claim_ != what) last_claim_ = std::make_shared<const std::string>(what);
    Out(t).claims.push_back(TableState::ClaimRecord{p, kind, last_claim_});
  }
  PageOwner& o = OwnerOf(p);
  if (o.kind == Owner::kNone) {
    o.kind = kind;
    o.table = t;
    return true;
  }
  // Map rows of many structures share host pages; page 1 may host them too.
  if (kind == Owner::kMapHost && (o.kind == Owner::kMapHost || o.kind == Owner::kGlobalMap)) return true;
  std::string first = OwnerName(o.kind);
  if (o.table >= 0) first += " of table '" + tables_[o.table].entry.name + "'";
  Error(FindingKind::kPageClaimedTwice, t, p, kNoRow,
        PageText(p) + " is claimed by " + what + " and already by " + first);
  return false;
}

std::optional<UsageMap> Verifier::ReadMap(RowPointer where, int32_t t, const std::string& what) {
  if (where.page == 0 || !InFile(where.page)) {
    if (where.IsNull()) {
      Error(FindingKind::kUsageMapFormat, t, kNoPage, kNoRow, what + " has no usage map");
    } else {
      Error(FindingKind::kPageOutOfRange, t, where.page, where.row,
            what + " names its usage map at " + PointerText(where) + ", past the end of the file");
    }
    return std::nullopt;
  }
  try {
    UsageMap m = ReadUsageMap(pages_, where);
    Claim(where.page, Owner::kMapHost, t, "the usage map of " + what);
    CheckBitmapPages(m, t, "the usage map of " + what, Owner::kBitmap);
    return m;
  } catch (const jet::Error& e) {
    if (e.code() == ErrorCode::kReadFailed) throw;
    Error(FindingKind::kUsageMapFormat, t, where.page, where.row,
          "the usage map of " + what + " at " + PointerText(where) + " cannot be read: " + e.what());
    return std::nullopt;
  }
}

void Verifier::CheckBitmapPages(const UsageMap& m, int32_t t, const std::string& what, Owner kind) {
  const uint64_t per_page = f_.pages_per_bitmap_page();
  for (size_t j = 0; j < m.bitmap_pages.size(); ++j) {
    uint32_t bp = m.bitmap_pages[j];
    if (bp == 0) continue;
    const uint64_t first = j * per_page;
    if (!InFile(bp)) {
      // A bitmap for pages that all lie past the end of the file is never
      // consulted: harmless, but not a page number a writer should keep.
      if (first >= page_count_) {
        Warn(FindingKind::kUsageMapFormat, t, kNoPage, kNoRow,
             what + " names bitmap page " + std::to_string(bp) + " (not in the file) for pages " +
                 std::to_string(first) + " and up, which lie past the end of the file");
      } else {
        Error(FindingKind::kPageOutOfRange, t, bp, kNoRow,
              what + " names bitmap " + PageText(bp) + ", past the end of the file, for pages " +
                  std::to_string(first) + " and up");
      }
      continue;
    }
    Claim(bp, kind, t, what);
    PageRef page = pages_.Page(bp);
    if ((*page)[0] != kPageUsageMap)
      Error(FindingKind::kPageType, t, bp, kNoRow,
            what + " names bitmap " + PageText(bp) + ", which has type " + std::to_string((*page)[0]) + ", not 5");
  }
}

Verifier::UnownedPage Verifier::ReadUnownedPage(const Format& f, ByteSpan page) {
  UnownedPage u;
  u.type = page[0];
  if (u.type == kPageData) {
    u.owner = DataPageOwner(page);
    u.rows = CountedRows(f, page);
  }
  return u;
}

std::vector<Verifier::UnownedPage> Verifier::ReadUnownedPages(const FileOpener& open,
                                                              const std::vector<uint32_t>& pages) {
  std::vector<UnownedPage> out(pages.size());
  // A bloated file can have tens of thousands of them. Each thread reads a
  // run of at least split_pages (the size of a table's parts) of them.
  const size_t cap = options_.threads ? size_t{options_.threads} : WorkerThreads(8);
  const size_t threads = open && options_.split_pages ? std::min(cap, pages.size() / options_.split_pages) : 1;
  if (threads <= 1) {
    for (size_t i = 0; i < pages.size(); ++i) out[i] = ReadUnownedPage(f_, ByteSpan(*pages_.Page(pages[i])));
    return out;
  }
  // Each thread reads a run of the list through a file of its own made
  // here, on this thread. The pages are looked at once and never kept:
  // neighbouring ones are read with one call into one buffer (or seen in
  // the file's view), instead of into a cache a page at a time.
  const uint32_t ps = f_.page_size;
  constexpr size_t kRun = 2 * PageSource::kReadAhead;
  auto read = [&](RandomAccessFile& file, size_t begin, size_t end) {
    const FileView view = file.View();
    Bytes buffer;
    for (size_t i = begin; i < end;) {
      size_t n = 1;
      while (i + n < end && n < kRun && pages[i + n] == pages[i] + n) ++n;
      const uint64_t offset = uint64_t{pages[i]} * ps;
      const uint8_t* bytes;
      if (view.data && view.size >= offset + n * ps) {
        bytes = view.data + offset;
      } else {
        buffer.resize(n * ps);
        const size_t got = file.Read(offset, n * ps, buffer.data());
        if (got < n * ps)
          throw jet::Error(ErrorCode::kReadFailed,
                           "short read of page " + std::to_string(pages[i] + got / ps) + " of '" + db_.path() + "'");
        bytes = buffer.data();
      }
      for (size_t k = 0; k < n; ++k) out[i + k] = ReadUnownedPage(f_, ByteSpan(bytes + k * ps, ps));
      i += n;
    }
  };
  std::vector<std::unique_ptr<RandomAccessFile>> files;
  for (size_t i = 0; i < threads; ++i) files.push_back(open());
  std::vector<std::exception_ptr> failures(threads);
  std::vector<Task<void>> pool;
  for (size_t i = 0; i < threads; ++i) {
    pool.push_back(Launch([&, i] {
      try {
        read(*files[i], pages.size() * i / threads, pages.size() * (i + 1) / threads);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }));
  }
  for (Task<void>& t : pool) t.wait();
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
  return out;
}

bool Verifier::CheckUnlistedDataPage(uint32_t p, const UnownedPage& page) {
  if (page.type == kPageTableDef) {
    CheckOrphanDefinition(p);
    return false;
  }
  if (page.type != kPageData) return false;
  auto it = tables_by_tdef_.find(page.owner);
  if (it == tables_by_tdef_.end() || !tables_[it->second].def) return false;
  if (page.rows == 0) return false;
  tables_[it->second].unlisted.push_back(UnlistedPage{p, page.rows});
  return true;
}

void Verifier::JudgeUnlistedPages(int32_t t) {
  TableState& ts = tables_[t];
  if (ts.unlisted.empty()) return;
  const std::string table = "table '" + ts.entry.name + "'";
  auto rows_text = [](uint32_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); };
  UnlistedPages sorted = SortUnlistedPages(pages_, *ts.def, ts.map_read, ts.map_unread, ts.listed_rows, ts.unlisted);
  for (const UnlistedPage& u : sorted.unread)
    Error(FindingKind::kUsageMap, t, u.page, kNoRow,
          PageText(u.page) + " is a data page of the table with " + rows_text(u.rows) + ", in use, " +
              (ts.map_read ? "in the part of the table's usage map whose bitmap page cannot be read"
                           : "but the table's usage map cannot be read") +
              ": its rows are invisible (repair finds the table's pages by their owner field)");
  for (const UnlistedPage& u : sorted.hidden)
    Error(FindingKind::kUsageMap, t, u.page, kNoRow,
          PageText(u.page) + " is a data page of the table with " + rows_text(u.rows) +
              " that its usage map does not list, although " +
              (u.indexed ? "the table's indexes name rows on it"
                         : "the stored row count of " + std::to_string(sorted.stored) + " is " +
                               std::to_string(sorted.missing) + " above the rows on the listed pages") +
              ": the map lost this page, and its rows are invisible (repair lists it again)");
  const std::string why =
      sorted.choice.exact
          ? "neither the table's indexes nor its stored row count of " + std::to_string(sorted.stored) +
                " count its rows"
          : "the table's indexes do not name its rows; the stored row count of " + std::to_string(sorted.stored) +
                " is " + std::to_string(sorted.choice.rest) +
                " above the rows found, but no choice of unlisted pages holds exactly that many, so none is taken "
                "for hidden";
  for (const UnlistedPage& u : sorted.left_behind)
    Warn(FindingKind::kPageLeaked, t, u.page, kNoRow,
         PageText(u.page) + " names " + table + " as its owner and holds " + rows_text(u.rows) +
             ", but the table's usage map does not list it and " + why +
             ": a page left behind when Access rewrote the table, holding rows the table no longer has, which "
             "Access does not read (reclaimable space)");
}

void Verifier::CheckOrphanDefinition(uint32_t p) {
  // A definition no catalog row names: a dropped table whose pages were
  // not all freed, or a table whose catalog row was lost. Its data is
  // still there, so repair may want it back; it is no damage by itself.
  try {
    TableDef d = ReadTableDef(pages_, p);
    if (d.columns.empty()) return;
    size_t data_pages = 0;
    try {
      data_pages = ReadUsageMap(pages_, d.usage_map).pages.size();
    } catch (const jet::Error& e) {
      if (e.code() == ErrorCode::kReadFailed) throw;
    }
    Warn(FindingKind::kOrphanTable, -1, p, kNoRow,
         PageText(p) + " holds the definition of a table with " + std::to_string(d.columns.size()) + " columns and " +
             std::to_string(d.num_rows) + " stored rows (its map lists " + std::to_string(data_pages) +
             " pages) that no catalog row names: a dropped table, or a lost catalog row");
  } catch (const jet::Error& e) {
    if (e.code() == ErrorCode::kReadFailed) throw;  // not a whole definition: just a leaked page
  }
}

std::string Verifier::WhatPageHolds(uint32_t p) {
  if (!InFile(p)) return "a page past the end of the file";
  PageRef ref = pages_.Page(p);
  const uint8_t* b = ref->data();
  const uint32_t owner = DataPageOwner(ByteSpan(*ref));
  std::string what;
  switch (b[0]) {
    case kPageData:
      if (owner == kLvalOwner) {
        what = "a long-value page";
      } else if (owner <= 1) {
        what = "a page of usage maps";
      } else {
        what = "a data page of the table defined on page " + std::to_string(owner);
        for (const TableState& ts : tables_)
          if (ts.entry.tdef_page() == owner) what = "a data page of table '" + ts.entry.name + "'";
      }
      break;
    case kPageTableDef:
      what = "a table definition page";
      break;
    case kPageIndexNode:
    case kPageIndexLeaf:
      what = "an index page";
      break;
    case kPageUsageMap:
      what = "a usage-map bitmap page";
      break;
    default:
      // Type 9 pages carry a long-value page's header; Access leaves them
      // behind among its free pages.
      what = owner == kLvalOwner ? "an old long-value page (type " + std::to_string(b[0]) + ")"
                                 : "a page of type " + std::to_string(b[0]);
  }
  return what;
}

void Verifier::CheckGlobalMapAgainstOwners(const FileOpener& open) {
  auto is_free = [&](uint32_t p) -> std::optional<bool> {
    if (!global_) return std::nullopt;
    if (global_->kind == UsageMap::kInline &&
        (p < global_->start_page || p - global_->start_page >= global_->bitmap_bits))
      return std::nullopt;  // outside the map's window: not described
    return global_->Contains(p);
  };
  // The pages nobody owns that the map does not mark free, read first (the
  // reading is the pass's cost); they are then judged in page order below.
  std::vector<uint32_t> unowned;
  for (uint32_t p = 0; p < page_count_; ++p)
    if (owners_.Get(p).kind == Owner::kNone && !is_free(p).value_or(false)) unowned.push_back(p);
  const std::vector<UnownedPage> read = ReadUnownedPages(open, unowned);
  size_t next_unowned = 0;
  uint32_t run_start = 0, run_len = 0;
  auto flush_run = [&] {
    if (run_len == 0) return;
    std::string what = run_len == 1
                           ? PageText(run_start)
                           : "pages " + std::to_string(run_start) + "-" + std::to_string(run_start + run_len - 1) +
                                 " (" + std::to_string(run_len) + " pages)";
    Warn(FindingKind::kPageLeaked, -1, run_start, kNoRow,
         what + " " + (run_len == 1 ? "is in use but belongs" : "are in use but belong") +
             " to no table, index or map: reclaimable space");
    run_len = 0;
  };
  for (uint32_t p = 0; p < page_count_; ++p) {
    const PageOwner o = owners_.Get(p);
    std::optional<bool> free = is_free(p);
    bool used = o.kind != Owner::kNone && o.kind != Owner::kStaleIndex;
    if (used && free.value_or(false)) {
      Error(FindingKind::kUsageMap, o.table, p, kNoRow,
            "the global usage map marks " + PageText(p) + " free, but it holds " + OwnerName(o.kind) +
                (o.table >= 0 ? " of table '" + tables_[o.table].entry.name + "'" : std::string()));
    }
    if ((o.kind == Owner::kNone || o.kind == Owner::kStaleIndex) && free.value_or(false)) {
      report_.space.free_pages++;
    } else if (o.kind == Owner::kNone || o.kind == Owner::kStaleIndex) {
      report_.space.leaked_pages++;
      if (o.kind == Owner::kNone) {
        if (CheckUnlistedDataPage(p, read[next_unowned++])) {
          flush_run();  // reported with its table
          continue;
        }
        if (run_len && run_start + run_len == p)
          ++run_len;
        else {
          flush_run();
          run_start = p;
          run_len = 1;
        }
        continue;
      }
    }
    flush_run();
  }
  flush_run();
  for (int32_t t = 0; t < static_cast<int32_t>(tables_.size()); ++t) JudgeUnlistedPages(t);
}

void Verifier::FinishSpace() {
  SpaceReport& s = report_.space;
  s.page_size = f_.page_size;
  s.total_pages = page_count_;
  const uint64_t data_usable = f_.page_size - f_.data_header_length;
  const uint64_t index_usable = f_.page_size - f_.index_entry_area;
  size_t map_rows = 0;
  for (TableState& ts : tables_) {
    TableSpace& sp = ts.space;
    map_rows += ts.map_rows;
    uint32_t est = sp.tdef_pages ? 1 : 0;
    if (ts.def && ts.def->tdef_len > f_.page_size)
      est += PagesFor(ts.def->tdef_len - f_.page_size, f_.tdef_continuation_bytes());
    est += PackedPages(sp.live_row_bytes, sp.live_rows, ts.max_row_length + 2, data_usable);
    if (ts.def && ts.def->real_indexes.size()) {
      uint64_t fill = index_usable > ts.max_entry_length ? index_usable - ts.max_entry_length + 1 : 1;
      uint64_t per_index_bytes = sp.index_entry_bytes;
      uint32_t leaves =
          std::max<uint32_t>(PagesFor(per_index_bytes, fill), static_cast<uint32_t>(ts.def->real_indexes.size()));
      uint32_t fanout = static_cast<uint32_t>(std::max<uint64_t>(2, index_usable / (ts.max_entry_length + 4)));
      uint32_t nodes = leaves > ts.def->real_indexes.size() ? PagesFor(leaves, fanout) : 0;
      est += leaves + nodes;
    }
    est += ts.lv_chain_pages + PackedPages(ts.lv_small_bytes, ts.lv_small_count, ts.lv_max_small + 2, data_usable);
    sp.estimated_pages = est;
    s.tables.push_back(sp);
  }
  const uint64_t map_row = f_.usage_map_row_length + 2;  // and its slot entry
  s.structure_pages = 0;
  for (uint32_t p = 0; p < page_count_; ++p) {
    Owner k = owners_.Get(p).kind;
    s.structure_pages += k == Owner::kHeader || k == Owner::kGlobalMap || k == Owner::kMapHost || k == Owner::kBitmap;
  }
  s.estimated_structure_pages = 2 + std::max<uint32_t>(1, PagesFor(map_rows * map_row, data_usable));
}

}  // namespace jet::verify_internal
