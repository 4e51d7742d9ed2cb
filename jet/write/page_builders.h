// Composing new pages for a database the engine writes.
//
// These are pure functions over byte buffers: they know the page layouts
// of both formats (see jet/write/compact.md) and nothing of files, tables or
// catalogs. The compactor decides what goes where and hands the contents
// to them; tests check every layout rule on bytes alone.
//
// - DataPageBuilder packs rows into one data page (table rows, long-value
//   rows on "LVAL" pages, usage-map rows), last slot nearest the header.
// - BuildIndexTree turns a sorted list of leaf entries into a dense B-tree
//   (leaves filled with prefix compression, intermediate pages listing the
//   last entry of every child but the last, which is the tail).
// - PageSet, InlineMapRow, ReferenceMap and GlobalMap describe a set of pages as an inline or a
//   reference usage map, with its bitmap pages.
// - SplitTableDefinition lays a table-definition buffer over its pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/data_page.h"
#include "jet/format/format.h"

namespace jet {

class DataPageBuilder {
 public:
  // owner: the table's tdef page, kLvalOwner, or 0 for usage-map hosts
  // (1 for page 1).
  DataPageBuilder(const Format& format, uint32_t owner);

  // Bytes a page offers to rows and their slot entries when empty.
  static size_t Capacity(const Format& format) { return format.page_size - format.data_header_length; }
  // Largest single row an empty page takes.
  static size_t MaxRow(const Format& format) { return Capacity(format) - 2; }

  // True when a row of n bytes still fits (its bytes plus a slot entry,
  // and no more than kMaxSlots slots).
  bool Fits(size_t n) const;
  // Adds a row and returns its slot number. The row must fit.
  uint8_t Add(ByteSpan row);
  // Adds a row made of two parts (a pointer and a piece of a value).
  uint8_t Add(ByteSpan head, ByteSpan rest);

  size_t free_space() const { return free_; }
  size_t rows() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // Jet 4 header bytes 8-11 (see "Long values" in jet/write/compact.md); 0 by default.
  void set_extra(uint32_t v) { extra_ = v; }
  bool has_extra() const { return extra_ != 0; }

  // The finished page. The builder is empty again afterwards.
  Bytes Finish();

  static constexpr size_t kMaxSlots = 255;

 private:
  const Format& format_;
  uint32_t owner_;
  uint32_t extra_ = 0;
  Bytes page_;
  std::vector<uint16_t> slots_;
  size_t free_;
  size_t low_;  // lowest byte used by rows so far
};

// A list of byte strings kept in one buffer (the entries of an index: one
// allocation for all of them instead of one each).
class EntryList {
 public:
  void Reserve(size_t entries, size_t bytes) {
    ends_.reserve(entries);
    bytes_.reserve(bytes);
  }
  // Appends an entry of n bytes and returns where to write them.
  uint8_t* Append(size_t n) {
    bytes_.resize(bytes_.size() + n);
    ends_.push_back(bytes_.size());
    return bytes_.data() + bytes_.size() - n;
  }
  void Append(ByteSpan e) {
    uint8_t* p = Append(e.size());
    if (!e.empty()) std::memcpy(p, e.data(), e.size());
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  ByteSpan operator[](size_t i) const {
    size_t b = i == 0 ? 0 : ends_[i - 1];
    return ByteSpan(bytes_.data() + b, ends_[i] - b);
  }
  uint8_t* data(size_t i) { return bytes_.data() + (i == 0 ? 0 : ends_[i - 1]); }
  size_t total_bytes() const { return bytes_.size(); }

 private:
  Bytes bytes_;
  std::vector<size_t> ends_;  // one past the last byte of each entry
};

// The entries sorted as unsigned byte strings (the order of an index's
// leaf entries; equal entries stay, side by side). Made for entries that
// come from an index in key order and were then given new row pointers:
// a run of entries with equal keys (equal but for the last 4 bytes, the
// row pointer) is put in order of its pointers, and the whole list is
// then checked; only when it is still not in order (a key changed, a key
// that is a prefix of the next one, an entry twice) is it sorted whole.
EntryList SortIndexEntries(EntryList entries);

// Builds the pages of one real index. `entries` are whole leaf entries
// (key bytes, then 3-byte big-endian data page and the row byte), sorted
// as unsigned byte strings and distinct. Pages are numbered from
// first_page: the root first, then each lower level left to right, the
// leaves last. An empty list gives one empty leaf.
struct IndexTree {
  std::vector<Bytes> pages;  // page first_page + i
  uint32_t root = 0;
  uint32_t leaves = 0;
  uint32_t levels = 0;
};
// The shape of an index tree (which entries go on which page), made before
// its page numbers are known: so that the pages can be counted first and
// numbered once the pages before them are placed.
class IndexTreeLayout {
 public:
  IndexTreeLayout(const Format& format, const EntryList& entries);
  ~IndexTreeLayout();
  IndexTreeLayout(IndexTreeLayout&&) noexcept;
  IndexTreeLayout& operator=(IndexTreeLayout&&) noexcept;
  uint32_t pages() const;
  // The pages, numbered from first_page; `entries` must be the list the
  // layout was made of.
  IndexTree Build(const Format& format, uint32_t owner, const EntryList& entries, uint32_t first_page) const;

 private:
  struct Levels;
  std::unique_ptr<Levels> levels_;
};
IndexTree BuildIndexTree(const Format& format, uint32_t owner, const EntryList& entries, uint32_t first_page);
IndexTree BuildIndexTree(const Format& format, uint32_t owner, const std::vector<std::string>& entries,
                         uint32_t first_page);
// How many pages BuildIndexTree will make for these entries.
uint32_t CountIndexPages(const Format& format, const std::vector<std::string>& entries);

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

// How many pages a table definition buffer of `length` bytes needs.
uint32_t TableDefinitionPages(const Format& format, size_t length);
// Lays the buffer over pages numbered pages[0..]: page headers with the
// next-page chain and (Jet 4) the free-space word, Jet 3 "VC".
std::vector<Bytes> SplitTableDefinition(const Format& format, ByteSpan buffer,
                                        const std::vector<uint32_t>& pages);

// Big-endian stores used by index entries.
inline void StoreU24BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void StoreU32BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  StoreU24BE(p + 1, v);
}

}  // namespace jet
