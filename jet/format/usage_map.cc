/*
 * Decodes usage-map rows into sorted page lists and decides which pages missing from a table's
 * list still belong to it. ReadUsageMap fetches a row and DecodeUsageMap expands its bitmaps,
 * throwing on a malformed row but only recording a bad bitmap page as a problem and an unread
 * range. SortUnlistedPages sets aside pages in such ranges, has MarkIndexed flag the others, and
 * passes them to HiddenPages with the number of rows still to be found. Page lists must stay
 * ascending, because membership is tested by binary search.
 */
#include "jet/format/usage_map.h"

#include <algorithm>
#include <unordered_set>

#include "jet/base/error.h"
#include "jet/format/data_page.h"
#include "jet/format/index_page.h"
#include "jet/format/page_source.h"
#include "jet/format/table_def.h"

namespace jet {
namespace {

// The lowest bit of a byte is the lowest page: with first_page 100, a first byte of 0x05 lists
// pages 100 and 102. The sum is 64-bit so that a huge start page counts as past the end instead of
// wrapping to a low page number.
void CollectBits(ByteSpan bitmap, uint64_t first_page, uint32_t page_count, UsageMap* m) {
  for (size_t byte = 0; byte < bitmap.size(); ++byte) {
    uint8_t v = bitmap[byte];
    if (!v) continue;
    for (int bit = 0; bit < 8; ++bit) {
      if (!(v & (1u << bit))) continue;
      uint64_t page = first_page + byte * 8 + bit;
      if (page < page_count)
        m->pages.push_back(static_cast<uint32_t>(page));
      else
        ++m->bits_past_end;
    }
  }
}

}  // namespace

bool UsageMap::Contains(uint32_t page) const { return std::binary_search(pages.begin(), pages.end(), page); }

bool UsageMap::Unread(uint32_t page) const {
  for (const auto& [first, last] : unread)
    if (page >= first && page < last) return true;
  return false;
}

// The row is copied into the result, so the caller's bytes need not outlive the call.
UsageMap DecodeUsageMap(PageSource& pages, ByteSpan row, RowPointer location) {
  auto where = [&] {
    return "usage map at row " + std::to_string(location.row) + " of page " + std::to_string(location.page);
  };
  UsageMap m;
  m.location = location;
  m.raw.assign(row.begin(), row.end());
  if (row.empty()) throw Error(ErrorCode::kCorrupt, where() + " is empty");
  const uint32_t page_count = pages.page_count();
  if (row[0] == UsageMap::kInline) {
    if (row.size() < 5) throw Error(ErrorCode::kCorrupt, where() + " is too short");
    m.kind = UsageMap::kInline;
    m.start_page = LoadU32(row.data() + kUsageMapStartPage);
    // The five bytes left out are the kind byte and the four-byte start page.
    m.bitmap_bits = static_cast<uint32_t>((row.size() - 5) * 8);
    CollectBits(row.subspan(5), m.start_page, page_count, &m);
  } else if (row[0] == UsageMap::kReference) {
    m.kind = UsageMap::kReference;
    // With 4096-byte pages this is 4092 * 8 = 32736, so slot 1 covers pages 32736 to 65471.
    const size_t per_page = (pages.page_size() - 4) * 8;
    size_t k = (row.size() - 1) / 4;
    m.bitmap_bits = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{k} * per_page, UINT32_MAX));
    for (size_t j = 0; j < k; ++j) {
      uint32_t bp = LoadU32(row.data() + kUsageMapBitmapPages + 4 * j);
      m.bitmap_pages.push_back(bp);
      // An empty slot is still recorded above, which keeps bitmap_pages indexed by slot. Its range
      // is not added to unread: the map does tell that those pages are not listed.
      if (bp == 0) continue;
      const uint64_t first = uint64_t{j} * per_page;
      // Slots that start past the end of the file cover no existing page, so they add no range;
      // the last range is cut at page_count. A bad bitmap page is still reported below in either
      // case.
      if (first < page_count && (!pages.HasPage(bp) || (*pages.Page(bp))[0] != kPageUsageMap))
        m.unread.emplace_back(static_cast<uint32_t>(first),
                              static_cast<uint32_t>(std::min<uint64_t>(first + per_page, page_count)));
      if (!pages.HasPage(bp)) {
        m.problems.push_back(where() + ": bitmap page " + std::to_string(bp) + " is beyond the end of the file");
        continue;
      }
      PageRef p = pages.Page(bp);
      if ((*p)[0] != kPageUsageMap) {
        m.problems.push_back(where() + ": bitmap page " + std::to_string(bp) + " has type " + std::to_string((*p)[0]) +
                             ", not 5");
        continue;
      }
      CollectBits(ByteSpan(*p).subspan(4), uint64_t{j} * per_page, page_count, &m);
    }
    std::sort(m.pages.begin(), m.pages.end());
    m.pages.erase(std::unique(m.pages.begin(), m.pages.end()), m.pages.end());
  } else {
    throw Error(ErrorCode::kCorrupt, where() + " has unknown kind " + std::to_string(row[0]));
  }
  return m;
}

UsageMap ReadUsageMap(PageSource& pages, RowPointer where) {
  Bytes row = ReadRowBytes(pages, where);
  return DecodeUsageMap(pages, row, where);
}

void MarkIndexed(PageSource& pages, const TableDef& def, std::vector<UnlistedPage>* unlisted) {
  std::unordered_set<uint32_t> among;
  for (const UnlistedPage& u : *unlisted) among.insert(u.page);
  std::unordered_set<uint32_t> named;
  for (const RealIndexDef& ri : def.real_indexes) {
    // Stops walking indexes once every candidate has been named; with no candidates, no index is
    // walked.
    if (named.size() == among.size()) break;
    for (uint32_t p : PagesNamedByIndex(pages, ri.root_page, among)) named.insert(p);
  }
  for (UnlistedPage& u : *unlisted) u.indexed = named.count(u.page) > 0;
}

UnlistedPages SortUnlistedPages(PageSource& pages, const TableDef& def, bool map_read,
                                const std::vector<std::pair<uint32_t, uint32_t>>& unread, uint64_t listed_rows,
                                const std::vector<UnlistedPage>& unlisted) {
  UnlistedPages out;
  out.stored = def.num_rows;
  std::vector<UnlistedPage> rest;
  uint64_t unread_rows = 0;
  for (const UnlistedPage& u : unlisted) {
    // If the whole map is unreadable, every page is unknown, so all go to out.unread and the
    // function returns before any choice is made.
    bool unknown = !map_read;
    for (const auto& [first, last] : unread) unknown |= u.page >= first && u.page < last;
    if (!unknown) {
      rest.push_back(u);
      continue;
    }
    out.unread.push_back(u);
    unread_rows += u.rows;
  }
  if (rest.empty()) return out;
  MarkIndexed(pages, def, &rest);
  // Rows on unread pages count as found, so they are not also sought among the rest. With 100
  // stored, 80 listed and 5 unread, 15 are missing; a stored count below the rows seen gives 0,
  // not a wrapped value.
  const uint64_t seen = listed_rows + unread_rows;
  out.missing = out.stored > seen ? out.stored - seen : 0;
  out.choice = HiddenPages(out.missing, rest);
  for (const UnlistedPage& u : rest)
    (std::binary_search(out.choice.pages.begin(), out.choice.pages.end(), u.page) ? out.hidden : out.left_behind)
        .push_back(u);
  return out;
}

HiddenChoice HiddenPages(uint64_t missing, std::vector<UnlistedPage> unlisted) {
  HiddenChoice out;
  for (const UnlistedPage& u : unlisted) {
    if (!u.indexed || u.rows == 0) continue;
    out.pages.push_back(u.page);
    // Indexed pages are taken even if they hold more rows than are missing; the min keeps the
    // unsigned count from wrapping.
    missing -= std::min<uint64_t>(missing, u.rows);
  }
  // Pages with no rows, or more than are missing, are never part of the rest.
  std::erase_if(unlisted, [&](const UnlistedPage& u) { return u.indexed || u.rows == 0 || u.rows > missing; });
  uint64_t total = 0;
  for (const UnlistedPage& u : unlisted) total += u.rows;
  // A subset-sum table over the pages, higher pages first: fewest[s] is
  // the fewest pages whose rows sum to s, taken[i][s] whether page i is
  // the last one added on that way.
  constexpr uint64_t kMaxCells = uint64_t{1} << 26;
  // Gives up early when all the candidates together fall short, or when the table would exceed
  // 2^26 cells; 1000 pages allow at most 67107 missing rows.
  if (missing > 0 && (total < missing || unlisted.size() * (missing + 1) > kMaxCells)) {
    out.exact = false;
    out.rest = missing;
  } else if (missing > 0) {
    std::sort(unlisted.begin(), unlisted.end(),
              [](const UnlistedPage& a, const UnlistedPage& b) { return a.page > b.page; });
    const size_t width = static_cast<size_t>(missing) + 1;
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> fewest(width, kNone);
    fewest[0] = 0;
    std::vector<std::vector<bool>> taken(unlisted.size(), std::vector<bool>(width, false));
    for (size_t i = 0; i < unlisted.size(); ++i) {
      const size_t r = unlisted[i].rows;
      // Sums are updated from high to low so that fewest[s - r] does not yet include page i, and
      // no page is used twice. The loop ends because r is at least 1, pages without rows having
      // been removed above.
      for (size_t s = width - 1; s >= r; --s) {
        // Only a strictly smaller count replaces an entry, so on a tie the earlier,
        // higher-numbered pages stay. For 5 missing rows, pages 30 (2 rows) and 20 (3 rows) make
        // the sum first, but page 10 (5 rows) replaces them because it is one page instead of two.
        if (fewest[s - r] == kNone || fewest[s - r] + 1 >= fewest[s]) continue;
        fewest[s] = fewest[s - r] + 1;
        taken[i][s] = true;
      }
    }
    if (fewest[missing] == kNone) {
      out.exact = false;
      out.rest = missing;
    } else {
      size_t s = static_cast<size_t>(missing);
      // Walks back from the last page; after taking page i, only earlier pages are considered for
      // the remaining sum, matching the order in which the table was filled.
      for (size_t i = unlisted.size(); i-- > 0 && s > 0;) {
        if (!taken[i][s]) continue;
        out.pages.push_back(unlisted[i].page);
        s -= unlisted[i].rows;
      }
    }
  }
  // SortUnlistedPages searches this list by bisection, and the indexed and summed pages were added
  // in different orders.
  std::sort(out.pages.begin(), out.pages.end());
  return out;
}

}  // namespace jet
