// The sorted entries hand back every entry added, once, in bytewise order
// (a proper prefix first), whether they stayed in memory or were spilled
// as runs: entries that share long prefixes, entries shorter than the
// bytes a slot holds of them, and ones already in order.
#include "jet/verify/sorted_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "jet/base/env.h"
#include "jet/testing/files.h"

namespace jet::verify_internal {
namespace {

using Entry = std::vector<uint8_t>;

// Entries of index-like shapes; each ends in a distinct 4-byte number, as
// a row pointer makes every entry distinct.
std::vector<Entry> MakeEntries(int shape, size_t n, std::mt19937& rng) {
  std::vector<Entry> out;
  for (size_t i = 0; i < n; ++i) {
    Entry e;
    switch (shape) {
      case 0:  // a text key: few first letters, long shared runs, any length
        e.push_back(0x7F);
        for (size_t k = rng() % 30; k-- > 0;) e.push_back(static_cast<uint8_t>(0x60 + rng() % 3));
        break;
      case 1:  // a few distinct keys repeated (a foreign key's)
        e = {0x7F, 0x80, 0x00, 0x00, static_cast<uint8_t>(rng() % 4)};
        break;
      case 2:  // bytes of every value, short and long
        for (size_t k = rng() % 20; k-- > 0;) e.push_back(static_cast<uint8_t>(rng()));
        break;
      case 3:  // ascending already, as a counter's index is
        e = {0x7F, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        break;
      case 4:  // texts that share their first 8 bytes and differ after
        e = {0x7F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
        for (size_t k = rng() % 16; k-- > 0;) e.push_back(static_cast<uint8_t>(0x60 + rng() % 3));
        break;
    }
    for (int k = 3; k >= 0; --k) e.push_back(static_cast<uint8_t>(i >> (8 * k)));
    out.push_back(std::move(e));
  }
  return out;
}

TEST(SortedEntries, GivesBackEveryEntryInOrderInMemoryAndSpilled) {
  testing::TempDir dir;
  std::mt19937 rng(7);
  for (int shape = 0; shape < 5; ++shape) {
    for (size_t budget : {size_t{64} << 20, size_t{24} << 10}) {
      SCOPED_TRACE("shape " + std::to_string(shape) + ", budget " + std::to_string(budget));
      std::vector<Entry> entries[2] = {MakeEntries(shape, 30000, rng), MakeEntries(shape, 700, rng)};
      SortedEntries sorted(Env::Default(), dir / "db.mdb", 2, budget);
      for (size_t r = 0; r < 2; ++r) {
        SortedEntries::Batch batch;
        for (const Entry& e : entries[r]) {
          batch.Add(e);
          if (batch.size() >= 4096) sorted.Add(r, &batch);
        }
        sorted.Add(r, &batch);
      }
      sorted.Seal();
      EXPECT_EQ(sorted.runs_spilled() > 0, budget < (size_t{1} << 20));
      for (size_t r = 0; r < 2; ++r) {
        std::sort(entries[r].begin(), entries[r].end());  // bytewise, a proper prefix first
        std::unique_ptr<SortedEntries::Reader> reader = sorted.Open(r);
        ASSERT_TRUE(reader);
        std::vector<Entry> got;
        for (std::span<const uint8_t> e; reader->Next(&e);) got.emplace_back(e.begin(), e.end());
        EXPECT_TRUE(got == entries[r]) << "index " << r << ": " << got.size() << " entries back";
        EXPECT_FALSE(sorted.Open(r)) << "an index is read once";
      }
    }
  }
}

}  // namespace
}  // namespace jet::verify_internal
