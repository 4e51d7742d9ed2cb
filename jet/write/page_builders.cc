/*
 * Composes pages in memory for four uses: rows on data pages, index trees from sorted entries,
 * usage maps from sets of page numbers, and table definitions cut over several pages. Callers
 * choose the page numbers, so trees, maps and definitions have a counting step that tells how many
 * numbers to set aside before the pages are made. A count and its builder follow the same size
 * rules and must change together. An index layout points into the entry list it was planned from,
 * so that list has to stay alive and unchanged until the tree is built.
 */
#include "jet/write/page_builders.h"

#include <algorithm>
#include <cstring>

#include "jet/base/error.h"

namespace jet {

// ---------------------------------------------------------------------------
// Data pages

DataPageBuilder::DataPageBuilder(const Format& format, uint32_t owner)
    : format_(format), owner_(owner), page_(format.page_size, 0), free_(Capacity(format)),
      low_(format.page_size) {}

bool DataPageBuilder::Fits(size_t n) const { return slots_.size() < kMaxSlots && n + 2 <= free_; }

uint8_t DataPageBuilder::Add(ByteSpan row) { return Add(row, {}); }

uint8_t DataPageBuilder::Add(ByteSpan head, ByteSpan rest) {
  const size_t n = head.size() + rest.size();
  if (!Fits(n)) throw Error(ErrorCode::kInternal, "data page overfilled");
  // Rows are stacked down from the page end while slots grow up after the header: on a 4096-byte
  // page a 100-byte row starts at 3996 and a 50-byte one after it at 3946, and free_ drops by 102
  // and then 52. The check above comes first, so a refused row changes nothing.
  low_ -= n;
  if (!head.empty()) std::memcpy(page_.data() + low_, head.data(), head.size());
  if (!rest.empty()) std::memcpy(page_.data() + low_ + head.size(), rest.data(), rest.size());
  slots_.push_back(static_cast<uint16_t>(low_));
  free_ -= n + 2;
  return static_cast<uint8_t>(slots_.size() - 1);
}

Bytes DataPageBuilder::Finish() {
  Bytes page = std::move(page_);
  page[0] = kPageData;
  page[1] = 0x01;
  StoreU16(page.data() + 2, static_cast<uint16_t>(free_));
  StoreU32(page.data() + 4, owner_);
  if (format_.jet4()) StoreU32(page.data() + 8, extra_);
  StoreU16(page.data() + format_.data_row_count_offset, static_cast<uint16_t>(slots_.size()));
  for (size_t i = 0; i < slots_.size(); ++i)
    StoreU16(page.data() + format_.data_header_length + 2 * i, slots_[i]);
  // The moved-out buffer is replaced and the counters are reset so that the builder can start the
  // next page; the owner carries over, but extra_ has to be set anew.
  page_.assign(format_.page_size, 0);
  slots_.clear();
  free_ = Capacity(format_);
  low_ = format_.page_size;
  extra_ = 0;
  return page;
}

// ---------------------------------------------------------------------------
// Index trees

namespace {

size_t EntryArea(const Format& f) { return f.page_size - f.index_entry_area; }
// The header stores the prefix length in one or two bytes, so a longer shared prefix has to be cut
// to what that field can hold.
size_t MaxPrefix(const Format& f) { return f.index_prefix_size == 1 ? 255 : 0xFFFF; }

size_t CommonPrefix(ByteSpan a, ByteSpan b) {
  size_t n = std::min(a.size(), b.size());
  return static_cast<size_t>(std::mismatch(a.begin(), a.begin() + n, b.begin()).first - a.begin());
}

// One page of the tree before page numbers are known: a run of entries
// (leaves) or of child pages (intermediate pages, the last one the tail).
struct PagePlan {
  size_t begin = 0, end = 0;  // entries (leaf) or children on the level below
  size_t prefix = 0;          // leaves only
  ByteSpan last;              // the subtree's last leaf entry (in the entry list)
};

std::vector<PagePlan> PackLeaves(const Format& f, const EntryList& e) {
  std::vector<PagePlan> out;
  const size_t area = EntryArea(f);
  size_t b = 0;
  while (b < e.size()) {
    const ByteSpan first = e[b];
    if (first.size() > area) throw Error(ErrorCode::kInternal, "index entry larger than a page");
    // One entry shares all of itself, so the prefix starts at its whole length and can shrink with
    // each entry that joins.
    size_t p = std::min(first.size(), MaxPrefix(f));
    size_t rest = 0;  // summed lengths of entries after the first
    size_t k = b + 1;
    for (; k < e.size(); ++k) {
      const ByteSpan next = e[k];
      size_t np = std::min(p, CommonPrefix(first, next));
      size_t count = k - b;  // entries after the first, including e[k]
      // Counts the first entry whole and the others without the prefix: with 12-byte entries
      // sharing 8, the third brings the total to 12 + 12 + 12 - 2 * 8 = 20. A shorter np lengthens
      // the earlier entries too, so the sum uses np for them all.
      size_t total = first.size() + rest + next.size() - count * np;
      // Leaving before p is updated keeps the longer prefix for the entries that did fit.
      if (total > area) break;
      p = np;
      rest += next.size();
    }
    PagePlan plan;
    plan.begin = b;
    plan.end = k;
    plan.prefix = (k - b > 1) ? p : 0;
    plan.last = e[k - 1];
    out.push_back(plan);
    b = k;
  }
  return out;
}

std::vector<PagePlan> PackNodes(const Format& f, const std::vector<PagePlan>& children) {
  std::vector<PagePlan> out;
  const size_t area = EntryArea(f);
  size_t b = 0;
  while (b < children.size()) {
    size_t used = 0;
    size_t k = b;  // children listed so far: [b, k)
    while (k < children.size() && used + children[k].last.size() + 4 <= area) {
      used += children[k].last.size() + 4;
      ++k;
    }
    if (k == b) throw Error(ErrorCode::kInternal, "index entry larger than a page");
    // The next child becomes the tail; without one, the last listed is.
    size_t end = k < children.size() ? k + 1 : k;
    // If a single child is left over, it is the node's tail and no entry is listed.
    PagePlan plan;
    plan.begin = b;
    plan.end = end;
    plan.last = children[end - 1].last;
    out.push_back(plan);
    b = end;
  }
  return out;
}

std::vector<std::vector<PagePlan>> PlanTree(const Format& f, const EntryList& entries) {
  std::vector<std::vector<PagePlan>> levels;  // levels[0] = leaves
  levels.push_back(PackLeaves(f, entries));
  // An empty list still gets one plan, which becomes an empty leaf and the root.
  if (levels[0].empty()) levels[0].push_back(PagePlan{});
  while (levels.back().size() > 1) levels.push_back(PackNodes(f, levels.back()));
  return levels;
}

void PageHeader(const Format& f, Bytes& page, uint8_t type, uint32_t owner, uint32_t prev, uint32_t next,
                uint32_t tail, size_t prefix, size_t used) {
  page[0] = type;
  page[1] = 0x01;
  StoreU16(page.data() + 2, static_cast<uint16_t>(EntryArea(f) - used));
  StoreU32(page.data() + 4, owner);
  StoreU32(page.data() + f.index_prev, prev);
  StoreU32(page.data() + f.index_next, next);
  StoreU32(page.data() + f.index_tail, tail);
  if (f.index_prefix_size == 1)
    page[f.index_prefix] = static_cast<uint8_t>(prefix);
  else
    StoreU16(page.data() + f.index_prefix, static_cast<uint16_t>(prefix));
  page[f.index_level] = type == kPageIndexNode ? 1 : 0;
}

// Appends one stored entry and marks its end in the bitmask.
void PutEntry(const Format& f, Bytes& page, size_t& used, const uint8_t* data, size_t n) {
  std::memcpy(page.data() + f.index_entry_area + used, data, n);
  used += n;
  page[f.index_mask + used / 8] |= static_cast<uint8_t>(1u << (used % 8));
}

EntryList ToEntryList(const std::vector<std::string>& entries) {
  EntryList list;
  size_t bytes = 0;
  for (const std::string& e : entries) bytes += e.size();
  list.Reserve(entries.size(), bytes);
  for (const std::string& e : entries)
    list.Append(ByteSpan(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
  return list;
}

}  // namespace

struct IndexTreeLayout::Levels {
  std::vector<std::vector<PagePlan>> levels;
};

IndexTreeLayout::IndexTreeLayout(const Format& format, const EntryList& entries)
    : levels_(std::make_unique<Levels>(Levels{PlanTree(format, entries)})) {}
IndexTreeLayout::~IndexTreeLayout() = default;
IndexTreeLayout::IndexTreeLayout(IndexTreeLayout&&) noexcept = default;
IndexTreeLayout& IndexTreeLayout::operator=(IndexTreeLayout&&) noexcept = default;

uint32_t IndexTreeLayout::pages() const {
  uint32_t n = 0;
  for (const auto& level : levels_->levels) n += static_cast<uint32_t>(level.size());
  return n;
}

IndexTree IndexTreeLayout::Build(const Format& f, uint32_t owner, const EntryList& entries,
                                 uint32_t first_page) const {
  const auto& levels = levels_->levels;
  // Number the pages: top level first.
  std::vector<uint32_t> level_first(levels.size());
  uint32_t next_page = first_page;
  for (size_t l = levels.size(); l-- > 0;) {
    level_first[l] = next_page;
    next_page += static_cast<uint32_t>(levels[l].size());
  }
  IndexTree tree;
  tree.root = level_first.back();
  tree.levels = static_cast<uint32_t>(levels.size());
  tree.leaves = static_cast<uint32_t>(levels[0].size());
  // Leaves are composed first but numbered last, so pages are placed by number instead of
  // appended.
  tree.pages.resize(next_page - first_page);
  for (size_t l = 0; l < levels.size(); ++l) {
    const auto& pages = levels[l];
    for (size_t i = 0; i < pages.size(); ++i) {
      const PagePlan& plan = pages[i];
      uint32_t number = level_first[l] + static_cast<uint32_t>(i);
      uint32_t prev = i > 0 ? number - 1 : 0;
      uint32_t next = i + 1 < pages.size() ? number + 1 : 0;
      Bytes page(f.page_size, 0);
      size_t used = 0;
      if (l == 0) {
        for (size_t k = plan.begin; k < plan.end; ++k) {
          const ByteSpan e = entries[k];
          size_t skip = k == plan.begin ? 0 : plan.prefix;
          PutEntry(f, page, used, e.data() + skip, e.size() - skip);
        }
        PageHeader(f, page, kPageIndexLeaf, owner, prev, next, 0, plan.prefix, used);
      } else {
        const auto& below = levels[l - 1];
        uint32_t child_first = level_first[l - 1];
        for (size_t k = plan.begin; k + 1 < plan.end; ++k) {
          const ByteSpan last = below[k].last;
          uint8_t child[4];
          StoreU32BE(child, child_first + static_cast<uint32_t>(k));
          std::memcpy(page.data() + f.index_entry_area + used, last.data(), last.size());
          used += last.size();
          PutEntry(f, page, used, child, 4);  // marks the end of the whole entry
        }
        uint32_t tail = child_first + static_cast<uint32_t>(plan.end - 1);
        PageHeader(f, page, kPageIndexNode, owner, prev, next, tail, 0, used);
      }
      tree.pages[number - first_page] = std::move(page);
    }
  }
  return tree;
}

IndexTree BuildIndexTree(const Format& f, uint32_t owner, const EntryList& entries, uint32_t first_page) {
  return IndexTreeLayout(f, entries).Build(f, owner, entries, first_page);
}

IndexTree BuildIndexTree(const Format& f, uint32_t owner, const std::vector<std::string>& entries,
                         uint32_t first_page) {
  return BuildIndexTree(f, owner, ToEntryList(entries), first_page);
}

uint32_t CountIndexPages(const Format& format, const std::vector<std::string>& entries) {
  return IndexTreeLayout(format, ToEntryList(entries)).pages();
}

namespace {
bool EntryLess(ByteSpan a, ByteSpan b) {
  // Where the shorter entry is a prefix of the longer, it sorts first: AB before ABC. Equal
  // entries give false both ways, as std::stable_sort requires.
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}
}  // namespace

EntryList SortIndexEntries(EntryList entries) {
  const size_t n = entries.size();
  auto same_key = [&](size_t a, size_t b) {
    ByteSpan x = entries[a], y = entries[b];
    return x.size() >= 4 && x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() - 4) == 0;
  };
  std::vector<uint32_t> pointers;
  for (size_t b = 0; b < n;) {
    size_t e = b + 1;
    while (e < n && same_key(b, e)) ++e;
    if (e - b > 1) {
      pointers.clear();
      for (size_t i = b; i < e; ++i) pointers.push_back(LoadU32BE(entries.data(i) + entries[i].size() - 4));
      std::sort(pointers.begin(), pointers.end());
      for (size_t i = b; i < e; ++i) StoreU32BE(entries.data(i) + entries[i].size() - 4, pointers[i - b]);
    }
    b = e;
  }
  bool increasing = true;
  for (size_t i = 1; i < n && increasing; ++i) increasing = EntryLess(entries[i - 1], entries[i]);
  if (increasing) return entries;
  // Entries differ in length and share one buffer, so indices are sorted and the bytes are then
  // copied once.
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return EntryLess(entries[a], entries[b]); });
  EntryList sorted;
  sorted.Reserve(n, entries.total_bytes());
  for (uint32_t i : order) sorted.Append(entries[i]);
  return sorted;
}

// ---------------------------------------------------------------------------
// Page sets and usage maps

void PageSet::Add(uint32_t page) { AddRange(page, page + 1); }

void PageSet::AddRange(uint32_t first, uint32_t end) {
  if (first >= end) return;
  // Pages must come in ascending order. This keeps ranges_ sorted and disjoint, which the binary
  // search in Contains and the chunk walks of the map builders depend on.
  if (!ranges_.empty() && first < ranges_.back().second)
    throw Error(ErrorCode::kInternal, "pages added out of order");
  // Touching ranges are joined: [3, 5) and then [5, 9) become [3, 9).
  if (!ranges_.empty() && ranges_.back().second == first)
    ranges_.back().second = end;
  else
    ranges_.emplace_back(first, end);
}

bool PageSet::Contains(uint32_t page) const {
  // Finds the first range starting after page; the one before it is the sole candidate. With [3,
  // 5) and [8, 10), page 5 lands on [3, 5) and fails the end test.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), page,
                             [](uint32_t p, const auto& r) { return p < r.first; });
  return it != ranges_.begin() && page < std::prev(it)->second;
}

uint64_t PageSet::count() const {
  uint64_t n = 0;
  for (const auto& r : ranges_) n += r.second - r.first;
  return n;
}

size_t StandardMapRowLength(const Format& f) { return f.usage_map_row_length; }
// The first 4 bytes of a bitmap page are header, leaving 4092 * 8 = 32736 bits on a 4096-byte
// page.
uint32_t PagesPerBitmapPage(const Format& f) { return (f.page_size - 4) * 8; }

namespace {

size_t InlineBitmapBytes(const Format& f, const PageSet& pages, uint32_t* start) {
  size_t standard = StandardMapRowLength(f) - 5;
  if (pages.empty()) {
    *start = 0;
    return standard;
  }
  *start = pages.first() & ~7u;
  // The start is rounded down to a multiple of 8: pages 21 to 39 start at 16, and the span of 24
  // needs 3 bytes, raised to the standard size when that is larger.
  size_t span = pages.end() - *start;
  return std::max(standard, (span + 7) / 8);
}

// Clips each range to [base, limit), so one set can be spread over many bitmaps. Bits count from
// the lowest: page base + 10 is bit 2 of byte 1.
void SetBits(uint8_t* bitmap, uint32_t base, uint32_t limit, const PageSet& pages) {
  for (const auto& [first, end] : pages.ranges()) {
    uint32_t a = std::max(first, base), b = std::min(end, limit);
    for (uint32_t p = a; p < b; ++p) bitmap[(p - base) / 8] |= static_cast<uint8_t>(1u << ((p - base) % 8));
  }
}

}  // namespace

bool FitsInline(const Format& f, const PageSet& pages, size_t max_row) {
  uint32_t start;
  return 5 + InlineBitmapBytes(f, pages, &start) <= max_row;
}

Bytes InlineMapRow(const Format& f, const PageSet& pages) {
  uint32_t start;
  size_t bytes = InlineBitmapBytes(f, pages, &start);
  Bytes row(5 + bytes, 0);
  row[0] = 0x00;
  StoreU32(row.data() + 1, start);
  SetBits(row.data() + 5, start, start + static_cast<uint32_t>(bytes * 8), pages);
  return row;
}

uint32_t CountBitmapPages(const Format& f, const PageSet& pages) {
  const uint32_t per = PagesPerBitmapPage(f);
  uint32_t n = 0;
  // Ranges ascend, so remembering the last chunk is enough to count a chunk shared by two ranges
  // once. The start of -1 lets chunk 0 count. With 32736 pages per chunk, [10, 20) and [30, 40000)
  // touch chunks 0 and 1.
  int64_t last = -1;
  for (const auto& [first, end] : pages.ranges()) {
    // end - 1 is the last page held; a range ending on a chunk boundary must not claim the next
    // chunk.
    for (uint32_t j = first / per; j <= (end - 1) / per; ++j) {
      if (static_cast<int64_t>(j) > last) {
        ++n;
        last = j;
      }
    }
  }
  return n;
}

MapImage ReferenceMap(const Format& f, const PageSet& pages, uint32_t first_bitmap_page) {
  const uint32_t per = PagesPerBitmapPage(f);
  MapImage map;
  map.row.assign(StandardMapRowLength(f), 0);
  map.row[0] = 0x01;
  // Slot j holds the page number of the bitmap for chunk j; a slot left 0 means no page of the set
  // is there.
  const size_t slots = (map.row.size() - 1) / 4;
  uint32_t next = first_bitmap_page;
  int64_t last = -1;
  for (const auto& [first, end] : pages.ranges()) {
    for (uint32_t j = first / per; j <= (end - 1) / per; ++j) {
      if (static_cast<int64_t>(j) <= last) continue;
      last = j;
      if (j >= slots) throw Error(ErrorCode::kInternal, "file too large for a reference usage map");
      Bytes page(f.page_size, 0);
      page[0] = kPageUsageMap;
      page[1] = 0x01;
      // Sets the bits of all ranges in this chunk at once, which is why a later range in it can be
      // skipped above.
      SetBits(page.data() + 4, j * per, (j + 1) * per, pages);
      StoreU32(map.row.data() + 1 + 4 * j, next);
      map.bitmap_pages.emplace_back(next++, std::move(page));
    }
  }
  return map;
}

uint32_t CountGlobalBitmapPages(const Format& f, uint32_t total_pages, size_t max_row) {
  size_t bytes = std::max(StandardMapRowLength(f) - 5, (static_cast<size_t>(total_pages) + 7) / 8);
  // The same test as in GlobalMap; when the row holds the bitmap inline, no pages are needed.
  if (5 + bytes <= max_row) return 0;
  const uint32_t per = PagesPerBitmapPage(f);
  return (total_pages + per - 1) / per;
}

MapImage GlobalMap(const Format& f, uint32_t total_pages, size_t max_row, uint32_t first_bitmap_page) {
  // Free positions: every page number from total_pages on.
  MapImage map;
  size_t bytes = std::max(StandardMapRowLength(f) - 5, (static_cast<size_t>(total_pages) + 7) / 8);
  if (5 + bytes <= max_row) {
    map.row.assign(5 + bytes, 0);
    // Type and start page stay 0. The bits past the end fill up the last byte and any spare
    // standard bytes: 1001 pages in a 126-byte bitmap set bits 1001 to 1007.
    for (size_t bit = total_pages; bit < bytes * 8; ++bit)
      map.row[5 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    return map;
  }
  const uint32_t per = PagesPerBitmapPage(f);
  map.row.assign(StandardMapRowLength(f), 0);
  map.row[0] = 0x01;
  const size_t slots = (map.row.size() - 1) / 4;
  uint32_t count = (total_pages + per - 1) / per;
  if (count > slots) throw Error(ErrorCode::kInternal, "file too large for the free-page map");
  for (uint32_t j = 0; j < count; ++j) {
    Bytes page(f.page_size, 0);
    page[0] = kPageUsageMap;
    page[1] = 0x01;
    // Bitmaps wholly below total_pages stay clear. For 40000 pages at 32736 per bitmap, the second
    // one is set from bit 7264 on. The 64-bit products keep j * per from wrapping.
    for (uint64_t p = std::max<uint64_t>(total_pages, uint64_t{j} * per); p < uint64_t{j + 1} * per; ++p) {
      uint64_t bit = p - uint64_t{j} * per;
      page[4 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    StoreU32(map.row.data() + 1 + 4 * j, first_bitmap_page + j);
    map.bitmap_pages.emplace_back(first_bitmap_page + j, std::move(page));
  }
  return map;
}

// ---------------------------------------------------------------------------
// Table definitions

uint32_t TableDefinitionPages(const Format& f, size_t length) {
  if (length <= f.page_size) return 1;
  size_t more = length - f.page_size;
  // Pages after the first lose 8 bytes to their header: 10000 bytes at 4096 a page leave 5904,
  // which take two pages of 4088, three in all.
  size_t per = f.page_size - 8;
  return static_cast<uint32_t>(1 + (more + per - 1) / per);
}

std::vector<Bytes> SplitTableDefinition(const Format& f, ByteSpan buffer, const std::vector<uint32_t>& pages) {
  if (pages.size() != TableDefinitionPages(f, buffer.size()))
    throw Error(ErrorCode::kInternal, "table definition page count mismatch");
  std::vector<Bytes> out;
  size_t pos = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    Bytes page(f.page_size, 0);
    // The first page takes the buffer from offset 0, so the buffer's first 8 bytes are room for
    // the header and get overwritten below; that is why the copy comes before the header fields.
    size_t at = i == 0 ? 0 : 8;
    size_t n = std::min(buffer.size() - pos, f.page_size - at);
    std::memcpy(page.data() + at, buffer.data() + pos, n);
    pos += n;
    page[0] = kPageTableDef;
    page[1] = 0x01;
    bool last = i + 1 == pages.size();
    if (f.jet4()) {
      size_t used = at + n;
      // A page that is not the last is full and reports 0. On the last, 8 bytes are held back:
      // 1816 bytes after the 8-byte header leave 4096 - 1824 - 8 = 2264, and the clamp below turns
      // a negative result into 0.
      long free = last ? static_cast<long>(f.page_size) - static_cast<long>(used) - 8 : 0;
      StoreU16(page.data() + 2, static_cast<uint16_t>(std::max(0L, free)));
    } else {
      page[2] = 'V';
      page[3] = 'C';
    }
    // Links the chain by page number, so the pages need not be adjacent; 0 ends it.
    StoreU32(page.data() + 4, last ? 0 : pages[i + 1]);
    out.push_back(std::move(page));
  }
  return out;
}

}  // namespace jet
