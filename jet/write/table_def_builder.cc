/*
 * Cuts a table-definition buffer into page images: the first takes it from offset 0, later ones
 * continue it behind an 8-byte header, and each names the next page in the list, with 0 ending the
 * chain.
 */
#include "jet/write/table_def_builder.h"

#include <algorithm>
#include <cstring>

#include "jet/base/error.h"

namespace jet {

uint32_t TableDefinitionPages(const Format& f, size_t length) {
  if (length <= f.page_size) return 1;
  size_t more = length - f.page_size;
  size_t per = f.page_size - 8;
  return static_cast<uint32_t>(1 + (more + per - 1) / per);
}

std::vector<Bytes> SplitTableDefinition(const Format& f, ByteSpan buffer, const std::vector<uint32_t>& pages) {
  if (pages.size() != TableDefinitionPages(f, buffer.size()))
    throw Error(ErrorCode::kInternal, "table definition page count mismatch");
  std::vector<Bytes> out;
  size_t pos = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    Bytes page(f.page_size, 0);
    size_t at = i == 0 ? 0 : 8;
    size_t n = std::min(buffer.size() - pos, f.page_size - at);
    std::memcpy(page.data() + at, buffer.data() + pos, n);
    pos += n;
    // The header must follow the copy, because on the first page it overwrites the buffer's own
    // first 8 bytes.
    page[0] = kPageTableDef;
    page[1] = 0x01;
    bool last = i + 1 == pages.size();
    if (f.jet4()) {
      size_t used = at + n;
      // Eight bytes are held back; a last page fuller than that stores 0, not a wrapped negative.
      long free = last ? static_cast<long>(f.page_size) - static_cast<long>(used) - 8 : 0;
      StoreU16(page.data() + kPageFreeSpace, static_cast<uint16_t>(std::max(0L, free)));
    } else {
      page[2] = 'V';
      page[3] = 'C';
    }
    StoreU32(page.data() + kPageOwner, last ? 0 : pages[i + 1]);
    out.push_back(std::move(page));
  }
  return out;
}

}  // namespace jet
