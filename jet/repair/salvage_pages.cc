// Which data pages a table owns: its usage map, and the pages whose header
// names it where the map cannot be trusted.

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "jet/base/cores.h"
#include "jet/format/data_page.h"
#include "jet/format/page_source.h"
#include "jet/keys/table_keys.h"
#include "jet/repair/salvager.h"
#include "jet/write/page_builders.h"

namespace jet::salvage_internal {

std::vector<uint32_t> Salvager::PagesOwnedBy(uint32_t owner) {
  if (!owners_scanned_) {
    // One pass over the file, the first time it is needed: most of a
    // bloated file is free pages, read here and nowhere else, so the pass
    // is split into runs of pages read on the reading threads, each run's
    // finds kept apart and joined in page order (the same lists as one
    // pass in order; a failure raised is the first run's that fails).
    owners_scanned_ = true;
    OpenReaders();
    constexpr uint32_t kRun = 256;
    const uint32_t count = db_->pages().page_count();
    const uint32_t first = 3;
    const size_t runs = count > first ? (count - first + kRun - 1) / kRun : 0;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> found(runs);  // (owner, page)
    std::vector<std::exception_ptr> failed = ForEachOnThreads(runs, threads_, [&](size_t k, size_t w) {
      PageSource& pages = *readers_[w].pages;
      const uint32_t begin = first + static_cast<uint32_t>(k) * kRun;
      const uint32_t end = std::min(count, begin + kRun);
      for (uint32_t p = begin; p < end; ++p) {
        if (have_global_ && global_.Contains(p)) continue;
        PageRef page = pages.Page(p);
        if ((*page)[0] == kPageData) found[k].emplace_back(LoadU32(page->data() + kPageOwner), p);
      }
    });
    for (const std::exception_ptr& x : failed)
      if (x) std::rethrow_exception(x);
    for (const auto& run : found)
      for (const auto& [owner, p] : run) owned_by_[owner].push_back(p);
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
    if ((*page)[0] == kPageData && LoadU32(page->data() + kPageOwner) == def.page)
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

}  // namespace jet::salvage_internal
