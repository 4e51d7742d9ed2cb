/*
 * Decodes a usage map row into a list of page numbers. ReadUsageMap fetches the row and hands it
 * to DecodeUsageMap, which takes the bits from the row itself or from the bitmap pages it points
 * to, and CollectBits turns them into pages. An unusable row throws, while a bad bitmap page is
 * only noted in problems, so the rest of the map is still read.
 */
#include "jet/usage_map.h"

#include <algorithm>

#include "jet/data_page.h"
#include "jet/error.h"
#include "jet/page_source.h"

namespace jet {
namespace {

void CollectBits(ByteSpan bitmap, uint64_t first_page, uint32_t page_count, UsageMap* m) {
  for (size_t byte = 0; byte < bitmap.size(); ++byte) {
    uint8_t v = bitmap[byte];
    if (!v) continue;
    for (int bit = 0; bit < 8; ++bit) {
      if (!(v & (1u << bit))) continue;
      // Bits count from the lowest: with first_page 100, bit 3 of byte 1 is page 100 + 8 + 3 =
      // 111. The sum is 64 bits wide so that a start page near the 32-bit limit cannot wrap to a
      // low page.
      uint64_t page = first_page + byte * 8 + bit;
      if (page < page_count) m->pages.push_back(static_cast<uint32_t>(page));
      else ++m->bits_past_end;
    }
  }
}

}  // namespace

bool UsageMap::Contains(uint32_t page) const { return std::binary_search(pages.begin(), pages.end(), page); }

UsageMap DecodeUsageMap(PageSource& pages, ByteSpan row, RowPointer location) {
  auto where = [&] {
    return "usage map at row " + std::to_string(location.row) + " of page " + std::to_string(location.page);
  };
  UsageMap m;
  m.location = location;
  m.raw.assign(row.begin(), row.end());
  if (row.empty()) throw Error(ErrorCode::kCorrupt, where() + " is empty");
  const uint32_t page_count = pages.page_count();
  if (row[0] == UsageMap::kInline) {
    if (row.size() < 5) throw Error(ErrorCode::kCorrupt, where() + " is too short");
    m.kind = UsageMap::kInline;
    m.start_page = LoadU32(row.data() + 1);
    m.bitmap_bits = static_cast<uint32_t>((row.size() - 5) * 8);
    CollectBits(row.subspan(5), m.start_page, page_count, &m);
  } else if (row[0] == UsageMap::kReference) {
    m.kind = UsageMap::kReference;
    // Each bitmap page has 4 bytes before its bits, so a 2048-byte page covers 2044 * 8 = 16352
    // pages.
    const size_t per_page = (pages.page_size() - 4) * 8;
    size_t k = (row.size() - 1) / 4;
    m.bitmap_bits = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{k} * per_page, UINT32_MAX));
    for (size_t j = 0; j < k; ++j) {
      uint32_t bp = LoadU32(row.data() + 1 + 4 * j);
      m.bitmap_pages.push_back(bp);
      // A zero pointer has no bitmap page but keeps its place: j still advances, so later pointers
      // cover their own ranges.
      if (bp == 0) continue;
      if (!pages.HasPage(bp)) {
        m.problems.push_back(where() + ": bitmap page " + std::to_string(bp) + " is beyond the end of the file");
        continue;
      }
      PageRef p = pages.Page(bp);
      if ((*p)[0] != kPageUsageMap) {
        m.problems.push_back(where() + ": bitmap page " + std::to_string(bp) + " has type " +
                             std::to_string((*p)[0]) + ", not 5");
        continue;
      }
      CollectBits(ByteSpan(*p).subspan(4), uint64_t{j} * per_page, page_count, &m);
    }
    // Contains does a binary search and needs this order.
    std::sort(m.pages.begin(), m.pages.end());
    m.pages.erase(std::unique(m.pages.begin(), m.pages.end()), m.pages.end());
  } else {
    throw Error(ErrorCode::kCorrupt, where() + " has unknown kind " + std::to_string(row[0]));
  }
  return m;
}

UsageMap ReadUsageMap(PageSource& pages, RowPointer where) {
  Bytes row = ReadRowBytes(pages, where);
  return DecodeUsageMap(pages, row, where);
}

}  // namespace jet
