#include <gtest/gtest.h>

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

}  // namespace
}  // namespace jet::verify_internal
