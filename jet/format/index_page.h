// Index pages (0x03 intermediate, 0x04 leaf) and walking an index in order.
//
// Entries are found through the page's bitmask (a set bit n = an entry ends
// at offset n of the entry area). Every entry after the first is stored
// without the first `prefix` bytes of the first entry. A leaf entry is key
// bytes + 3-byte big-endian page + row; an intermediate entry adds a
// 4-byte big-endian child page. An intermediate page's last child is
// named only by its tail field.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/format.h"

namespace jet {

class PageSource;

// Bytes of the row pointer that ends a leaf entry and follows the key of
// an intermediate one (u24 page big-endian, u8 row).
inline constexpr size_t kIndexEntryPointer = 4;

struct IndexEntry {
  Bytes key;           // key bytes (flag byte + encoded value per column)
  RowPointer row;      // the data row
  uint32_t child = 0;  // intermediate entries: child page
  // The whole rebuilt entry (key + pointer [+ child]); entries sort by it.
  Bytes whole;
  uint16_t stored_start = 0;  // offsets of the stored bytes in the entry area
  uint16_t stored_end = 0;
};

struct IndexPage {
  uint32_t number = 0;
  uint8_t type = 0;
  uint16_t free_space = 0;
  uint32_t owner = 0;  // tdef page of the owning table
  uint32_t prev = 0, next = 0, tail = 0;
  uint16_t prefix_length = 0;
  uint8_t level_flag = 0;
  uint32_t jet4_unknown = 0;  // Jet 4 offset 8
  std::vector<IndexEntry> entries;
  std::string error;  // set when the page cannot be decoded whole
  // Entries of an earlier page decoded into this one that this page did
  // not need, kept for their buffers (see ParseIndexPageInto).
  std::vector<IndexEntry> spare;

  bool leaf() const { return type == kPageIndexLeaf; }
};

// Decodes one index page. Never throws; `error` says what is wrong
// (wrong type, prefix longer than the first entry, an entry too short).
IndexPage ParseIndexPage(const Format& format, uint32_t number, ByteSpan page);
// The same into `out`, whose entries' buffers are reused (a caller walking
// many pages spares an allocation per entry).
void ParseIndexPageInto(const Format& format, uint32_t number, ByteSpan page, IndexPage* out);

// Decodes an index page's header into *header (its entries left empty)
// and calls visit(whole) for every entry in order, `whole` being the
// rebuilt entry, valid during the call: for a caller that needs each
// entry's bytes once and no IndexEntry. Never throws; false with
// header->error set when the page cannot be decoded whole (the entries
// before the damage have been visited).
bool VisitIndexEntries(const Format& format, uint32_t number, ByteSpan page, IndexPage* header,
                       const std::function<void(ByteSpan whole)>& visit);

// Which of `among` the leaf entries of the index rooted at `root_page`
// name rows on, as far as the index can be walked.
std::unordered_set<uint32_t> PagesNamedByIndex(PageSource& pages, uint32_t root_page,
                                               const std::unordered_set<uint32_t>& among);

// Walks an index from its root in key order, yielding leaf entries.
// Bounded: each page is visited at most once and the descent is at most
// kMaxIndexDepth levels deep; on damage it stops and error() says where.
class IndexWalker {
 public:
  IndexWalker(PageSource& pages, uint32_t root_page);

  // The next leaf entry, or false at the end (or after an error). `page`
  // receives the leaf page the entry is on.
  bool Next(IndexEntry* entry, uint32_t* page = nullptr);
  // The same without a copy: the entry stays valid until the next call.
  const IndexEntry* Next(uint32_t* page = nullptr);
  // The next leaf entry as its key bytes (valid until the next call) and
  // its row, without building an IndexEntry: for walks over many entries.
  // A walker is used either with Next or with NextKey, not both.
  bool NextKey(ByteSpan* key, RowPointer* row);
  const std::string& error() const { return error_; }
  // Leaf and intermediate pages visited so far.
  const std::vector<uint32_t>& visited() const { return visited_order_; }

 private:
  bool LoadLeaf(uint32_t page);
  bool Visit(uint32_t page, IndexPage* out);
  // Makes sure an entry is at pos_ of the current leaf; false at the end.
  bool Advance();
  size_t LeafCount() const;

  PageSource& pages_;
  uint32_t root_;
  bool started_ = false;
  bool done_ = false;
  IndexPage leaf_;
  size_t pos_ = 0;
  std::string error_;
  // NextKey: the current leaf's keys back to back, where each ends, and
  // their rows (leaf_ then holds the header only); scratch of the decoding.
  bool keys_only_ = false;
  Bytes keys_;
  std::vector<uint32_t> key_ends_;
  std::vector<RowPointer> rows_;
  Bytes whole_;
  std::unordered_set<uint32_t> visited_;
  std::vector<uint32_t> visited_order_;
};

}  // namespace jet
