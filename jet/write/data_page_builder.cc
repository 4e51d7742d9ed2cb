/*
 * Packs rows into a page from its end downwards while slot offsets collect in a list. Callers ask
 * Fits, then Add, and Finish writes the header and slot table. Free space and the lowest used byte
 * change together with each row.
 */
#include "jet/write/data_page_builder.h"

#include <cstring>

#include "jet/base/error.h"

namespace jet {

DataPageBuilder::DataPageBuilder(const Format& format, uint32_t owner)
    : format_(format), owner_(owner), page_(format.page_size, 0), free_(Capacity(format)), low_(format.page_size) {}

// The 2 is the row's slot entry. The slot limit of 255 keeps slot numbers within a uint8_t.
bool DataPageBuilder::Fits(size_t n) const { return slots_.size() < kMaxSlots && n + 2 <= free_; }

uint8_t DataPageBuilder::Add(ByteSpan row) { return Add(row, {}); }

uint8_t DataPageBuilder::Add(ByteSpan head, ByteSpan rest) {
  const size_t n = head.size() + rest.size();
  if (!Fits(n)) throw Error(ErrorCode::kInternal, "data page overfilled");
  low_ -= n;
  if (!head.empty()) std::memcpy(page_.data() + low_, head.data(), head.size());
  if (!rest.empty()) std::memcpy(page_.data() + low_ + head.size(), rest.data(), rest.size());
  slots_.push_back(static_cast<uint16_t>(low_));
  free_ -= n + 2;
  return static_cast<uint8_t>(slots_.size() - 1);
}

Bytes DataPageBuilder::Finish() {
  Bytes page = std::move(page_);
  page[0] = kPageData;
  page[1] = 0x01;
  // Free space and slots must be stored before the reset below, which readies the builder for
  // another page of the same owner.
  StoreU16(page.data() + kPageFreeSpace, static_cast<uint16_t>(free_));
  StoreU32(page.data() + kPageOwner, owner_);
  if (format_.jet4()) StoreU32(page.data() + kDataPageJet4Extra, extra_);
  StoreU16(page.data() + format_.data_row_count_offset, static_cast<uint16_t>(slots_.size()));
  for (size_t i = 0; i < slots_.size(); ++i) StoreU16(page.data() + format_.data_header_length + 2 * i, slots_[i]);
  page_.assign(format_.page_size, 0);
  slots_.clear();
  free_ = Capacity(format_);
  low_ = format_.page_size;
  extra_ = 0;
  return page;
}

}  // namespace jet
