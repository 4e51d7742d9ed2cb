#include "jet/format/index_page.h"

#include <bit>
#include <cstring>

#include "jet/format/page_source.h"

namespace jet {

namespace {

// Decodes the header of an index page into *ip; false (with ip->error)
// when the page is too short or not an index page.
bool ParseIndexHeader(const Format& f, uint32_t number, ByteSpan page, IndexPage* ip) {
  ip->number = number;
  if (page.size() < f.index_entry_area) {
    ip->error = "page too short for an index page";
    return false;
  }
  const uint8_t* p = page.data();
  ip->type = p[0];
  ip->free_space = LoadU16(p + kPageFreeSpace);
  ip->owner = LoadU32(p + kPageOwner);
  ip->prev = LoadU32(p + f.index_prev);
  ip->next = LoadU32(p + f.index_next);
  ip->tail = LoadU32(p + f.index_tail);
  ip->prefix_length = f.index_prefix_size == 1 ? p[f.index_prefix] : LoadU16(p + f.index_prefix);
  ip->level_flag = p[f.index_level];
  if (f.jet4()) ip->jet4_unknown = LoadU32(p + 8);
  if (ip->type != kPageIndexLeaf && ip->type != kPageIndexNode) {
    ip->error = "page " + std::to_string(number) + " has type " + std::to_string(ip->type) + ", not an index page";
    return false;
  }
  return true;
}

// Calls emit(prefix, stored, start, end) for every entry of the page in
// order: the entry is `prefix` (the first entry's leading bytes it shares,
// empty for the first entry) followed by `stored`, both views into the
// page; start/end are the stored bytes' offsets in the entry area. Sets
// ip->error and stops on damage.
template <class Emit>
void DecodeIndexEntries(const Format& f, ByteSpan page, IndexPage* ip, Emit&& emit) {
  const uint8_t* p = page.data();
  const size_t area = f.index_entry_area;
  const size_t area_size = page.size() - area;
  const size_t bits = (area - f.index_mask) * 8;
  const size_t tail_bytes = ip->leaf() ? 4 : 8;
  size_t start = 0;
  size_t count = 0;
  // The first entry is stored whole: later entries' prefixes are its bytes.
  ByteSpan first;
  // The set bits of the mask, byte by byte (bit 0 ends no entry).
  for (size_t byte = 0; byte * 8 < bits; ++byte) {
    unsigned m = p[f.index_mask + byte];
    if (byte == 0) m &= ~1u;
    for (; m != 0; m &= m - 1) {
      const size_t n = byte * 8 + static_cast<size_t>(std::countr_zero(m));
      if (n > area_size) {
        ip->error = "entry mask marks an entry end past the page";
        return;
      }
      ByteSpan prefix;
      if (count > 0) {
        if (ip->prefix_length > first.size()) {
          ip->error = "prefix length " + std::to_string(ip->prefix_length) + " exceeds the first entry";
          return;
        }
        prefix = first.subspan(0, ip->prefix_length);
      }
      const ByteSpan stored(p + area + start, n - start);
      if (prefix.size() + stored.size() < tail_bytes) {
        ip->error = "entry " + std::to_string(count) + " is shorter than its pointer";
        return;
      }
      if (count == 0) first = stored;
      emit(prefix, stored, start, n);
      ++count;
      start = n;
    }
  }
}

// Puts prefix + stored into *out (whose capacity is reused); returns it.
ByteSpan Rebuild(ByteSpan prefix, ByteSpan stored, Bytes* out) {
  out->resize(prefix.size() + stored.size());
  if (!prefix.empty()) std::memcpy(out->data(), prefix.data(), prefix.size());
  if (!stored.empty()) std::memcpy(out->data() + prefix.size(), stored.data(), stored.size());
  return ByteSpan(*out);
}

// The entry as one span: a view into the page for an entry stored whole,
// else rebuilt in *scratch.
ByteSpan WholeEntry(ByteSpan prefix, ByteSpan stored, Bytes* scratch) {
  return prefix.empty() ? stored : Rebuild(prefix, stored, scratch);
}

size_t MarkedEntries(const Format& f, ByteSpan page) {
  size_t marked = 0;
  const size_t bytes = f.index_entry_area - f.index_mask;
  // Eight bytes at a time: without a popcount instruction each count is a
  // library call, and the mask is some 450 bytes of every page.
  const uint8_t* mask = page.data() + f.index_mask;
  size_t b = 0;
  for (; b + 8 <= bytes; b += 8) {
    uint64_t word;
    std::memcpy(&word, mask + b, 8);
    marked += static_cast<size_t>(std::popcount(word));
  }
  for (; b < bytes; ++b) marked += static_cast<size_t>(std::popcount(mask[b]));
  return marked;
}

}  // namespace

IndexPage ParseIndexPage(const Format& f, uint32_t number, ByteSpan page) {
  IndexPage ip;
  ParseIndexPageInto(f, number, page, &ip);
  return ip;
}

void ParseIndexPageInto(const Format& f, uint32_t number, ByteSpan page, IndexPage* out) {
  IndexPage& ip = *out;
  // Entries [0, used) are this page's; the rest keep their buffers for
  // reuse until the end, where they move to `spare` for the next page.
  size_t used = 0;
  struct Trim {
    IndexPage& ip;
    size_t& used;
    ~Trim() {
      for (size_t i = used; i < ip.entries.size(); ++i) ip.spare.push_back(std::move(ip.entries[i]));
      ip.entries.resize(used);
    }
  } trim{ip, used};
  ip.type = 0;
  ip.free_space = 0;
  ip.owner = ip.prev = ip.next = ip.tail = 0;
  ip.prefix_length = 0;
  ip.level_flag = 0;
  ip.jet4_unknown = 0;
  ip.error.clear();
  if (!ParseIndexHeader(f, number, page, &ip)) return;
  ip.entries.reserve(MarkedEntries(f, page));
  const bool leaf = ip.leaf();
  const size_t tail_bytes = leaf ? 4 : 8;
  DecodeIndexEntries(f, page, &ip, [&](ByteSpan prefix, ByteSpan stored, size_t start, size_t end) {
    if (used == ip.entries.size()) {
      if (ip.spare.empty()) {
        ip.entries.emplace_back();
      } else {
        ip.entries.push_back(std::move(ip.spare.back()));
        ip.spare.pop_back();
      }
    }
    IndexEntry& e = ip.entries[used++];
    e.stored_start = static_cast<uint16_t>(start);
    e.stored_end = static_cast<uint16_t>(end);
    const ByteSpan w = Rebuild(prefix, stored, &e.whole);
    const uint8_t* t = w.data() + w.size() - tail_bytes;
    e.row.page = LoadU24BE(t);
    e.row.row = t[3];
    e.child = leaf ? 0 : LoadU32BE(t + 4);
    e.key.assign(w.begin(), w.end() - static_cast<std::ptrdiff_t>(tail_bytes));
  });
}

bool VisitIndexEntries(const Format& f, uint32_t number, ByteSpan page, IndexPage* header,
                       const std::function<void(ByteSpan whole)>& visit) {
  *header = IndexPage{};
  if (!ParseIndexHeader(f, number, page, header)) return false;
  Bytes whole;
  DecodeIndexEntries(f, page, header, [&](ByteSpan prefix, ByteSpan stored, size_t, size_t) {
    visit(WholeEntry(prefix, stored, &whole));
  });
  return header->error.empty();
}

IndexWalker::IndexWalker(PageSource& pages, uint32_t root_page) : pages_(pages), root_(root_page) {}

bool IndexWalker::Visit(uint32_t page, IndexPage* out) {
  if (page == 0 || !pages_.HasPage(page)) {
    error_ = "index page " + std::to_string(page) + " is not a page of the file";
    return false;
  }
  if (!visited_.insert(page).second) {
    error_ = "index page " + std::to_string(page) + " is reached twice (the tree loops)";
    return false;
  }
  visited_order_.push_back(page);
  PageRef ref = pages_.Page(page);
  const Format& f = pages_.format();
  if (!keys_only_) {
    ParseIndexPageInto(f, page, *ref, out);
  } else {
    // Leaves into the flat buffers; intermediate pages whole (the descent
    // needs their children).
    *out = IndexPage{};
    if (ParseIndexHeader(f, page, *ref, out)) {
      if (!out->leaf()) {
        ParseIndexPageInto(f, page, *ref, out);
      } else {
        keys_.clear();
        key_ends_.clear();
        rows_.clear();
        DecodeIndexEntries(f, *ref, out, [&](ByteSpan prefix, ByteSpan stored, size_t, size_t) {
          // The pointer is nearly always within the stored bytes: then the
          // key goes straight from the page into keys_.
          const bool direct = stored.size() >= kIndexEntryPointer;
          const ByteSpan w = direct ? stored : Rebuild(prefix, stored, &whole_);
          if (direct) keys_.insert(keys_.end(), prefix.begin(), prefix.end());
          keys_.insert(keys_.end(), w.begin(), w.end() - kIndexEntryPointer);
          key_ends_.push_back(static_cast<uint32_t>(keys_.size()));
          const uint8_t* t = w.data() + w.size() - kIndexEntryPointer;
          rows_.push_back(RowPointer{LoadU24BE(t), t[3]});
        });
      }
    }
  }
  if (!out->error.empty()) {
    error_ = "index page " + std::to_string(page) + ": " + out->error;
    return false;
  }
  return true;
}

bool IndexWalker::LoadLeaf(uint32_t page) {
  if (!Visit(page, &leaf_)) return false;
  if (!leaf_.leaf()) {
    error_ = "index page " + std::to_string(page) + " in the leaf chain is not a leaf";
    return false;
  }
  pos_ = 0;
  return true;
}

size_t IndexWalker::LeafCount() const { return keys_only_ ? rows_.size() : leaf_.entries.size(); }

bool IndexWalker::Advance() {
  if (done_) return false;
  if (!started_) {
    started_ = true;
    uint32_t at = root_;
    for (int depth = 0;; ++depth) {
      if (depth >= kMaxIndexDepth) {
        error_ = "index tree deeper than " + std::to_string(kMaxIndexDepth) + " levels";
        done_ = true;
        return false;
      }
      IndexPage ip;
      if (!Visit(at, &ip)) {
        done_ = true;
        return false;
      }
      if (ip.leaf()) {
        leaf_ = std::move(ip);
        pos_ = 0;
        break;
      }
      at = ip.entries.empty() ? ip.tail : ip.entries.front().child;
    }
  }
  while (pos_ >= LeafCount()) {
    if (leaf_.next == 0 || !LoadLeaf(leaf_.next)) {
      done_ = true;
      return false;
    }
  }
  return true;
}

bool IndexWalker::Next(IndexEntry* entry, uint32_t* page) {
  const IndexEntry* e = Next(page);
  if (!e) return false;
  *entry = *e;
  return true;
}

const IndexEntry* IndexWalker::Next(uint32_t* page) {
  if (keys_only_ || !Advance()) return nullptr;
  if (page) *page = leaf_.number;
  return &leaf_.entries[pos_++];
}

bool IndexWalker::NextKey(ByteSpan* key, RowPointer* row) {
  if (!started_) keys_only_ = true;
  if (!keys_only_ || !Advance()) return false;
  const size_t begin = pos_ == 0 ? 0 : key_ends_[pos_ - 1];
  *key = ByteSpan(keys_.data() + begin, key_ends_[pos_] - begin);
  *row = rows_[pos_];
  ++pos_;
  return true;
}

std::unordered_set<uint32_t> PagesNamedByIndex(PageSource& pages, uint32_t root_page,
                                               const std::unordered_set<uint32_t>& among) {
  std::unordered_set<uint32_t> named;
  if (among.empty() || !pages.HasPage(root_page)) return named;
  IndexWalker walk(pages, root_page);
  ByteSpan key;
  RowPointer row;
  while (named.size() < among.size() && walk.NextKey(&key, &row))
    if (among.count(row.page)) named.insert(row.page);
  return named;
}

}  // namespace jet
