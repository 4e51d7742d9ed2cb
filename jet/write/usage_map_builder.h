// Composing usage maps: a set of pages as an inline or a reference map
// with its bitmap pages, and the free-page map of a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/format.h"

namespace jet {

// A set of page numbers kept as sorted, disjoint half-open ranges.
class PageSet {
 public:
  // Pages must be added in increasing order.
  void Add(uint32_t page);
  void AddRange(uint32_t first, uint32_t end);
  bool empty() const { return ranges_.empty(); }
  bool Contains(uint32_t page) const;
  uint32_t first() const { return ranges_.front().first; }
  uint32_t end() const { return ranges_.back().second; }  // one past the last page
  uint64_t count() const;
  const std::vector<std::pair<uint32_t, uint32_t>>& ranges() const { return ranges_; }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;
};

// A usage map row and, for the reference form, the bitmap pages it names.
struct MapImage {
  Bytes row;
  std::vector<std::pair<uint32_t, Bytes>> bitmap_pages;  // page number, bytes
};

// The usual row length of a usage map: 133 bytes (Jet 3) / 69 (Jet 4).
size_t StandardMapRowLength(const Format& format);
// Pages one bitmap page of a reference map covers.
uint32_t PagesPerBitmapPage(const Format& format);

// True when the set fits an inline map whose row is at most max_row bytes.
bool FitsInline(const Format& format, const PageSet& pages, size_t max_row);
// An inline map (bit = 1 for every page of the set): start page rounded
// down to a multiple of 8, the bitmap at least the standard size.
Bytes InlineMapRow(const Format& format, const PageSet& pages);
// How many bitmap pages a reference map of the set needs.
uint32_t CountBitmapPages(const Format& format, const PageSet& pages);
// A reference map: bitmap page j covers pages j*B .. (j+1)*B-1; only the
// ones holding a set bit are made, numbered from first_bitmap_page.
MapImage ReferenceMap(const Format& format, const PageSet& pages, uint32_t first_bitmap_page);

// The global free-page map of a file of total_pages pages, all in use:
// bit 0 for every page of the file, 1 (free) for every position beyond.
// Inline when it fits in max_row bytes, otherwise a reference map over
// bitmap pages numbered from first_bitmap_page.
uint32_t CountGlobalBitmapPages(const Format& format, uint32_t total_pages, size_t max_row);
MapImage GlobalMap(const Format& format, uint32_t total_pages, size_t max_row, uint32_t first_bitmap_page);

}  // namespace jet
