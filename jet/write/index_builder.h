// Composing the pages of one index tree: a sorted list of leaf entries
// becomes a dense B-tree (leaves filled with prefix compression,
// intermediate pages listing the last entry of every child but the last,
// which is the tail).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/error.h"
#include "jet/format/format.h"

namespace jet {

// A list of byte strings kept in one buffer (the entries of an index: one
// allocation for all of them instead of one each). The buffer grows
// without being filled first: every byte appended is written by the one
// who appends it.
class EntryList {
 public:
  EntryList() = default;
  EntryList(const EntryList& o) : ends_(o.ends_) {
    GrowTo(o.capacity_);
    if (o.size_) std::memcpy(bytes_.get(), o.bytes_.get(), o.size_);
    size_ = o.size_;
  }
  EntryList& operator=(const EntryList& o) {
    if (this != &o) *this = EntryList(o);
    return *this;
  }
  EntryList(EntryList&& o) noexcept
      : bytes_(std::move(o.bytes_)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        ends_(std::move(o.ends_)) {
    o.ends_.clear();
  }
  EntryList& operator=(EntryList&& o) noexcept {
    bytes_ = std::move(o.bytes_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    ends_ = std::move(o.ends_);
    o.ends_.clear();
    return *this;
  }

  void Reserve(size_t entries, size_t bytes) {
    ends_.reserve(entries);
    if (bytes > capacity_) GrowTo(bytes);
  }
  // Appends an entry of n bytes and returns where to write them (all n of
  // them: they are not cleared).
  uint8_t* Append(size_t n) {
    if (size_ + n > UINT32_MAX) throw Error(ErrorCode::kInternal, "index entries past 4 GiB");
    if (size_ + n > capacity_) GrowTo(Grown(capacity_, size_ + n));
    if (ends_.size() == ends_.capacity()) ends_.reserve(Grown(ends_.capacity(), ends_.size() + 1));
    size_ += n;
    ends_.push_back(static_cast<uint32_t>(size_));
    return bytes_.get() + size_ - n;
  }
  // The memory the list holds while an entry of n bytes is appended: a
  // buffer that grows is held twice then, the old one and the new.
  size_t BytesToAppend(size_t n) const {
    size_t held = capacity_bytes();
    if (size_ + n > capacity_) held += Grown(capacity_, size_ + n);
    if (ends_.size() == ends_.capacity()) held += Grown(ends_.capacity(), ends_.size() + 1) * sizeof(uint32_t);
    return held;
  }
  void Append(ByteSpan e) {
    uint8_t* p = Append(e.size());
    if (!e.empty()) std::memcpy(p, e.data(), e.size());
  }
  size_t size() const { return ends_.size(); }
  // Drops every entry (the memory is kept for the next ones).
  void Clear() {
    size_ = 0;
    ends_.clear();
  }
  bool empty() const { return ends_.empty(); }
  ByteSpan operator[](size_t i) const {
    size_t b = i == 0 ? 0 : ends_[i - 1];
    return ByteSpan(bytes_.get() + b, ends_[i] - b);
  }
  uint8_t* data(size_t i) { return bytes_.get() + (i == 0 ? 0 : ends_[i - 1]); }
  size_t total_bytes() const { return size_; }
  // The memory the list holds.
  size_t capacity_bytes() const { return capacity_ + ends_.capacity() * sizeof(uint32_t); }
  // The memory each entry takes beside its bytes.
  static constexpr size_t kPerEntry = sizeof(uint32_t);

 private:
  // A buffer grows to twice its size (or to what it must hold).
  static size_t Grown(size_t capacity, size_t needed) { return std::max(capacity * 2, needed); }
  void GrowTo(size_t capacity) {
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    if (size_) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0, capacity_ = 0;
  // One past the last byte of each entry: the entries of one index stay
  // within 4 GiB, as the file (2 GiB at most) holds them.
  std::vector<uint32_t> ends_;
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
// numbered once the pages before them are placed. It takes the entries in
// two passes, so that they need not be held at once: the count pass (Add
// each entry in order, then Finish) keeps only what a leaf's plan needs
// (its entry count, prefix and last entry); the build pass is given the
// same entries again and hands out the pages one by one, in page order.
class IndexTreeLayout {
 public:
  explicit IndexTreeLayout(const Format& format);
  // Both passes' input at once: adds every entry and finishes.
  IndexTreeLayout(const Format& format, const EntryList& entries);
  ~IndexTreeLayout();
  IndexTreeLayout(IndexTreeLayout&&) noexcept;
  IndexTreeLayout& operator=(IndexTreeLayout&&) noexcept;

  // The count pass. Raises kInternal for an entry larger than a page.
  void Add(ByteSpan entry);
  void Finish();
  uint32_t pages() const;
  uint32_t levels() const;

  // The build pass: `next` gives the entries of the count pass again, in
  // the same order (false after the last); `take` receives each page, from
  // page first_page on (the root first, the leaves last). Returns the root.
  using NextEntry = std::function<bool(ByteSpan*)>;
  using TakePage = std::function<void(Bytes&& page)>;
  uint32_t Build(uint32_t owner, uint32_t first_page, const NextEntry& next, const TakePage& take) const;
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
