// The page builders, checked by reading their pages back with the reader.
#include "jet/write/page_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/data_page.h"
#include "jet/format/index_page.h"
#include "jet/format/page_source.h"
#include "jet/format/usage_map.h"

namespace jet {
namespace {

const Format& J3() { return FormatFor(JetVersion::kJet3); }
const Format& J4() { return FormatFor(JetVersion::kJet4); }

// A file in memory holding the given pages at their numbers (others zero).
std::unique_ptr<PageSource> Pages(const Format& f, const std::vector<std::pair<uint32_t, Bytes>>& pages) {
  // An empty list still gives one zero page; otherwise the highest page number sets the file
  // length.
  uint32_t count = 1;
  for (const auto& [n, p] : pages) count = std::max(count, n + 1);
  Bytes file(uint64_t{count} * f.page_size, 0);
  // Each buffer must hold a whole page, since page_size bytes are copied. The offset is widened to
  // 64 bits before the multiplication so that high page numbers cannot wrap.
  for (const auto& [n, p] : pages) std::memcpy(file.data() + uint64_t{n} * f.page_size, p.data(), f.page_size);
  return std::make_unique<PageSource>(std::make_unique<MemoryFile>(std::move(file)), "memory", f);
}

Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

TEST(DataPageBuilder, RowsReadBackInSlotOrderWithTheFreeSpaceFormula) {
  for (const Format* f : {&J3(), &J4()}) {
    DataPageBuilder b(*f, 77);
    // The empty row has no bytes of its own, yet its slot must still be there and must not shift
    // the rows after it.
    std::vector<Bytes> rows = {Filled(10, 1), Filled(0, 0), Filled(300, 2), Filled(1, 3)};
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(b.Add(rows[i]), i);
    Bytes page = b.Finish();
    ASSERT_EQ(page.size(), f->page_size);
    DataPage dp = ParseDataPage(*f, page);
    EXPECT_TRUE(dp.error.empty()) << dp.error;
    EXPECT_EQ(dp.type, kPageData);
    EXPECT_EQ(dp.owner, 77u);
    ASSERT_EQ(dp.slots.size(), rows.size());
    size_t total = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto bytes = SlotBytes(dp, page, static_cast<unsigned>(i));
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), rows[i]) << "slot " << i;
      total += rows[i].size();
    }
    // Each slot costs 2 bytes besides its row: these four rows take 311 + 8 = 319 bytes of what
    // the header leaves.
    EXPECT_EQ(dp.free_space, f->page_size - f->data_header_length - 2 * rows.size() - total);
    EXPECT_EQ(dp.slots[0].end, f->page_size);  // slot 0 ends at the page end
    // The builder starts afresh.
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.free_space(), DataPageBuilder::Capacity(*f));
  }
}

TEST(DataPageBuilder, FitsUpToTheLastByteAndAtMost255Slots) {
  const Format& f = J4();
  DataPageBuilder b(f, 5);
  // MaxRow already allows for the row's own slot, so a row 10 bytes shorter leaves exactly 10
  // bytes free.
  Bytes big(DataPageBuilder::MaxRow(f) - 10, 9);
  ASSERT_TRUE(b.Fits(big.size()));
  b.Add(big);
  EXPECT_TRUE(b.Fits(8));  // 8 + 2 = the 10 bytes left
  EXPECT_FALSE(b.Fits(9));
  b.Add(Filled(8, 1));
  EXPECT_EQ(b.free_space(), 0u);
  Bytes page = b.Finish();
  EXPECT_EQ(ParseDataPage(f, page).free_space, 0);

  // The same builder is used again after Finish. With their slots, 255 one-byte rows need only 765
  // bytes, so the slot numbers run out before the space does.
  for (int i = 0; i < 255; ++i) {
    ASSERT_TRUE(b.Fits(1));
    b.Add(Filled(1, 4));
  }
  EXPECT_FALSE(b.Fits(1));  // room left, but no slot number
  EXPECT_THROW(b.Add(Filled(1, 4)), Error);
}

TEST(DataPageBuilder, LvalPagesCarryTheMarkerAndJet4Extra) {
  DataPageBuilder b(J4(), kLvalOwner);
  b.set_extra(0x01020304);
  b.Add(Filled(40, 7));
  Bytes page = b.Finish();
  // The owner word at offset 4 holds the marker in place of a page number.
  EXPECT_EQ(std::string(page.begin() + 4, page.begin() + 8), "LVAL");
  DataPage dp = ParseDataPage(J4(), page);
  EXPECT_TRUE(dp.is_lval());
  EXPECT_EQ(dp.jet4_extra, 0x01020304u);
}

// Leaf entries: a key of `key_len` bytes counting up in big-endian, then
// a row pointer.
std::vector<std::string> Entries(size_t n, size_t key_len) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string e(key_len, '\x7f');
    // The counter fills at most the last four key bytes and leaves the first at 0x7f. With key_len
    // 5, entry 5000 (0x1388) gets the key 7f 00 00 13 88.
    for (size_t b = 0; b < std::min<size_t>(key_len - 1, 4); ++b)
      e[key_len - 1 - b] = static_cast<char>((i >> (8 * b)) & 0xFF);
    uint8_t ptr[4];
    // Two hundred rows to a page, from page 100 on: entry 450 points to page 102, row 50.
    StoreU24BE(ptr, static_cast<uint32_t>(100 + i / 200));
    ptr[3] = static_cast<uint8_t>(i % 200);
    e.append(reinterpret_cast<char*>(ptr), 4);
    out.push_back(e);
  }
  // Strings compare as unsigned bytes, so a counter byte of 0x80 sorts after 0x7f even where char
  // is signed.
  std::sort(out.begin(), out.end());
  return out;
}

// The name becomes part of the test's name, so gtest needs it unique and made of letters, digits
// or underscores. The leaf level counts in `levels`, so a lone leaf is 1.
struct TreeCase {
  const char* name;
  bool jet4;
  size_t entries;
  size_t key_len;
  uint32_t levels;
};

class IndexTreeTest : public ::testing::TestWithParam<TreeCase> {};

// Checks each page by itself, then walks the tree twice from its root, so that the links between
// the pages are tested as well as their contents.
TEST_P(IndexTreeTest, WalksBackToTheSameEntriesInOrder) {
  const TreeCase& c = GetParam();
  const Format& f = c.jet4 ? J4() : J3();
  std::vector<std::string> entries = Entries(c.entries, c.key_len);
  const uint32_t first = 40;
  IndexTree tree = BuildIndexTree(f, 9, entries, first);
  EXPECT_EQ(tree.levels, c.levels);
  EXPECT_EQ(tree.root, first);  // root first
  EXPECT_EQ(tree.pages.size(), CountIndexPages(f, entries));
  std::vector<std::pair<uint32_t, Bytes>> pages;
  // The tree's pages take consecutive numbers from `first` in the order returned, and the links
  // inside them rely on that.
  for (size_t i = 0; i < tree.pages.size(); ++i) pages.emplace_back(first + i, tree.pages[i]);
  auto src = Pages(f, pages);

  for (size_t i = 0; i < tree.pages.size(); ++i) {
    IndexPage ip = ParseIndexPage(f, first + i, tree.pages[i]);
    EXPECT_TRUE(ip.error.empty()) << "page " << first + i << ": " << ip.error;
    EXPECT_EQ(ip.owner, 9u);
    // Dense: every page but the last of its level leaves less room than
    // one more entry would need.
    if (ip.leaf() && ip.next != 0) {
      // The bound is an uncompressed entry, key plus 4-byte pointer. The last leaf has no next
      // page and is exempt, as it holds whatever remains.
      EXPECT_LT(ip.free_space, c.key_len + 4);
    }
    if (!ip.leaf()) {
      // The last child has no entry of its own, so without the tail its whole subtree would be out
      // of reach.
      EXPECT_NE(ip.tail, 0u);
      EXPECT_EQ(ip.level_flag, 1);
    }
  }
  IndexWalker walk(*src, tree.root);
  IndexEntry e;
  size_t n = 0;
  while (walk.Next(&e)) {
    // Stops the test before entries[n] is read out of range, should the walk yield too many.
    ASSERT_LT(n, entries.size());
    std::string got(e.whole.begin(), e.whole.end());
    EXPECT_EQ(got, entries[n]) << "entry " << n;
    ++n;
  }
  EXPECT_TRUE(walk.error().empty()) << walk.error();
  // Catches a walk that ends early without reporting an error.
  EXPECT_EQ(n, entries.size());
  // The walk by keys alone meets the same keys and rows, over the same pages.
  IndexWalker keys(*src, tree.root);
  ByteSpan key;
  RowPointer row;
  n = 0;
  while (keys.NextKey(&key, &row)) {
    ASSERT_LT(n, entries.size());
    const std::string& want = entries[n];
    EXPECT_EQ(std::string(key.begin(), key.end()), want.substr(0, want.size() - 4)) << "entry " << n;
    EXPECT_EQ(row.page, LoadU24BE(reinterpret_cast<const uint8_t*>(want.data()) + want.size() - 4)) << n;
    // Without the cast, a row number above 127 would turn negative where char is signed: 199 would
    // compare as -57.
    EXPECT_EQ(row.row, static_cast<uint8_t>(want.back())) << n;
    ++n;
  }
  EXPECT_TRUE(keys.error().empty()) << keys.error();
  EXPECT_EQ(n, entries.size());
  EXPECT_EQ(keys.visited(), walk.visited());
}

// The long keys leave room for few entries on a page, which is how 40000 of them reach a third
// level.
INSTANTIATE_TEST_SUITE_P(Shapes, IndexTreeTest,
                         ::testing::Values(TreeCase{"Empty", true, 0, 5, 1}, TreeCase{"OneEntry", false, 1, 5, 1},
                                           TreeCase{"OneLeafJet3", false, 150, 5, 1},
                                           TreeCase{"TwoLevelsJet4", true, 5000, 5, 2},
                                           TreeCase{"TwoLevelsJet3", false, 5000, 9, 2},
                                           TreeCase{"ThreeLevelsLongKeys", true, 40000, 120, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IndexTree, EmptyIndexIsOneEmptyLeaf) {
  IndexTree tree = BuildIndexTree(J3(), 4, std::vector<std::string>{}, 12);
  ASSERT_EQ(tree.pages.size(), 1u);
  IndexPage ip = ParseIndexPage(J3(), 12, tree.pages[0]);
  EXPECT_TRUE(ip.leaf());
  EXPECT_TRUE(ip.entries.empty());
  // With no entries, this is the whole entry area of a Jet 3 index page.
  EXPECT_EQ(ip.free_space, 1800);
  EXPECT_EQ(ip.prev | ip.next | ip.tail, 0u);
}

TEST(IndexTree, PrefixCompressionPacksSharedPrefixes) {
  // 10-byte keys that differ only in their last byte: with the prefix
  // stored once a leaf takes far more than 3616 / 14 entries.
  std::vector<std::string> entries;
  for (int i = 0; i < 250; ++i) {
    std::string e(9, 'k');
    e.push_back(static_cast<char>(i));
    // The length is explicit because the text starts with a zero byte and would otherwise append
    // nothing. With the next byte it forms a pointer to page 5, row 1.
    e.append("\x00\x00\x05", 3);
    e.push_back('\x01');
    entries.push_back(e);
  }
  IndexTree tree = BuildIndexTree(J4(), 3, entries, 20);
  ASSERT_EQ(tree.pages.size(), 1u);
  IndexPage ip = ParseIndexPage(J4(), 20, tree.pages[0]);
  EXPECT_TRUE(ip.error.empty()) << ip.error;
  // All keys agree in their first nine bytes, so a shorter prefix would repeat shared bytes in the
  // entries.
  EXPECT_GE(ip.prefix_length, 9);
  ASSERT_EQ(ip.entries.size(), entries.size());
  EXPECT_EQ(std::string(ip.entries[249].whole.begin(), ip.entries[249].whole.end()), entries[249]);
}

// The build pass must be given the entries of the count pass again: fewer
// or more of them is an internal error, not a tree that lies.
TEST(IndexTreeLayout, BuildPassRefusesOtherEntriesThanTheCount) {
  std::vector<std::string> entries = Entries(3000, 12);
  // The layout takes the entries twice: Add and Finish settle the levels and the page count, then
  // Build pulls the entries again and hands out finished pages.
  IndexTreeLayout layout(J4());
  for (const std::string& e : entries) layout.Add(ByteSpan(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
  layout.Finish();
  ASSERT_GT(layout.levels(), 1u);
  for (const long delta : {-1L, 1L}) {
    const size_t n = entries.size() + delta;
    // The surplus entry is the last one with a byte appended, so it still sorts last and only the
    // number of entries is wrong.
    std::string extra(entries.back());
    extra.push_back('z');
    size_t k = 0;
    uint32_t taken = 0;
    // Supplies n entries: 2999 stops one short, 3001 ends with the surplus one. The spans point
    // into strings that outlive the Build call.
    auto next = [&](ByteSpan* e) {
      if (k == n) return false;
      const std::string& s = k < entries.size() ? entries[k] : extra;
      ++k;
      *e = ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      return true;
    };
    try {
      layout.Build(9, 40, next, [&](Bytes&&) { ++taken; });
      ADD_FAILURE() << "a build pass with " << n << " entries succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kInternal);
    }
    // Some pages may have been handed over before the error, but no more than the count pass
    // announced.
    EXPECT_LE(taken, layout.pages());
  }
}

// Entries as they come from a source index after re-pointing, each sorted
// and compared with a sort of the whole strings.
TEST(SortIndexEntries, EqualsAFullSortOfTheWholeEntries) {
  // Big-endian storage makes byte order equal numeric order: 0x100 becomes 00 00 01 00 and sorts
  // before 0x200.
  auto entry = [](std::string key, uint32_t pointer) {
    uint8_t p[4];
    StoreU32BE(p, pointer);
    return key.append(reinterpret_cast<const char*>(p), 4);
  };
  struct Case {
    const char* what;
    std::vector<std::string> entries;
  };
  // In the prefix case "ab" goes on with pointer byte 0xFF and "abc" with 0x63, so "abc" must come
  // first although its key is longer.
  const std::vector<Case> cases = {
      {"already in order", {entry("a", 9), entry("b", 1), entry("c", 5)}},
      {"runs of equal keys with their pointers out of order",
       {entry("a", 0x300), entry("a", 0x100), entry("a", 0x200), entry("b", 7), entry("c", 0x2FF), entry("c", 0x1FF)}},
      // The pointer of "ab" is compared with the third byte of "abc".
      {"a key that is a prefix of the next", {entry("ab", 0xFF000000), entry("abc", 1)}},
      {"keys out of order (a key re-encoded)", {entry("b", 1), entry("a", 2), entry("c", 3), entry("a", 1)}},
      {"an entry twice", {entry("a", 2), entry("a", 1), entry("a", 2)}},
      {"bytes above 0x7F", {entry("\x80", 1), entry("\x7F", 1)}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    EntryList list;
    for (const std::string& e : c.entries) list.Append(ByteSpan(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
    // The list is given away here, so the expected order is made from c.entries, which stays
    // untouched.
    EntryList sorted = SortIndexEntries(std::move(list));
    std::vector<std::string> want = c.entries;
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    for (size_t i = 0; i < sorted.size(); ++i) got.emplace_back(sorted[i].begin(), sorted[i].end());
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(PageSet, MergesRangesAndRejectsOutOfOrder) {
  PageSet s;
  s.Add(5);
  s.Add(6);
  s.AddRange(7, 10);
  s.Add(20);
  // Ranges are half-open and touching ones merge: 5, 6 and [7, 10) become [5, 10), and 20 adds
  // [20, 21).
  EXPECT_EQ(s.ranges().size(), 2u);
  EXPECT_EQ(s.count(), 6u);
  EXPECT_TRUE(s.Contains(9));
  EXPECT_FALSE(s.Contains(10));
  EXPECT_TRUE(s.Contains(20));
  // The last range ends at 21, so page 3 would break the ascending order.
  EXPECT_THROW(s.Add(3), Error);
}

std::vector<uint32_t> List(const PageSet& s) {
  std::vector<uint32_t> out;
  for (const auto& [a, b] : s.ranges())
    for (uint32_t p = a; p < b; ++p) out.push_back(p);
  return out;
}

TEST(UsageMaps, InlineMapListsExactlyTheSet) {
  for (const Format* f : {&J3(), &J4()}) {
    PageSet s;
    s.AddRange(13, 17);
    s.Add(300);
    Bytes row = InlineMapRow(*f, s);
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(LoadU32(row.data() + 1), 8u);  // rounded down to a multiple of 8
    EXPECT_GE(row.size(), StandardMapRowLength(*f));
    // Page 400 is there only to make the file long enough to contain page 300, which the map
    // lists.
    auto src = Pages(*f, {{400, Bytes(f->page_size, 0)}});
    UsageMap m = DecodeUsageMap(*src, row, RowPointer{});
    EXPECT_EQ(m.kind, UsageMap::kInline);
    EXPECT_EQ(m.pages, List(s));
  }
  PageSet empty;
  // Five head bytes and 64 bitmap bytes: an empty set still gets a row of standard length.
  EXPECT_EQ(InlineMapRow(J4(), empty).size(), 69u);
}

TEST(UsageMaps, ReferenceMapUsesBitmapPagesOnlyWhereNeeded) {
  const Format& f = J3();
  const uint32_t per = PagesPerBitmapPage(f);
  PageSet s;
  s.AddRange(10, 20);
  // The two ranges fall under bitmaps 0 and 2, so nothing is written for bitmap 1.
  s.AddRange(2 * per + 5, 2 * per + 7);
  EXPECT_FALSE(FitsInline(f, s, 1000));
  EXPECT_EQ(CountBitmapPages(f, s), 2u);
  MapImage m = ReferenceMap(f, s, 3);
  ASSERT_EQ(m.bitmap_pages.size(), 2u);
  // The bitmaps sit on pages 3 and 4; the third page only lengthens the file past the highest page
  // listed.
  auto src = Pages(f, {{m.bitmap_pages[0].first, m.bitmap_pages[0].second},
                       {m.bitmap_pages[1].first, m.bitmap_pages[1].second},
                       {2 * per + 10, Bytes(f.page_size, 0)}});
  UsageMap back = DecodeUsageMap(*src, m.row, RowPointer{});
  EXPECT_EQ(back.kind, UsageMap::kReference);
  EXPECT_TRUE(back.problems.empty());
  EXPECT_EQ(back.pages, List(s));
}

TEST(UsageMaps, GlobalMapMarksOnlyPositionsPastTheEndFree) {
  // 20000 pages need 2500 bitmap bytes, which still fit in a row; 70000 need 8750, more than a Jet
  // 4 page, so bitmap pages take over.
  for (uint32_t total : {30u, 20000u, 70000u}) {
    const Format& f = J4();
    // Leaves room beside the map for a standard 69-byte row and the 2-byte slots of both rows.
    size_t max_row = DataPageBuilder::Capacity(f) - 4 - 69;
    uint32_t extra = CountGlobalBitmapPages(f, total, max_row);
    // The bitmap pages take the last numbers of the file, so they lie inside `total` themselves.
    MapImage g = GlobalMap(f, total, max_row, total - extra);
    EXPECT_EQ(g.bitmap_pages.size(), extra) << total;
    std::vector<std::pair<uint32_t, Bytes>> pages(g.bitmap_pages.begin(), g.bitmap_pages.end());
    pages.emplace_back(total - 1, Bytes(f.page_size, 0));
    auto src = Pages(f, pages);
    UsageMap back = DecodeUsageMap(*src, g.row, RowPointer{});
    EXPECT_TRUE(back.pages.empty()) << total << ": page " << (back.pages.empty() ? 0 : back.pages[0]) << " free";
    // The first position past the end is free, wherever the map keeps it.
    if (g.bitmap_pages.empty()) {
      // The bitmap ends on a whole byte, so a total such as 20000 can leave no position past the
      // end to test. For 30 the bit is bit 6 of row byte 8.
      if (5 * 8 + total < g.row.size() * 8) {
        EXPECT_TRUE(g.row[5 + total / 8] & (1u << (total % 8))) << total;
      }
    } else {
      const uint32_t per = PagesPerBitmapPage(f);
      const Bytes& last = g.bitmap_pages.back().second;
      // With 32736 positions to a page, 70000 is bit 4528 of the third bitmap, bit 0 of page byte
      // 570. A remainder of 0 would mean that the last bitmap has no free position.
      uint32_t bit = total % per;
      if (bit != 0) {
        EXPECT_TRUE(last[4 + bit / 8] & (1u << (bit % 8))) << total;
      }
    }
    EXPECT_EQ(back.kind, total > 32000 ? UsageMap::kReference : UsageMap::kInline) << total;
  }
}

TEST(TableDefinitionSplit, PagesChainAndConcatenateBackToTheBuffer) {
  for (const Format* f : {&J3(), &J4()}) {
    // A full page still needs one page and one byte more needs two. Three pages' worth needs four,
    // because every page after the first loses 8 bytes to its header.
    for (size_t len : {size_t{200}, size_t{f->page_size}, size_t{f->page_size + 1}, size_t{3 * f->page_size}}) {
      Bytes buffer(len);
      for (size_t i = 0; i < len; ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 3);
      uint32_t n = TableDefinitionPages(*f, len);
      std::vector<uint32_t> numbers;
      // The gaps in 10, 13, 16 show that the chain follows the given list and does not just add
      // one.
      for (uint32_t i = 0; i < n; ++i) numbers.push_back(10 + 3 * i);
      std::vector<Bytes> pages = SplitTableDefinition(*f, buffer, numbers);
      ASSERT_EQ(pages.size(), n);
      Bytes joined;
      for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(pages[i][0], kPageTableDef);
        EXPECT_EQ(LoadU32(pages[i].data() + 4), i + 1 < n ? numbers[i + 1] : 0u);
        joined.insert(joined.end(), pages[i].begin() + (i == 0 ? 0 : 8), pages[i].end());
      }
      // The first 8 bytes are left out because the page header replaces them.
      EXPECT_TRUE(std::equal(buffer.begin() + 8, buffer.end(), joined.begin() + 8)) << len;
      if (f->jet4()) {
        // For three Jet 4 pages' worth, n is 4 and the last page uses 8 + 8192 - 2 * 4088 = 24
        // bytes.
        size_t used_last = n == 1 ? len : 8 + (len - f->page_size) - (n - 2) * (f->page_size - 8);
        EXPECT_EQ(LoadU16(pages.back().data() + 2), used_last + 8 <= f->page_size ? f->page_size - used_last - 8 : 0u);
      } else {
        EXPECT_EQ(pages[0][2], 'V');
      }
    }
  }
}

}  // namespace
}  // namespace jet
