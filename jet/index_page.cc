/*
 * Decodes index pages into entries with complete keys and walks the leaf entries of an index in
 * chain order. The first call to Next descends from the root through first children to a leaf;
 * later calls follow the leaves' next links. Both stages load pages through Visit, whose set of
 * seen pages stops loops. A failure ends the walk for good and leaves its reason in error_, while
 * a normal end sets none.
 */
#include "jet/index_page.h"

#include <bit>

#include "jet/page_source.h"

namespace jet {

// Entries decoded before a fault stay in the result, so callers must check `error` before relying
// on them.
IndexPage ParseIndexPage(const Format& f, uint32_t number, ByteSpan page) {
  IndexPage ip;
  ip.number = number;
  if (page.size() < f.index_entry_area) {
    ip.error = "page too short for an index page";
    return ip;
  }
  const uint8_t* p = page.data();
  ip.type = p[0];
  ip.free_space = LoadU16(p + 2);
  ip.owner = LoadU32(p + 4);
  ip.prev = LoadU32(p + f.index_prev);
  ip.next = LoadU32(p + f.index_next);
  ip.tail = LoadU32(p + f.index_tail);
  ip.prefix_length = f.index_prefix_size == 1 ? p[f.index_prefix] : LoadU16(p + f.index_prefix);
  ip.level_flag = p[f.index_level];
  if (f.jet4()) ip.jet4_unknown = LoadU32(p + 8);
  if (ip.type != kPageIndexLeaf && ip.type != kPageIndexNode) {
    ip.error = "page " + std::to_string(number) + " has type " + std::to_string(ip.type) + ", not an index page";
    return ip;
  }
  const size_t area = f.index_entry_area;
  const size_t area_size = page.size() - area;
  // Bit n of the mask means that an entry ends n bytes into the entry area; each entry starts
  // where the previous one ended. Bits 9 and 14 give the ranges 0-9 and 9-14.
  const size_t bits = (area - f.index_mask) * 8;
  const bool leaf = ip.leaf();
  const size_t tail_bytes = leaf ? 4 : 8;
  size_t start = 0;
  {
    size_t marked = 0;
    for (size_t b = 0; b < bits / 8; ++b) marked += static_cast<size_t>(std::popcount(p[f.index_mask + b]));
    ip.entries.reserve(marked);
  }
  for (size_t n = 1; n < bits; ++n) {
    if (n % 8 == 0 && p[f.index_mask + n / 8] == 0) {
      // Together with the loop's own increment this lands on the first bit of the next mask byte.
      n += 7;  // a byte of the mask with no entry end
      continue;
    }
    if (!(p[f.index_mask + n / 8] & (1u << (n % 8)))) continue;
    // The mask can have more bits than the area has bytes, so this must precede the copy below.
    if (n > area_size) {
      ip.error = "entry mask marks an entry end past the page";
      return ip;
    }
    IndexEntry e;
    e.stored_start = static_cast<uint16_t>(start);
    e.stored_end = static_cast<uint16_t>(n);
    // Later entries omit the leading bytes they share with the first, which is stored whole. With
    // a prefix length of 3, a stored range of 5 bytes becomes 8: in a leaf, a 4-byte key and a
    // 4-byte pointer.
    if (!ip.entries.empty()) {
      const Bytes& first = ip.entries.front().whole;
      if (ip.prefix_length > first.size()) {
        ip.error = "prefix length " + std::to_string(ip.prefix_length) + " exceeds the first entry";
        return ip;
      }
      e.whole.reserve(ip.prefix_length + (n - start));
      e.whole.assign(first.begin(), first.begin() + ip.prefix_length);
    }
    e.whole.insert(e.whole.end(), p + area + start, p + area + n);
    if (e.whole.size() < tail_bytes) {
      ip.error = "entry " + std::to_string(ip.entries.size()) + " is shorter than its pointer";
      return ip;
    }
    // The pointer ends the entry: a 3-byte big-endian page and a row byte, followed in nodes by a
    // 4-byte child page.
    const uint8_t* t = e.whole.data() + e.whole.size() - tail_bytes;
    e.row.page = LoadU24BE(t);
    e.row.row = t[3];
    if (!leaf) e.child = LoadU32BE(t + 4);
    e.key.assign(e.whole.begin(), e.whole.end() - tail_bytes);
    ip.entries.push_back(std::move(e));
    start = n;
  }
  return ip;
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
  // Recorded before parsing, so a page that turns out to be malformed is listed too.
  visited_order_.push_back(page);
  PageRef ref = pages_.Page(page);
  *out = ParseIndexPage(pages_.format(), page, *ref);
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

bool IndexWalker::Next(IndexEntry* entry, uint32_t* page) {
  const IndexEntry* e = Next(page);
  if (!e) return false;
  *entry = *e;
  return true;
}

// The result points into leaf_ and is valid until a later call loads another leaf; use the copying
// overload to keep an entry longer.
const IndexEntry* IndexWalker::Next(uint32_t* page) {
  if (done_) return nullptr;
  if (!started_) {
    started_ = true;
    uint32_t at = root_;
    for (int depth = 0;; ++depth) {
      // The visited set catches loops; this bounds a long descent through distinct pages.
      if (depth >= 32) {
        error_ = "index tree deeper than 32 levels";
        done_ = true;
        return nullptr;
      }
      IndexPage ip;
      if (!Visit(at, &ip)) {
        done_ = true;
        return nullptr;
      }
      if (ip.leaf()) {
        leaf_ = std::move(ip);
        pos_ = 0;
        break;
      }
      // A node without entries still leads on through its tail link.
      at = ip.entries.empty() ? ip.tail : ip.entries.front().child;
    }
  }
  // A loop rather than a single test, because leaves in the chain may be empty.
  while (pos_ >= leaf_.entries.size()) {
    if (leaf_.next == 0 || !LoadLeaf(leaf_.next)) {
      done_ = true;
      return nullptr;
    }
  }
  if (page) *page = leaf_.number;
  return &leaf_.entries[pos_++];
}

}  // namespace jet
