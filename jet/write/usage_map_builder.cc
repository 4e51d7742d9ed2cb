/*
 * Turns sets of page numbers into usage-map rows and bitmap pages. PageSet keeps ascending,
 * half-open ranges, and the map functions rely on that order. A map is either inline, its bits
 * following a 5-byte head in the row, or a reference row whose 4-byte slots name bitmap pages. For
 * a PageSet the two forms are separate functions, with FitsInline to tell whether the first is
 * possible; GlobalMap chooses by itself, by the same sum as CountGlobalBitmapPages.
 */
#include "jet/write/usage_map_builder.h"

#include <algorithm>
#include <cstring>

#include "jet/base/error.h"

namespace jet {

void PageSet::Add(uint32_t page) { AddRange(page, page + 1); }

void PageSet::AddRange(uint32_t first, uint32_t end) {
  if (first >= end) return;
  // Touching is allowed, overlap is not: after [5, 10), page 10 extends the range and page 9
  // throws.
  if (!ranges_.empty() && first < ranges_.back().second) throw Error(ErrorCode::kInternal, "pages added out of order");
  if (!ranges_.empty() && ranges_.back().second == first)
    ranges_.back().second = end;
  else
    ranges_.emplace_back(first, end);
}

bool PageSet::Contains(uint32_t page) const {
  // Finds the first range that starts after the page, so only the one before it can hold the page.
  auto it =
      std::upper_bound(ranges_.begin(), ranges_.end(), page, [](uint32_t p, const auto& r) { return p < r.first; });
  return it != ranges_.begin() && page < std::prev(it)->second;
}

uint64_t PageSet::count() const {
  uint64_t n = 0;
  for (const auto& r : ranges_) n += r.second - r.first;
  return n;
}

size_t StandardMapRowLength(const Format& f) { return f.usage_map_row_length; }
uint32_t PagesPerBitmapPage(const Format& f) { return (f.page_size - 4) * 8; }

namespace {

// The start is rounded down to a multiple of 8 and the bitmap never falls below the standard row.
// Pages 13 to 300 start at 8 and span 293 bits, so 37 bytes would do.
size_t InlineBitmapBytes(const Format& f, const PageSet& pages, uint32_t* start) {
  size_t standard = StandardMapRowLength(f) - 5;
  if (pages.empty()) {
    *start = 0;
    return standard;
  }
  *start = pages.first() & ~7u;
  size_t span = pages.end() - *start;
  return std::max(standard, (span + 7) / 8);
}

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
  StoreU32(row.data() + kUsageMapStartPage, start);
  SetBits(row.data() + kUsageMapInlineBits, start, start + static_cast<uint32_t>(bytes * 8), pages);
  return row;
}

uint32_t CountBitmapPages(const Format& f, const PageSet& pages) {
  const uint32_t per = PagesPerBitmapPage(f);
  uint32_t n = 0;
  int64_t last = -1;
  for (const auto& [first, end] : pages.ranges()) {
    // Using end - 1 keeps a range that stops on a bitmap boundary from claiming the next bitmap.
    for (uint32_t j = first / per; j <= (end - 1) / per; ++j) {
      // Two ranges can share a bitmap, which must count once; starting `last` at -1 lets bitmap 0
      // count.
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
  const size_t slots = (map.row.size() - 1) / 4;
  uint32_t next = first_bitmap_page;
  int64_t last = -1;
  for (const auto& [first, end] : pages.ranges()) {
    for (uint32_t j = first / per; j <= (end - 1) / per; ++j) {
      // SetBits has already marked the whole set's share of this bitmap, later ranges included.
      if (static_cast<int64_t>(j) <= last) continue;
      last = j;
      if (j >= slots) throw Error(ErrorCode::kInternal, "file too large for a reference usage map");
      Bytes page(f.page_size, 0);
      page[0] = kPageUsageMap;
      page[1] = 0x01;
      SetBits(page.data() + kBitmapPageBits, j * per, (j + 1) * per, pages);
      // Slots of bitmaps without any listed page stay 0.
      StoreU32(map.row.data() + kUsageMapBitmapPages + 4 * j, next);
      map.bitmap_pages.emplace_back(next++, std::move(page));
    }
  }
  return map;
}

uint32_t CountGlobalBitmapPages(const Format& f, uint32_t total_pages, size_t max_row) {
  size_t bytes = std::max(StandardMapRowLength(f) - kUsageMapInlineBits, (static_cast<size_t>(total_pages) + 7) / 8);
  if (5 + bytes <= max_row) return 0;
  const uint32_t per = PagesPerBitmapPage(f);
  return (total_pages + per - 1) / per;
}

MapImage GlobalMap(const Format& f, uint32_t total_pages, size_t max_row, uint32_t first_bitmap_page) {
  // Free positions: every page number from total_pages on.
  MapImage map;
  size_t bytes = std::max(StandardMapRowLength(f) - kUsageMapInlineBits, (static_cast<size_t>(total_pages) + 7) / 8);
  if (5 + bytes <= max_row) {
    map.row.assign(5 + bytes, 0);
    // Bits below total_pages stay clear, meaning in use: for 30 pages the first bit set is bit 30.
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
    // Only the last bitmap can get free bits, since the earlier ones lie wholly below total_pages.
    // The 64-bit arithmetic keeps the upper bound from wrapping.
    for (uint64_t p = std::max<uint64_t>(total_pages, uint64_t{j} * per); p < uint64_t{j + 1} * per; ++p) {
      uint64_t bit = p - uint64_t{j} * per;
      page[4 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    StoreU32(map.row.data() + kUsageMapBitmapPages + 4 * j, first_bitmap_page + j);
    map.bitmap_pages.emplace_back(first_bitmap_page + j, std::move(page));
  }
  return map;
}

}  // namespace jet
