// Unit tests of the reader's decoders on small hand-made fixtures: data
// pages, usage maps, index pages, the header, the page source and table
// definitions (the values, rows and long values are reader_test.cc's).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/data_page.h"
#include "jet/format/header.h"
#include "jet/format/index_page.h"
#include "jet/format/long_value.h"
#include "jet/format/page_source.h"
#include "jet/format/row.h"
#include "jet/format/table_def.h"
#include "jet/format/text.h"
#include "jet/format/usage_map.h"
#include "jet/format/value.h"
#include "jet/read/database.h"
#include "jet/read/reader_testing.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"

namespace jet {
namespace {

using testing::Cat;
using testing::Concat;
using testing::CorpusPath;
using testing::J3;
using testing::J4;
using testing::MakeDataPage;
using testing::ReadFileBytes;
using testing::SourceOf;
using testing::U32;

// ---- data pages and usage maps -------------------------------------------

TEST(DataPages, SlotsFlagsAndBounds) {
  Bytes p = MakeDataPage(J3, 7, {Bytes(10, 1), Bytes(0), Bytes(4, 2), Bytes(6, 3)}, {0, 0xC000, 0x4000, 0x8000});
  DataPage dp = ParseDataPage(J3, p);
  EXPECT_EQ(dp.owner, 7u);
  ASSERT_EQ(dp.slots.size(), 4u);
  EXPECT_EQ(dp.slots[0].length(), 10u);
  EXPECT_TRUE(dp.slots[1].deleted());
  EXPECT_TRUE(dp.slots[2].moved());
  EXPECT_TRUE(dp.slots[3].moved_copy());
  EXPECT_EQ(dp.free_space, 2048 - 10 - 8 - 20);
  // A slot offset inside the slot table is invalid, and so is the next one
  // (its end is that offset); the slots before and after them are not.
  Bytes five = MakeDataPage(J3, 7, {Bytes(10, 1), Bytes(3, 4), Bytes(4, 2), Bytes(6, 3), Bytes(2, 5)});
  StoreU16(&five[10 + 2 * 2], 4);
  dp = ParseDataPage(J3, five);
  EXPECT_TRUE(dp.slots[1].valid);
  EXPECT_FALSE(dp.slots[2].valid);
  EXPECT_FALSE(dp.slots[3].valid);
  EXPECT_FALSE(SlotBytes(dp, five, 2).has_value());
  ASSERT_TRUE(dp.slots[4].valid);
  ByteSpan last = *SlotBytes(dp, five, 4);
  EXPECT_EQ(Bytes(last.begin(), last.end()), Bytes(2, 5));
  // An offset past its end (rows out of order) is invalid too.
  StoreU16(&five[10 + 2 * 2], 2048 - 10 - 3 + 1);
  dp = ParseDataPage(J3, five);
  EXPECT_FALSE(dp.slots[2].valid);
  EXPECT_TRUE(dp.slots[3].valid);
  // A slot count beyond the page is an error and leaves what fits.
  StoreU16(&p[8], 5000);
  dp = ParseDataPage(J3, p);
  EXPECT_FALSE(dp.error.empty());
  EXPECT_LE(dp.slots.size(), 1019u);
}

// Which unlisted pages of a table a lost map bit hid: those whose rows an
// index names, and those whose rows make up the rest of what the stored
// row count has beyond the listed pages, exactly.
TEST(UsageMaps, HiddenPagesMakeUpTheMissingRowsExactly) {
  using Pages = std::vector<uint32_t>;
  struct Case {
    const char* name;
    uint64_t missing;
    std::vector<UnlistedPage> unlisted;
    Pages hidden;
    bool exact = true;
  };
  const Case cases[] = {
      {"nothing missing: every unlisted page is left behind", 0, {{478, 2}, {536, 11}}, {}},
      {"one page makes it up", 12, {{468, 12}, {478, 2}, {536, 11}}, {468}},
      {"two pages make it up", 13, {{468, 12}, {478, 2}, {536, 11}}, {478, 536}},
      {"the fewest pages", 5, {{10, 2}, {11, 3}, {12, 5}}, {12}},
      {"the higher page among equals", 4, {{10, 4}, {20, 4}}, {20}},
      {"an indexed page before the count", 4, {{10, 4, true}, {20, 4}}, {10}},
      {"an indexed page whatever the count", 0, {{10, 4, true}, {20, 4}}, {10}},
      {"an indexed page, then the rest by the count", 7, {{10, 4, true}, {20, 4}, {30, 3}}, {10, 30}},
      {"no choice adds up", 4, {{10, 3}, {11, 3}}, {}, false},
      {"fewer rows than missing", 9, {{10, 3}, {11, 3}}, {}, false},
      {"pages without rows are never chosen", 3, {{10, 0}, {11, 3}}, {11}},
      {"no unlisted page", 7, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HiddenChoice h = HiddenPages(c.missing, c.unlisted);
    EXPECT_EQ(h.pages, c.hidden);
    EXPECT_EQ(h.exact, c.exact);
  }
  // A search too large to make is given up rather than made.
  std::vector<UnlistedPage> many;
  for (uint32_t p = 0; p < 4000; ++p) many.push_back({p + 3, 7});
  HiddenChoice h = HiddenPages(7 * 3000, many);
  EXPECT_FALSE(h.exact);
  EXPECT_TRUE(h.pages.empty());
  EXPECT_EQ(h.rest, 7u * 3000);
}

TEST(UsageMaps, InlineAndReference) {
  // Page 1 row 0: inline map starting at page 8, bits for 8, 10 and 9 + 8*3 = 32 (past the end).
  Bytes inline_map = {0, 8, 0, 0, 0, 0x05, 0, 0, 0x01};
  // Row 1: reference map naming page 3 (a type-5 bitmap page) and page 2 (not one).
  Bytes ref_map = Cat({Bytes{1}, U32(3), U32(2), U32(0)});
  Bytes p1 = MakeDataPage(J4, 0, {inline_map, ref_map, Bytes{7}});
  Bytes bitmap(4096, 0);
  bitmap[0] = kPageUsageMap;
  bitmap[1] = 1;
  bitmap[4] = 0x12;  // pages 1 and 4
  auto src = SourceOf(J4, {Bytes(4096), p1, Bytes(4096), bitmap, Bytes(4096), Bytes(4096), Bytes(4096), Bytes(4096),
                           Bytes(4096), Bytes(4096), Bytes(4096), Bytes(4096)});
  UsageMap m = ReadUsageMap(*src, {1, 0});
  EXPECT_EQ(m.kind, UsageMap::kInline);
  EXPECT_EQ(m.start_page, 8u);
  EXPECT_EQ(m.pages, (std::vector<uint32_t>{8, 10}));
  EXPECT_EQ(m.bits_past_end, 1u);
  EXPECT_TRUE(m.Contains(10));
  EXPECT_FALSE(m.Contains(9));

  m = ReadUsageMap(*src, {1, 1});
  EXPECT_EQ(m.kind, UsageMap::kReference);
  EXPECT_EQ(m.bitmap_pages, (std::vector<uint32_t>{3, 2, 0}));
  EXPECT_EQ(m.pages, (std::vector<uint32_t>{1, 4}));
  ASSERT_EQ(m.problems.size(), 1u);  // page 2 is not a bitmap page
  EXPECT_NE(m.problems[0].find("page 2"), std::string::npos);
  // The second bitmap page would cover pages 32736 and up, past the end
  // of this 12-page file: nothing unknown. A reference map whose first
  // bitmap page is lost knows nothing of the file's pages.
  EXPECT_TRUE(m.unread.empty());
  Bytes lost_map = Cat({Bytes{1}, U32(2)});
  UsageMap lost = DecodeUsageMap(*src, lost_map, {1, 1});
  EXPECT_EQ(lost.unread, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 12}}));
  EXPECT_TRUE(lost.Unread(0) && lost.Unread(11));
  EXPECT_FALSE(lost.Unread(12));

  for (RowPointer bad : {RowPointer{1, 2}, RowPointer{1, 7}, RowPointer{50, 0}}) {
    try {
      ReadUsageMap(*src, bad);
      ADD_FAILURE() << bad.page << "/" << int{bad.row};
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
    }
  }
}

// ---- index pages ---------------------------------------------------------

// A Jet 4 index page of the given type holding `entries` (whole), stored
// with `prefix` bytes of prefix compression.
Bytes MakeIndexPage(uint8_t type, uint32_t owner, const std::vector<Bytes>& entries, uint16_t prefix, uint32_t prev = 0,
                    uint32_t next = 0, uint32_t tail = 0) {
  const Format& f = J4;
  Bytes p(f.page_size, 0);
  p[0] = type;
  p[1] = 1;
  StoreU32(&p[4], owner);
  StoreU32(&p[f.index_prev], prev);
  StoreU32(&p[f.index_next], next);
  StoreU32(&p[f.index_tail], tail);
  StoreU16(&p[f.index_prefix], prefix);
  p[f.index_level] = type == kPageIndexNode ? 1 : 0;
  size_t pos = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t skip = i == 0 ? 0 : prefix;
    std::memcpy(&p[f.index_entry_area + pos], entries[i].data() + skip, entries[i].size() - skip);
    pos += entries[i].size() - skip;
    p[f.index_mask + pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
  }
  StoreU16(&p[2], static_cast<uint16_t>(f.page_size - f.index_entry_area - pos));
  return p;
}

Bytes LeafEntry(Bytes key, uint32_t page, uint8_t row) {
  key.insert(key.end(),
             {static_cast<uint8_t>(page >> 16), static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page), row});
  return key;
}

Bytes NodeEntry(const Bytes& leaf_entry, uint32_t child) {
  Bytes e = leaf_entry;
  e.insert(e.end(), {static_cast<uint8_t>(child >> 24), static_cast<uint8_t>(child >> 16),
                     static_cast<uint8_t>(child >> 8), static_cast<uint8_t>(child)});
  return e;
}

TEST(IndexPages, LeafWithPrefixCompression) {
  std::vector<Bytes> entries = {LeafEntry({0x7F, 0x80, 0, 0, 1}, 9, 0), LeafEntry({0x7F, 0x80, 0, 0, 2}, 9, 1),
                                LeafEntry({0x7F, 0x80, 0, 1, 0}, 0x010203, 7)};
  IndexPage ip = ParseIndexPage(J4, 5, MakeIndexPage(kPageIndexLeaf, 2, entries, 3));
  EXPECT_EQ(ip.error, "");
  ASSERT_EQ(ip.entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ip.entries[i].whole, entries[i]);
  EXPECT_EQ(ip.entries[1].key, (Bytes{0x7F, 0x80, 0, 0, 2}));
  EXPECT_EQ(ip.entries[2].row, (RowPointer{0x010203, 7}));
  EXPECT_EQ(ip.prefix_length, 3);
  EXPECT_EQ(ip.owner, 2u);

  // A prefix longer than the first entry cannot be rebuilt.
  Bytes bad = MakeIndexPage(kPageIndexLeaf, 2, entries, 3);
  StoreU16(&bad[J4.index_prefix], 200);
  EXPECT_NE(ParseIndexPage(J4, 5, bad).error.find("prefix"), std::string::npos);
  // Not an index page at all.
  EXPECT_FALSE(ParseIndexPage(J4, 5, Bytes(4096)).error.empty());
}

TEST(IndexPages, DecodingIntoAReusedPageGivesWhatAFreshOneGives) {
  // Pages of more, fewer and more entries again, a damaged one between
  // them: what an earlier page left in the reused entries must not show.
  std::vector<Bytes> three = {LeafEntry({0x7F, 0x80, 0, 0, 1}, 9, 0), LeafEntry({0x7F, 0x80, 0, 0, 2}, 9, 1),
                              LeafEntry({0x7F, 0x80, 0, 1, 0}, 0x010203, 7)};
  std::vector<Bytes> other = {LeafEntry({0x7F, 0x41}, 4, 2), LeafEntry({0x7F, 0x41, 0x42, 0x43, 0x44, 0x45}, 5, 3),
                              LeafEntry({0x7F, 0x41, 0x46}, 6, 4), LeafEntry({0x7F, 0x41, 0x47, 1}, 7, 5)};
  Bytes bad = MakeIndexPage(kPageIndexLeaf, 2, three, 3);
  StoreU16(&bad[J4.index_prefix], 200);
  const std::vector<Bytes> pages = {
      MakeIndexPage(kPageIndexLeaf, 2, three, 3),
      MakeIndexPage(kPageIndexLeaf, 2, {LeafEntry({0x7F, 9}, 3, 1)}, 0),
      bad,
      MakeIndexPage(kPageIndexLeaf, 2, other, 2),
      MakeIndexPage(kPageIndexNode, 2, {NodeEntry(three[0], 11), NodeEntry(three[2], 12)}, 4, 0, 0, 13),
  };
  IndexPage reused;
  for (size_t i = 0; i < pages.size(); ++i) {
    const IndexPage fresh = ParseIndexPage(J4, static_cast<uint32_t>(i), pages[i]);
    ParseIndexPageInto(J4, static_cast<uint32_t>(i), pages[i], &reused);
    EXPECT_EQ(reused.error, fresh.error) << i;
    EXPECT_EQ(reused.tail, fresh.tail) << i;
    ASSERT_EQ(reused.entries.size(), fresh.entries.size()) << i;
    for (size_t k = 0; k < fresh.entries.size(); ++k) {
      const IndexEntry &a = reused.entries[k], &b = fresh.entries[k];
      EXPECT_EQ(a.whole, b.whole) << i << " " << k;
      EXPECT_EQ(a.key, b.key) << i << " " << k;
      EXPECT_EQ(a.row, b.row) << i << " " << k;
      EXPECT_EQ(a.child, b.child) << i << " " << k;
      EXPECT_EQ(a.stored_start, b.stored_start) << i << " " << k;
      EXPECT_EQ(a.stored_end, b.stored_end) << i << " " << k;
    }
  }
  // The fresh decodings themselves: the 4-entry page rebuilt whole.
  const IndexPage four = ParseIndexPage(J4, 3, pages[3]);
  ASSERT_EQ(four.entries.size(), other.size());
  for (size_t k = 0; k < other.size(); ++k) EXPECT_EQ(four.entries[k].whole, other[k]);
  EXPECT_EQ(ParseIndexPage(J4, 4, pages[4]).entries.at(1).child, 12u);
}

TEST(IndexPages, WalkTwoLevelsWithTailAndLeafChain) {
  Bytes a = LeafEntry({0x7F, 1}, 10, 0), b = LeafEntry({0x7F, 2}, 10, 1), c = LeafEntry({0x7F, 3}, 10, 2),
        d = LeafEntry({0x7F, 4}, 10, 3);
  // Root (page 1) lists leaf 2 by its last entry; leaf 3 is the tail.
  Bytes root = MakeIndexPage(kPageIndexNode, 9, {NodeEntry(b, 2)}, 0, 0, 0, 3);
  Bytes leaf2 = MakeIndexPage(kPageIndexLeaf, 9, {a, b}, 1, 0, 3);
  Bytes leaf3 = MakeIndexPage(kPageIndexLeaf, 9, {c, d}, 0, 2, 0);
  auto src = SourceOf(J4, {Bytes(4096), root, leaf2, leaf3});
  IndexWalker w(*src, 1);
  IndexEntry e;
  std::vector<Bytes> got;
  uint32_t page;
  while (w.Next(&e, &page)) got.push_back(e.whole);
  EXPECT_EQ(w.error(), "");
  EXPECT_EQ(got, (std::vector<Bytes>{a, b, c, d}));
  EXPECT_EQ(w.visited(), (std::vector<uint32_t>{1, 2, 3}));

  // A leaf chain that loops back is stopped and reported.
  Bytes loop3 = MakeIndexPage(kPageIndexLeaf, 9, {c, d}, 0, 2, 2);
  auto src2 = SourceOf(J4, {Bytes(4096), root, leaf2, loop3});
  IndexWalker w2(*src2, 1);
  size_t n = 0;
  while (w2.Next(&e)) ++n;
  EXPECT_EQ(n, 4u);
  EXPECT_NE(w2.error().find("twice"), std::string::npos);
  // A root beyond the file.
  IndexWalker w3(*src, 77);
  EXPECT_FALSE(w3.Next(&e));
  EXPECT_FALSE(w3.error().empty());
}

// ---- header, format, password --------------------------------------------

const uint8_t kMaskKey[4] = {0xC7, 0xDA, 0x39, 0x6B};

// Changes an unmasked header field of page 0 in place.
void PatchHeader(Bytes* file, const Format& f, size_t offset, const Bytes& value) {
  Rc4Apply(ByteSpan(kMaskKey, 4), file->data() + 0x18, f.header_mask_length);
  std::memcpy(file->data() + offset, value.data(), value.size());
  Rc4Apply(ByteSpan(kMaskKey, 4), file->data() + 0x18, f.header_mask_length);
}

using testing::OpenBytes;
using testing::OpenError;

TEST(Header, FormatDetection) {
  Bytes j3 = ReadFileBytes(CorpusPath("jet3/jackcess-testV1997.mdb"));
  ASSERT_GT(j3.size(), 4096u);
  EXPECT_EQ(DetectFormat(j3, "a"), JetVersion::kJet3);
  for (uint8_t v : {0x02, 0x03, 0x05, 0x06, 0xFF}) {
    Bytes b = j3;
    b[0x14] = v;
    std::string msg;
    EXPECT_EQ(OpenError(b, std::nullopt, &msg), ErrorCode::kUnrecognizedFormat);
    EXPECT_EQ(msg, "Unrecognized database format 'x.mdb'.");
  }
  Bytes sig = j3;
  std::memcpy(&sig[4], "MSISAM Database", 15);
  EXPECT_EQ(OpenError(sig), ErrorCode::kUnrecognizedFormat);
  EXPECT_EQ(OpenError(Bytes(j3.begin(), j3.begin() + 1000)), ErrorCode::kUnrecognizedFormat);
  EXPECT_EQ(OpenError(Bytes()), ErrorCode::kUnrecognizedFormat);
  EXPECT_EQ(OpenError(Bytes(8192, 0)), ErrorCode::kUnrecognizedFormat);
}

TEST(Header, EncodedDatabaseIsRefused) {
  Bytes b = ReadFileBytes(CorpusPath("jet4/jackcess-emptyV2000.mdb"));
  PatchHeader(&b, J4, 0x3E, U32(0xA7B773E0));
  std::string msg;
  EXPECT_EQ(OpenError(b, std::nullopt, &msg), ErrorCode::kEncoded);
  EXPECT_NE(msg.find("encoded"), std::string::npos);
  DatabaseHeader h = DecodeHeader(ByteSpan(b).first(4096), "x");
  EXPECT_EQ(h.database_key, 0xA7B773E0u);
}

// No Jet 3 sample has a password: set one in a copy (20 code-page bytes at
// 0x42 of the unmasked header).
TEST(Header, Jet3PasswordIsEnforced) {
  Bytes b = ReadFileBytes(CorpusPath("jet3/jackcess-testV1997.mdb"));
  ASSERT_FALSE(OpenBytes(b)->header().has_password);
  Bytes pw(20, 0);
  std::memcpy(pw.data(), "S\xE9same", 6);  // "Sésame" in code page 1252
  PatchHeader(&b, J3, 0x42, pw);
  EXPECT_EQ(OpenError(b), ErrorCode::kInvalidPassword);
  EXPECT_EQ(OpenError(b, std::string("s\xC3\xA9same")), ErrorCode::kInvalidPassword);
  EXPECT_EQ(OpenError(b, std::string("S\xC3\xA9sam")), ErrorCode::kInvalidPassword);
  auto db = OpenBytes(b, std::string("S\xC3\xA9same"));
  EXPECT_TRUE(db->header().has_password);
  EXPECT_NE(db->FindTable("Table1"), nullptr);
}

TEST(PageSourceTest, BoundsAndBoundedCache) {
  std::vector<Bytes> pages;
  for (int i = 0; i < 10; ++i) pages.push_back(Bytes(2048, static_cast<uint8_t>(i)));
  Bytes file = Concat(pages);
  file.resize(file.size() + 100);  // a partial trailing page
  PageSource src(std::make_unique<MemoryFile>(file), "f.mdb", J3, 3);
  EXPECT_EQ(src.page_count(), 10u);
  EXPECT_EQ(src.trailing_bytes(), 100u);
  EXPECT_EQ((*src.Page(9))[0], 9);
  try {
    src.Page(10);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
    EXPECT_NE(std::string(e.what()).find("page 10"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("f.mdb"), std::string::npos);
  }
  PageRef keep = src.Page(0);
  for (uint32_t i = 0; i < 10; ++i) src.Page(i);
  uint64_t before = src.reads();
  src.Page(0);  // evicted by the capacity of 3: read again
  EXPECT_EQ(src.reads(), before + 1);
  src.Page(0);
  EXPECT_EQ(src.reads(), before + 1);
  EXPECT_EQ((*keep)[0], 0);  // a page handed out stays valid
}

// A smaller bound drops the least recently used pages at once, a released
// cache keeps none (its bound stays); pages held meanwhile stay whole.
TEST(PageSourceTest, ShrunkAndReleasedCaches) {
  std::vector<Bytes> pages;
  for (int i = 0; i < 8; ++i) pages.push_back(Bytes(2048, static_cast<uint8_t>(0x10 + i)));
  PageSource src(std::make_unique<MemoryFile>(Concat(pages)), "f.mdb", J3, 8);
  for (uint32_t i = 0; i < 8; i += 2) src.Page(i);  // out of order: no read-ahead
  PageRef held = src.Page(0);
  src.Page(6);  // most recent: 6, 0, 4, 2
  src.SetCachePages(2);
  EXPECT_EQ(src.cache_pages(), 2u);
  uint64_t before = src.reads();
  src.Page(6);
  src.Page(0);
  EXPECT_EQ(src.reads(), before);
  src.Page(4);
  EXPECT_EQ(src.reads(), before + 1);
  src.ReleaseCache();
  EXPECT_EQ(src.cache_pages(), 2u);
  before = src.reads();
  EXPECT_EQ((*src.Page(4))[0], 0x14);
  EXPECT_EQ(src.reads(), before + 1);
  EXPECT_EQ(Bytes(held->begin(), held->end()), pages[0]);
  src.SetCachePages(0);  // kept at one page
  EXPECT_EQ(src.cache_pages(), 1u);
  EXPECT_EQ((*src.Page(2))[0], 0x12);
}

// Reading in file order reads ahead, and dropped pages' buffers are reused:
// neither may change a page's bytes, nor one a caller still holds.
TEST(PageSourceTest, ReadAheadAndReusedBuffersKeepEveryPage) {
  constexpr uint32_t kPages = 300;
  std::vector<Bytes> pages;
  for (uint32_t i = 0; i < kPages; ++i) {
    Bytes p(2048);
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i * 7 + k);
    pages.push_back(p);
  }
  const Bytes file = Concat(pages);
  const size_t cache = 4 * PageSource::kReadAhead;
  struct CountingFile : RandomAccessFile {
    CountingFile(Bytes b, int* calls) : f(std::move(b)), calls(calls) {}
    size_t Read(uint64_t offset, size_t n, uint8_t* buf) override { return ++*calls, f.Read(offset, n, buf); }
    uint64_t Size() const override { return f.Size(); }
    MemoryFile f;
    int* calls;
  };
  int calls = 0;
  PageSource src(std::make_unique<CountingFile>(file, &calls), "f.mdb", J3, cache);
  std::vector<PageRef> held;
  for (uint32_t i = 1; i < kPages; ++i) {
    PageRef p = src.Page(i);
    ASSERT_EQ(Bytes(p->begin(), p->end()), pages[i]) << "page " << i;
    if (i % 37 == 0) held.push_back(p);
  }
  // In file order the pages came in runs, not one read per page.
  EXPECT_EQ(src.reads(), kPages - 1);
  EXPECT_LT(calls, static_cast<int>(kPages / 8));
  // Out of order (no read-ahead), through a cache whose buffers are reused.
  for (uint32_t i = kPages - 1; i >= 3; i -= 3)
    ASSERT_EQ(Bytes(src.Page(i)->begin(), src.Page(i)->end()), pages[i]) << "page " << i;
  for (size_t k = 0; k < held.size(); ++k) EXPECT_EQ(Bytes(held[k]->begin(), held[k]->end()), pages[37 * (k + 1)]);
  // The last pages: a run cut short by the end of the file.
  PageSource tail(std::make_unique<MemoryFile>(file), "f.mdb", J3, cache);
  for (uint32_t i = kPages - 5; i < kPages; ++i) ASSERT_EQ(Bytes(tail.Page(i)->begin(), tail.Page(i)->end()), pages[i]);
  EXPECT_THROW(tail.Page(kPages), Error);
}

// A file held in memory is read through its view: each page is a window on
// its bytes (no read, no copy), with the same bounds as a file read by
// pages, and a page stays valid while held, after the source is gone.
TEST(PageSourceTest, ViewIsReadInPlace) {
  std::vector<Bytes> pages;
  for (int i = 0; i < 6; ++i) pages.push_back(Bytes(2048, static_cast<uint8_t>(0x40 + i)));
  Bytes file = Concat(pages);
  file.resize(file.size() + 7);  // a partial trailing page
  PageRef held;
  {
    PageSource src(std::make_unique<ByteViewFile>(file), "f.mdb", J3, 1);
    ASSERT_TRUE(src.mapped());
    EXPECT_EQ(src.page_count(), 6u);
    for (uint32_t i = 0; i < 6; ++i) {
      PageRef p = src.Page(i);
      EXPECT_EQ(p->data(), file.data() + size_t{i} * 2048) << "page " << i;
      EXPECT_EQ(Bytes(p->begin(), p->end()), pages[i]);
    }
    EXPECT_EQ(src.reads(), 0u);
    EXPECT_THROW(src.Page(6), Error);
    held = src.Page(5);
  }
  EXPECT_EQ(Bytes(held->begin(), held->end()), pages[5]);
  // The same bytes through Read: no view, the cache.
  PageSource copied(std::make_unique<MemoryFile>(file), "f.mdb", J3, 1);
  EXPECT_FALSE(copied.mapped());
  EXPECT_EQ(Bytes(copied.Page(3)->begin(), copied.Page(3)->end()), pages[3]);
}

// ---- table definitions ---------------------------------------------------

TEST(TableDefs, CorruptDefinitionsAreReportedNotFollowed) {
  Bytes b = ReadFileBytes(CorpusPath("jet3/jackcess-testV1997.mdb"));
  auto good = OpenBytes(b);
  const CatalogEntry* t = good->FindTable("Table1");
  ASSERT_NE(t, nullptr);
  const size_t at = size_t{t->tdef_page()} * 2048;
  struct Case {
    size_t offset;
    Bytes value;
  } cases[] = {
      {at + J3.tdef_num_cols, {0xFF, 0xFF}},         // 65535 columns
      {at + J3.tdef_num_real_idx, U32(0x7FFFFFFF)},  // absurd index count
      {at + J3.tdef_num_idx, U32(0xFFFFFFF0)},
      {at + 4, U32(t->tdef_page())},  // the chain loops to itself
      {at + 4, U32(0xFFFFFF)},        // continuation beyond the file
      {at, {0x01}},                   // not a tdef page
  };
  for (const auto& c : cases) {
    Bytes d = b;
    std::memcpy(&d[c.offset], c.value.data(), c.value.size());
    auto db = OpenBytes(d);
    try {
      db->GetTableDef(t->tdef_page());
      ADD_FAILURE() << "offset " << c.offset - at;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
      EXPECT_NE(std::string(e.what()).find("page " + std::to_string(t->tdef_page())), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace jet
