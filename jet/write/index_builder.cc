#include "jet/write/index_builder.h"

#include <algorithm>
#include <cstring>

#include "jet/base/error.h"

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
    size_t p = std::min(first.size(), MaxPrefix(f));
    size_t rest = 0;  // summed lengths of entries after the first
    size_t k = b + 1;
    for (; k < e.size(); ++k) {
      const ByteSpan next = e[k];
      size_t np = std::min(p, CommonPrefix(first, next));
      size_t count = k - b;  // entries after the first, including e[k]
      size_t total = first.size() + rest + next.size() - count * np;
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
  if (levels[0].empty()) levels[0].push_back(PagePlan{});
  while (levels.back().size() > 1) levels.push_back(PackNodes(f, levels.back()));
  return levels;
}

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

IndexTree IndexTreeLayout::Build(const Format& f, uint32_t owner, const EntryList& entries, uint32_t first_page) const {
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
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return EntryLess(entries[a], entries[b]); });
  EntryList sorted;
  sorted.Reserve(n, entries.total_bytes());
  for (uint32_t i : order) sorted.Append(entries[i]);
  return sorted;
}

}  // namespace jet
