/*
 * Turns a sorted run of index entries into the pages of a B-tree in two passes. The count pass
 * packs entries into leaf plans as they arrive, and finishing it stacks levels of intermediate
 * plans on top until one page is left. The build pass numbers the planned pages, pulls the same
 * entries through a callback and hands out finished pages, root first. Both passes must see
 * identical entries in identical order, because leaf plans hold positions and prefix lengths, not
 * the leaf bytes. A separate sort puts entries into the order the packing relies on.
 */
#include "jet/write/index_builder.h"

#include <algorithm>
#include <cstring>

#include "jet/base/error.h"
#include "jet/keys/index_key.h"

namespace jet {

namespace {

size_t EntryArea(const Format& f) { return f.page_size - f.index_entry_area; }
size_t MaxPrefix(const Format& f) { return f.index_prefix_size == 1 ? 255 : 0xFFFF; }

size_t CommonPrefix(ByteSpan a, ByteSpan b) {
  size_t n = std::min(a.size(), b.size());
  return static_cast<size_t>(std::mismatch(a.begin(), a.begin() + n, b.begin()).first - a.begin());
}

// One page of the tree before page numbers are known: a run of entries
// (leaves) or of child pages (intermediate pages, the last one the tail).
// Its subtree's last leaf entry is kept in the layout's arena.
struct PagePlan {
  size_t begin = 0, end = 0;  // entries (leaf) or children on the level below
  size_t prefix = 0;          // leaves only
  // An offset, not a pointer, because the arena may move its bytes when it grows.
  size_t last = 0;            // where the subtree's last leaf entry starts in the arena
  size_t last_size = 0;
};

// Called after the entries are in place, since the free space is what `used` leaves of the entry
// area. A prev or next of 0 means no neighbour on that side, and the level byte is 1 on
// intermediate pages at whatever height.
void PageHeader(const Format& f, Bytes& page, uint8_t type, uint32_t owner, uint32_t prev, uint32_t next, uint32_t tail,
                size_t prefix, size_t used) {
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
  // The bit number is the offset just past the entry, counted from the entry area: a first entry
  // of 10 bytes sets bit 10, which is bit 2 of mask byte 1.
  page[f.index_mask + used / 8] |= static_cast<uint8_t>(1u << (used % 8));
}

EntryList ToEntryList(const std::vector<std::string>& entries) {
  EntryList list;
  size_t bytes = 0;
  for (const std::string& e : entries) bytes += e.size();
  list.Reserve(entries.size(), bytes);
  for (const std::string& e : entries) list.Append(ByteSpan(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
  return list;
}

}  // namespace

struct IndexTreeLayout::Levels {
  // Borrowed from the constructor's caller, so the Format must outlive the layout.
  const Format* f;
  std::vector<std::vector<PagePlan>> levels;  // levels[0]: the leaves
  Bytes arena;                                // the last entries of the subtrees
  // The leaf being filled by the count pass.
  bool open = false;
  size_t count = 0;             // entries added so far
  Bytes first, prev;            // its first entry and the last one added
  // rest holds full lengths, before the prefix is cut off, because the prefix can still shrink.
  size_t prefix = 0, rest = 0;  // its prefix so far; summed lengths after the first

  size_t LeafBegin() const { return levels[0].empty() ? 0 : levels[0].back().end; }
  ByteSpan Last(const PagePlan& p) const { return ByteSpan(arena.data() + p.last, p.last_size); }
  void Start(ByteSpan e) {
    if (e.size() > EntryArea(*f)) throw Error(ErrorCode::kInternal, "index entry larger than a page");
    first.assign(e.begin(), e.end());
    prev.assign(e.begin(), e.end());
    prefix = std::min(e.size(), MaxPrefix(*f));
    rest = 0;
    open = true;
  }
  // Ends the open leaf before entry `count`.
  void Close() {
    PagePlan plan;
    plan.begin = LeafBegin();
    plan.end = count;
    plan.prefix = plan.end - plan.begin > 1 ? prefix : 0;
    plan.last = arena.size();
    plan.last_size = prev.size();
    arena.insert(arena.end(), prev.begin(), prev.end());
    levels[0].push_back(plan);
    open = false;
  }
  // Leaves filled greedily: an entry joins the open leaf while the leaf,
  // with the prefix its first and every entry share, still fits.
  void Add(ByteSpan e) {
    if (!open) {
      Start(e);
    } else {
      const size_t np = std::min(prefix, CommonPrefix(first, e));
      const size_t after = count - LeafBegin();  // entries after the first, including e
      // A shorter prefix lengthens the entries already taken, so the total is worked out afresh:
      // three 10-byte entries sharing 6 bytes need 10 + 10 + 10 - 2 * 6 = 18. If the total is too
      // large, the leaf being closed keeps the prefix it had.
      const size_t total = first.size() + rest + e.size() - after * np;
      if (total > EntryArea(*f)) {
        Close();
        Start(e);
      } else {
        prefix = np;
        rest += e.size();
        prev.assign(e.begin(), e.end());
      }
    }
    // Raised last: Close and the sum above need the number of entries before this one.
    ++count;
  }
  // Intermediate pages: each lists children while their last entries (and
  // page numbers) fit; the next child becomes its tail.
  std::vector<PagePlan> PackNodes(const std::vector<PagePlan>& children) const {
    std::vector<PagePlan> out;
    const size_t area = EntryArea(*f);
    size_t b = 0;
    while (b < children.size()) {
      size_t used = 0;
      size_t k = b;  // children listed so far: [b, k)
      // Each listed child costs its last entry plus a 4-byte page number. With a 100-byte area and
      // 16-byte entries, five children are listed and the sixth becomes the tail, which takes no
      // room here as its number sits in the header.
      while (k < children.size() && used + children[k].last_size + 4 <= area) {
        used += children[k].last_size + 4;
        ++k;
      }
      if (k == b) throw Error(ErrorCode::kInternal, "index entry larger than a page");
      // The next child becomes the tail; without one, the last listed is.
      const size_t end = k < children.size() ? k + 1 : k;
      PagePlan plan;
      plan.begin = b;
      plan.end = end;
      // The tail's last entry closes the subtree, so the level above lists this page under it.
      plan.last = children[end - 1].last;
      plan.last_size = children[end - 1].last_size;
      out.push_back(plan);
      b = end;
    }
    return out;
  }
  void Finish() {
    if (open) Close();
    first = {};
    prev = {};
    // No entries still gives one plan, for an empty leaf. Above the leaves, a node that is not the
    // last covers at least two children, so each new level is shorter and the loop ends at a
    // single root.
    if (levels[0].empty()) levels[0].push_back(PagePlan{});
    while (levels.back().size() > 1) levels.push_back(PackNodes(levels.back()));
  }
};

IndexTreeLayout::IndexTreeLayout(const Format& format) : levels_(std::make_unique<Levels>()) {
  levels_->f = &format;
  levels_->levels.emplace_back();
}
IndexTreeLayout::IndexTreeLayout(const Format& format, const EntryList& entries) : IndexTreeLayout(format) {
  for (size_t i = 0; i < entries.size(); ++i) Add(entries[i]);
  Finish();
}
IndexTreeLayout::~IndexTreeLayout() = default;
IndexTreeLayout::IndexTreeLayout(IndexTreeLayout&&) noexcept = default;
IndexTreeLayout& IndexTreeLayout::operator=(IndexTreeLayout&&) noexcept = default;

void IndexTreeLayout::Add(ByteSpan entry) { levels_->Add(entry); }
void IndexTreeLayout::Finish() { levels_->Finish(); }

uint32_t IndexTreeLayout::pages() const {
  uint32_t n = 0;
  for (const auto& level : levels_->levels) n += static_cast<uint32_t>(level.size());
  return n;
}
uint32_t IndexTreeLayout::levels() const { return static_cast<uint32_t>(levels_->levels.size()); }

uint32_t IndexTreeLayout::Build(uint32_t owner, uint32_t first_page, const NextEntry& next,
                                const TakePage& take) const {
  const Format& f = *levels_->f;
  const auto& levels = levels_->levels;
  // Number the pages: top level first.
  std::vector<uint32_t> level_first(levels.size());
  uint32_t next_page = first_page;
  // With levels of 5, 2 and 1 pages and first_page 100, the root is 100, the middle level 101 to
  // 102 and the leaves 103 to 107.
  for (size_t l = levels.size(); l-- > 0;) {
    level_first[l] = next_page;
    next_page += static_cast<uint32_t>(levels[l].size());
  }
  // Walks in the order of the numbers, so `take` gets consecutive pages and the leaves consume
  // `next` from left to right.
  for (size_t l = levels.size(); l-- > 0;) {
    const auto& pages = levels[l];
    for (size_t i = 0; i < pages.size(); ++i) {
      const PagePlan& plan = pages[i];
      const uint32_t number = level_first[l] + static_cast<uint32_t>(i);
      const uint32_t prev = i > 0 ? number - 1 : 0;
      const uint32_t following = i + 1 < pages.size() ? number + 1 : 0;
      Bytes page(f.page_size, 0);
      size_t used = 0;
      if (l == 0) {
        for (size_t k = plan.begin; k < plan.end; ++k) {
          // The span is used up before the next call, so the callback may reuse its memory.
          ByteSpan e;
          if (!next(&e)) throw Error(ErrorCode::kInternal, "index entries ended before their layout");
          // The first entry is stored whole and supplies the prefix cut from the others.
          const size_t skip = k == plan.begin ? 0 : plan.prefix;
          PutEntry(f, page, used, e.data() + skip, e.size() - skip);
        }
        PageHeader(f, page, kPageIndexLeaf, owner, prev, following, 0, plan.prefix, used);
      } else {
        const auto& below = levels[l - 1];
        const uint32_t child_first = level_first[l - 1];
        for (size_t k = plan.begin; k + 1 < plan.end; ++k) {
          const ByteSpan last = levels_->Last(below[k]);
          uint8_t child[4];
          StoreU32BE(child, child_first + static_cast<uint32_t>(k));
          if (!last.empty()) std::memcpy(page.data() + f.index_entry_area + used, last.data(), last.size());
          used += last.size();
          PutEntry(f, page, used, child, 4);  // marks the end of the whole entry
        }
        const uint32_t tail = child_first + static_cast<uint32_t>(plan.end - 1);
        PageHeader(f, page, kPageIndexNode, owner, prev, following, tail, 0, used);
      }
      take(std::move(page));
    }
  }
  ByteSpan extra;
  // One extra call catches a list that is too long; the number of entries is compared, not their
  // bytes.
  if (next(&extra)) throw Error(ErrorCode::kInternal, "more index entries than their layout");
  return level_first.back();
}

IndexTree IndexTreeLayout::Build(const Format& /*format*/, uint32_t owner, const EntryList& entries,
                                 uint32_t first_page) const {
  IndexTree tree;
  tree.levels = levels();
  tree.leaves = static_cast<uint32_t>(levels_->levels[0].size());
  tree.pages.reserve(pages());
  size_t k = 0;
  tree.root = Build(
      owner, first_page,
      [&](ByteSpan* e) {
        if (k == entries.size()) return false;
        *e = entries[k++];
        return true;
      },
      [&](Bytes&& page) { tree.pages.push_back(std::move(page)); });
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

EntryList SortIndexEntries(EntryList entries) {
  const size_t n = entries.size();
  // Equality but for the last 4 bytes carries over from pair to pair, so comparing with the run's
  // first entry is enough.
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
      // Pointers are big-endian, so sorting them as numbers gives their byte order: 00 00 09 02
      // and 00 00 05 01 change places. Equal lengths let them be rewritten where they stand.
      for (size_t i = b; i < e; ++i) pointers.push_back(LoadU32BE(entries.data(i) + entries[i].size() - 4));
      std::sort(pointers.begin(), pointers.end());
      for (size_t i = b; i < e; ++i) StoreU32BE(entries.data(i) + entries[i].size() - 4, pointers[i - b]);
    }
    b = e;
  }
  bool increasing = true;
  // Two equal entries also fail this strict test and lead to the full sort, which keeps both.
  for (size_t i = 1; i < n && increasing; ++i) increasing = CompareIndexBytes(entries[i - 1], entries[i]) < 0;
  if (increasing) return entries;
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return CompareIndexBytes(entries[a], entries[b]) < 0; });
  EntryList sorted;
  sorted.Reserve(n, entries.total_bytes());
  for (uint32_t i : order) sorted.Append(entries[i]);
  return sorted;
}

}  // namespace jet
