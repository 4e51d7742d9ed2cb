#include "jet/index_page.h"

#include <bit>

#include "jet/page_source.h"

namespace jet {

IndexPage ParseIndexPage(const Format& f, uint32_t number, ByteSpan page) {
  IndexPage ip;
  ParseIndexPageInto(f, number, page, &ip);
  return ip;
}

void ParseIndexPageInto(const Format& f, uint32_t number, ByteSpan page, IndexPage* out) {
  IndexPage& ip = *out;
  // Entries [0, used) are this page's; the rest keep their buffers for
  // reuse until the end, where they are dropped.
  size_t used = 0;
  struct Trim {
    IndexPage& ip;
    size_t& used;
    ~Trim() { ip.entries.resize(used); }
  } trim{ip, used};
  ip.number = number;
  ip.type = 0;
  ip.free_space = 0;
  ip.owner = ip.prev = ip.next = ip.tail = 0;
  ip.prefix_length = 0;
  ip.level_flag = 0;
  ip.jet4_unknown = 0;
  ip.error.clear();
  if (page.size() < f.index_entry_area) {
    ip.error = "page too short for an index page";
    return;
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
    return;
  }
  const size_t area = f.index_entry_area;
  const size_t area_size = page.size() - area;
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
      n += 7;  // a byte of the mask with no entry end
      continue;
    }
    if (!(p[f.index_mask + n / 8] & (1u << (n % 8)))) continue;
    if (n > area_size) {
      ip.error = "entry mask marks an entry end past the page";
      return;
    }
    if (used == ip.entries.size()) ip.entries.emplace_back();
    IndexEntry& e = ip.entries[used];
    e.stored_start = static_cast<uint16_t>(start);
    e.stored_end = static_cast<uint16_t>(n);
    e.child = 0;
    e.whole.clear();
    if (used > 0) {
      const Bytes& first = ip.entries.front().whole;
      if (ip.prefix_length > first.size()) {
        ip.error = "prefix length " + std::to_string(ip.prefix_length) + " exceeds the first entry";
        return;
      }
      e.whole.assign(first.begin(), first.begin() + ip.prefix_length);
    }
    e.whole.insert(e.whole.end(), p + area + start, p + area + n);
    if (e.whole.size() < tail_bytes) {
      ip.error = "entry " + std::to_string(used) + " is shorter than its pointer";
      return;
    }
    const uint8_t* t = e.whole.data() + e.whole.size() - tail_bytes;
    e.row.page = LoadU24BE(t);
    e.row.row = t[3];
    if (!leaf) e.child = LoadU32BE(t + 4);
    e.key.assign(e.whole.begin(), e.whole.end() - tail_bytes);
    ++used;
    start = n;
  }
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
  if (done_) return false;
  if (!started_) {
    started_ = true;
    uint32_t at = root_;
    for (int depth = 0;; ++depth) {
      if (depth >= 32) {
        error_ = "index tree deeper than 32 levels";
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
  while (pos_ >= leaf_.entries.size()) {
    if (leaf_.next == 0 || !LoadLeaf(leaf_.next)) {
      done_ = true;
      return false;
    }
  }
  if (page) *page = leaf_.number;
  *entry = leaf_.entries[pos_++];
  return true;
}

}  // namespace jet
