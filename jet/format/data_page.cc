/*
 * Turns the slot table of a data page into row bounds, and serves row counts and row bytes. No row
 * length is stored: a row's end is the offset of the slot before it, so parsing walks the slots in
 * order and carries that offset along. A second pass then finds rows that claim the same bytes.
 * Reading by pointer uses the same parse and throws on damage, which parsing itself only records;
 * counting looks at the raw entries alone.
 */
#include "jet/format/data_page.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "jet/base/error.h"
#include "jet/format/page_source.h"

namespace jet {

namespace {

// Marks the live rows whose bytes intersect (SlotBounds::kShared). Rows
// stored in slot order end where the next begins and cannot intersect;
// only offsets out of order around a damaged slot make the sort needed.
void MarkSharedBytes(std::vector<Slot>& slots) {
  // Empty rows hold no bytes to share, and a deleted row's bytes may overlap a live one without
  // putting it in doubt.
  auto counts = [](const Slot& s) { return s.valid && !s.deleted() && s.end > s.start; };
  bool in_order = true;
  size_t lowest = SIZE_MAX;
  for (const Slot& s : slots) {
    if (!counts(s)) continue;
    // Offsets 2000, 1000, 1500, 1200 on a 2048-byte page: slot 2 starts past its end and is
    // skipped, then slot 3 (1200 to 1500) ends above the lowest start, 1000, so the sort is
    // needed.
    in_order = in_order && s.end <= lowest;
    lowest = std::min<size_t>(lowest, s.start);
  }
  if (in_order) return;
  std::vector<std::pair<std::pair<uint16_t, uint16_t>, uint16_t>> spans;
  for (size_t i = 0; i < slots.size(); ++i)
    if (counts(slots[i])) spans.push_back({{slots[i].start, slots[i].end}, static_cast<uint16_t>(i)});
  std::sort(spans.begin(), spans.end());
  // Each span against the one reaching furthest among those before it:
  // a span that intersects any earlier one intersects that one.
  uint16_t reach = 0;
  uint16_t reach_slot = Slot::kNoSlot;
  for (const auto& [span, i] : spans) {
    if (reach_slot != Slot::kNoSlot && span.first < reach) {
      // Both rows are marked, but each keeps the first partner found. The slots stay valid, so
      // SlotBytes still returns their bytes; callers that care must ask sound().
      for (auto [a, b] : {std::pair{i, reach_slot}, std::pair{reach_slot, i}}) {
        slots[a].bounds = SlotBounds::kShared;
        if (slots[a].shared_with == Slot::kNoSlot) slots[a].shared_with = b;
      }
    }
    if (span.second > reach) {
      reach = span.second;
      reach_slot = i;
    }
  }
}

}  // namespace

DataPage ParseDataPage(const Format& f, ByteSpan page) {
  DataPage dp;
  ParseDataPageInto(f, page, &dp);
  return dp;
}

void ParseDataPageInto(const Format& f, ByteSpan page, DataPage* out) {
  DataPage& dp = *out;
  // Everything is reset before the early return, so a reused DataPage never shows the slots or
  // error of the page before.
  dp.type = 0;
  dp.free_space = 0;
  dp.owner = 0;
  dp.jet4_extra = 0;
  dp.slots.clear();
  dp.error.clear();
  if (page.size() < f.data_header_length) {
    dp.error = "page shorter than a data page header";
    return;
  }
  dp.type = page[0];
  dp.free_space = LoadU16(page.data() + kPageFreeSpace);
  dp.owner = DataPageOwner(page);
  if (f.jet4()) dp.jet4_extra = LoadU32(page.data() + kDataPageJet4Extra);
  uint16_t n = LoadU16(page.data() + f.data_row_count_offset);
  size_t table_end = f.data_header_length + 2 * size_t{n};
  if (table_end > page.size()) {
    dp.error = "slot count " + std::to_string(n) + " does not fit the page";
    // Keeps the slots that fit, at most (4096 - 14) / 2 = 2041 on a Jet 4 page; table_end must
    // follow, as the offsets are checked against it.
    n = static_cast<uint16_t>((page.size() - f.data_header_length) / 2);
    table_end = f.data_header_length + 2 * size_t{n};
  }
  dp.slots.resize(n);
  // Slot i ends where slot i-1 starts (slot 0 at the page end). A damaged
  // offset makes its own slot and the next one unreadable, not the rest.
  size_t end = page.size();
  bool end_known = true;
  for (unsigned i = 0; i < n; ++i) {
    Slot& s = dp.slots[i];
    s.raw = LoadU16(page.data() + f.data_header_length + 2 * i);
    s.start = s.raw & kSlotOffsetMask;
    // With the end unknown the row is given no bytes, so start and end stay consistent although
    // the slot is invalid.
    s.end = static_cast<uint16_t>(end_known ? end : s.start);
    const bool start_ok = s.start >= table_end && s.start <= page.size();
    s.valid = end_known && start_ok && s.start <= end;
    s.bounds = !start_ok       ? SlotBounds::kOutside
               : !end_known    ? SlotBounds::kEndUnknown
               : s.start > end ? SlotBounds::kPastEnd
                               : SlotBounds::kSound;
    s.shared_with = Slot::kNoSlot;
    // Depends on start_ok, not on valid: a slot that starts inside the row before it still has an
    // offset in the row area, and that offset ends the next row.
    end_known = start_ok;
    end = s.start;
  }
  MarkSharedBytes(dp.slots);
}

const char* SlotFault(const Slot& s) {
  switch (s.bounds) {
    case SlotBounds::kSound:
      return "";
    case SlotBounds::kOutside:
      return "its offset lies outside the page's row area";
    case SlotBounds::kEndUnknown:
      return "its end is unknown: the offset of the slot before it lies outside the row area";
    case SlotBounds::kPastEnd:
      return "its offset lies inside the row before it";
    case SlotBounds::kShared:
      return "its bytes overlap another row";
  }
  return "";
}

unsigned CountedRows(const Format& f, ByteSpan page) {
  if (page.size() < f.data_header_length) return 0;
  size_t n = std::min<size_t>(LoadU16(page.data() + f.data_row_count_offset), (page.size() - f.data_header_length) / 2);
  unsigned rows = 0;
  // Bit 0x8000 is set in deleted slots (0xC000) and in moved-to copies alike, so one test leaves
  // out both, while a 0x4000 pointer counts.
  for (size_t i = 0; i < n; ++i) rows += (LoadU16(page.data() + f.data_header_length + 2 * i) & 0x8000) == 0;
  return rows;
}

std::optional<ByteSpan> SlotBytes(const DataPage& dp, ByteSpan page, unsigned slot) {
  if (slot >= dp.slots.size()) return std::nullopt;
  const Slot& s = dp.slots[slot];
  if (!s.valid) return std::nullopt;
  return page.subspan(s.start, s.end - s.start);
}

// A moved row yields what its slot holds, the pointer; it is not followed here.
Bytes ReadRowBytes(PageSource& pages, RowPointer where) {
  auto where_text = [&] { return "row " + std::to_string(where.row) + " of page " + std::to_string(where.page); };
  // Page 0 is the database header, so a null pointer ends here too.
  if (!pages.HasPage(where.page) || where.page == 0)
    throw Error(ErrorCode::kCorrupt, where_text() + ": no such page in '" + pages.path() + "'");
  PageRef p = pages.Page(where.page);
  ByteSpan page(*p);
  if (page[0] != kPageData) throw Error(ErrorCode::kCorrupt, where_text() + ": not a data page");
  DataPage dp = ParseDataPage(pages.format(), page);
  if (where.row >= dp.slots.size()) throw Error(ErrorCode::kCorrupt, where_text() + ": no such row");
  const Slot& s = dp.slots[where.row];
  // Needs its own test, since SlotBytes hands out a deleted slot's bytes when its bounds are
  // valid.
  if (s.deleted()) throw Error(ErrorCode::kCorrupt, where_text() + ": the row is deleted");
  auto bytes = SlotBytes(dp, page, where.row);
  if (!bytes) throw Error(ErrorCode::kCorrupt, where_text() + ": row offset out of bounds");
  return Bytes(bytes->begin(), bytes->end());
}

}  // namespace jet
