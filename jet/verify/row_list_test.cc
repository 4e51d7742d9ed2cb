#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "jet/verify/verify_internal.h"

namespace jet::verify_internal {
namespace {

// Parts of a split table are joined into one list: whatever their sizes
// (a partial chunk in the middle of the joined list's input, an empty
// part, parts that end exactly on a chunk), the joined list holds every
// row in order at its position, and each part is left empty.
TEST(RowList, JoinedPartsKeepEveryRowInOrder) {
  constexpr size_t kChunk = RowList::kChunk;
  const std::vector<std::vector<size_t>> shapes = {
      {0, 1, 0},
      {kChunk - 1, 3, kChunk},
      {kChunk, kChunk, 1},
      {2 * kChunk + 5, 0, kChunk - 7, 9},
  };
  for (const std::vector<size_t>& shape : shapes) {
    RowList joined;
    std::vector<uint32_t> want;
    uint32_t next = 0;
    for (size_t n : shape) {
      RowList part;
      for (size_t i = 0; i < n; ++i) {
        part.push_back(LiveRow{next, next * 3, ~next});
        want.push_back(next++);
      }
      ASSERT_EQ(part.size(), n);
      joined.Append(std::move(part));
      EXPECT_TRUE(part.empty());
    }
    ASSERT_EQ(joined.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const LiveRow& r = joined[i];
      if (r.pointer != want[i] || r.expect_mask != want[i] * 3 || r.null_mask != ~want[i])
        FAIL() << "row " << i << " of a list joined from " << shape.size() << " parts";
    }
    // The joined list goes on growing after its last part.
    joined.push_back(LiveRow{next, 0, 0});
    EXPECT_EQ(joined[want.size()].pointer, next);
  }
}

// The keys of a split table's parts are joined by moving the parts' runs:
// every row keeps its own key, unknown rows stay unknown, a key's other
// form stays with its row, and rows added after the join follow on.
TEST(RowKeys, JoinedPartsGiveEachRowItsOwnKey) {
  auto key_of = [](size_t row) { return Bytes(1 + row % 5, static_cast<uint8_t>(row)); };
  const std::vector<size_t> parts = {3, 0, 1, 1500, 7};
  RowKeys joined;
  size_t row = 0;
  for (size_t n : parts) {
    RowKeys part;
    for (size_t i = 0; i < n; ++i, ++row) {
      const bool unknown = row % 7 == 3;
      Bytes& pending = part.Pending();
      const size_t before = pending.size();
      if (!unknown) {
        const Bytes k = key_of(row);
        pending.insert(pending.end(), k.begin(), k.end());
        ASSERT_EQ(part.PendingKey(before).size(), k.size());
      }
      Bytes other = {0xEE, static_cast<uint8_t>(row)};
      part.EndRow(unknown, row % 11 == 0 ? &other : nullptr);
    }
    joined.Append(std::move(part));
    EXPECT_EQ(part.rows(), 0u);
  }
  Bytes& pending = joined.Pending();
  pending.push_back(0x42);
  joined.EndRow(false);
  ++row;
  ASSERT_EQ(joined.rows(), row);
  size_t known = 0;
  joined.ForEachKnown([&](size_t r, ByteSpan key) {
    const Bytes want = r + 1 == row ? Bytes{0x42} : key_of(r);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), want.begin(), want.end())) << "row " << r;
    ++known;
  });
  for (size_t r = 0; r < row; ++r) {
    ByteSpan key;
    const bool unknown = r + 1 < row && r % 7 == 3;
    ASSERT_EQ(joined.Key(r, &key), !unknown) << "row " << r;
    known -= !unknown;
    const Bytes* other = joined.Other(r);
    if (r % 11 == 0 && r + 1 < row) {
      ASSERT_NE(other, nullptr) << "row " << r;
      EXPECT_EQ((*other)[1], static_cast<uint8_t>(r));
    } else {
      EXPECT_EQ(other, nullptr) << "row " << r;
    }
  }
  EXPECT_EQ(known, 0u);
  ByteSpan key;
  EXPECT_FALSE(joined.Key(row, &key));
}

}  // namespace
}  // namespace jet::verify_internal
