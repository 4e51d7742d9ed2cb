/*
 * Builds resource tables with ResourceTableBuilder, reads them back through ResourceTable::Parse,
 * then cuts or damages the bytes to see Parse answer with FormatError. The parsing tests share the
 * three resources of SampleTable, so the expected counts and byte offsets depend on what it adds
 * and in which order.
 */
#include "Mdbcare/format/resource_table.h"

#include <gtest/gtest.h>

namespace mdbcare::package {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes SampleTable() {
  ResourceTableBuilder b;
  b.Add(ResourceType::kBitmap, "TkepUtility", B("BMxyz"));
  b.Add(ResourceType::kRawData, "DESCRIPTION", B("d\0e\0\0\0"));
  // An empty resource must still be found after parsing, with empty data rather than a null
  // result.
  b.Add(ResourceType::kRawData, "PACKAGEINFO", Bytes{});
  return b.Finish();
}

TEST(ResourceTable, RoundTripKeepsTypesNamesAndData) {
  const ResourceTable t = ResourceTable::Parse(SampleTable());
  ASSERT_EQ(t.resources().size(), 3u);
  EXPECT_EQ(t.resources()[0].name, "TKEPUTILITY");
  EXPECT_EQ(t.resources()[0].type, ResourceType::kBitmap);
  EXPECT_EQ(t.resources()[0].data, B("BMxyz"));
  ASSERT_NE(t.Find(ResourceType::kRawData, "description"), nullptr);
  EXPECT_EQ(t.Find(ResourceType::kRawData, "description")->data, B("d\0e\0\0\0"));
  EXPECT_TRUE(t.Find(ResourceType::kRawData, "PACKAGEINFO")->data.empty());
  // Same name, other type: not the bitmap.
  EXPECT_EQ(t.Find(ResourceType::kRawData, "TKEPUTILITY"), nullptr);
}

TEST(ResourceTable, BuilderRefusesBadAndDuplicateNames) {
  ResourceTableBuilder b;
  b.Add(ResourceType::kRawData, "A", {});
  // Names clash without regard to case, so "a" repeats "A" within one type; the kBitmap "A" below
  // is accepted because the type is part of the key.
  EXPECT_THROW(b.Add(ResourceType::kRawData, "a", {}), std::invalid_argument);
  EXPECT_THROW(b.Add(ResourceType::kRawData, "", {}), std::invalid_argument);
  EXPECT_THROW(b.Add(ResourceType::kRawData, "TWO WORDS", {}), std::invalid_argument);
  EXPECT_NO_THROW(b.Add(ResourceType::kBitmap, "A", {}));
}

TEST(ResourceTable, EveryTruncationIsAFormatError) {
  const Bytes full = SampleTable();
  for (std::size_t n = 0; n < full.size(); ++n) {
    // A cut must either throw FormatError or still give all three resources; an exception of
    // another type escapes the catch and fails the test.
    const Bytes cut(full.begin(), full.begin() + n);
    // Trailing padding may be cut without losing anything.
    try {
      const ResourceTable t = ResourceTable::Parse(cut);
      EXPECT_EQ(t.resources().size(), 3u) << n;
      EXPECT_EQ(t.resources()[0].data, B("BMxyz")) << n;
    } catch (const FormatError&) {
    }
  }
  // Entries start at byte 16, so 20 bytes end four bytes into the first one.
  EXPECT_THROW(ResourceTable::Parse(Bytes(full.begin(), full.begin() + 20)), FormatError);
}

TEST(ResourceTable, DamagedHeadersAndEntriesAreRefused) {
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"magic", 0, 'X'},
      {"version", 8, 2},
      {"count", 15, 0x7f},
      {"name length", 16 + 2, 0xff},
      {"name offset", 16 + 7, 0x10},
      {"data offset", 16 + 11, 0x10},
      {"data size", 16 + 15, 0x10},
  };
  for (const Case& c : cases) {
    Bytes t = SampleTable();
    // Each case damages one byte of a fresh table, so no earlier damage can cause the refusal.
    t[c.offset] = c.value;
    EXPECT_THROW(ResourceTable::Parse(t), FormatError) << c.what;
  }
  // Two entries pointing at the same name is a duplicate.
  Bytes t = SampleTable();
  // Entries are 16 bytes long: bytes 16 to 31, the first entry, overwrite bytes 32 to 47, the
  // second.
  std::copy(t.begin() + 16, t.begin() + 32, t.begin() + 32);
  EXPECT_THROW(ResourceTable::Parse(t), FormatError);
}

}  // namespace
}  // namespace mdbcare::package
