// Data pages (type 0x01): table rows, long-value rows, usage-map rows.
//
// Header: type, 0x01, u16 free space, u32 owner (tdef page, "LVAL", 0 for
// map pages, 1 for page 1); Jet 4 adds 4 bytes; then u16 slot count and
// the slot table. Rows are stored from the end of the page backwards in
// slot order: slot 0 ends at the page end, slot i ends where slot i-1
// starts. Slot flags: 0x4000 moved (the row holds a pointer to its data),
// 0x8000 moved-to copy (skipped in scans), both = deleted.
//
// ParseDataPage is the one reading of a slot table: the verifier's
// findings and what salvage keeps both follow Slot::bounds, so that a row
// the verifier calls damaged is the row salvage loses, and no other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/format.h"

namespace jet {

class PageSource;

inline constexpr uint32_t kLvalOwner = 0x4C41564C;  // "LVAL" read as u32 LE

// The owner field of a data page (bytes 4-7), read without parsing the page.
inline uint32_t DataPageOwner(ByteSpan page) { return LoadU32(page.data() + kPageOwner); }

// The offset bits of a slot entry; the two above them are its flags.
inline constexpr uint16_t kSlotOffsetMask = 0x1FFF;
inline constexpr uint16_t kSlotFlags = 0xC000;

// Where a slot's row lies. A row runs from its slot's offset to the offset
// of the slot before it (the page end for slot 0), as readers read it; the
// reading never guesses another end. Two rows that would share bytes (the
// offsets out of order around a damaged slot) are both in doubt: which of
// them holds the bytes cannot be told.
enum class SlotBounds : uint8_t {
  kSound,       // the bytes are known and no other live row's
  kOutside,     // the offset lies outside the row area (in the header or
                // slot table, or past the page)
  kEndUnknown,  // the slot before it lies outside, so its end is unknown
  kPastEnd,     // it starts past its end: inside the row before it
  kShared,      // its bytes are also those of another row (not deleted)
};

struct Slot {
  static constexpr uint16_t kNoSlot = 0xFFFF;

  uint16_t raw = 0;    // stored offset entry, flags included
  uint16_t start = 0;  // first byte of the row in the page
  uint16_t end = 0;    // one past its last byte (== start for empty rows)
  bool valid = true;   // start/end lie inside the page's row area, start <= end
  SlotBounds bounds = SlotBounds::kSound;
  uint16_t shared_with = kNoSlot;  // kShared: a slot whose bytes it shares

  bool deleted() const { return (raw & kSlotFlags) == kSlotFlags; }
  bool moved() const { return (raw & kSlotFlags) == 0x4000; }       // holds a pointer
  bool moved_copy() const { return (raw & kSlotFlags) == 0x8000; }  // reached through a pointer
  // The row's bytes can be trusted (valid, and no other row's).
  bool sound() const { return bounds == SlotBounds::kSound; }
  uint16_t length() const { return valid ? static_cast<uint16_t>(end - start) : 0; }
};

// Why a slot that is not sound cannot be read, for messages ("its offset
// lies outside the page's row area"); empty for a sound slot.
const char* SlotFault(const Slot& slot);

struct DataPage {
  uint8_t type = 0;
  uint16_t free_space = 0;
  uint32_t owner = 0;       // tdef page of the owning table, kLvalOwner, 0, or 1
  uint32_t jet4_extra = 0;  // Jet 4 bytes 8-11
  std::vector<Slot> slots;
  // Set when the header or slot table itself cannot be read (slot count
  // beyond the page); slots then holds what fits.
  std::string error;

  bool is_lval() const { return owner == kLvalOwner; }
};

// Decodes the header and slot table of a data page, and judges every
// slot's bounds. Never throws; the page's type is not checked (callers
// decide what they expect).
DataPage ParseDataPage(const Format& format, ByteSpan page);
// The same into *out, reusing its storage (a scan of many pages).
void ParseDataPageInto(const Format& format, ByteSpan page, DataPage* out);

// The rows a table's stored row count counts on a data page: slots that
// are neither deleted nor moved-to copies (a moved row counts where its
// pointer is). Slots beyond what the page can hold are not counted.
unsigned CountedRows(const Format& format, ByteSpan page);

// The bytes of one slot, or nullopt when the slot does not exist or its
// bounds are invalid.
std::optional<ByteSpan> SlotBytes(const DataPage& dp, ByteSpan page, unsigned slot);

// The bytes of the row a pointer names, copied out of the page. Raises
// kCorrupt when the page is not a data page, the slot does not exist, is
// deleted, or has invalid bounds.
Bytes ReadRowBytes(PageSource& pages, RowPointer where);

}  // namespace jet
