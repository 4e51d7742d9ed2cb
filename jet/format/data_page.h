// Data pages (type 0x01): table rows, long-value rows, usage-map rows.
//
// Header: type, 0x01, u16 free space, u32 owner (tdef page, "LVAL", 0 for
// map pages, 1 for page 1); Jet 4 adds 4 bytes; then u16 slot count and
// the slot table. Rows are stored from the end of the page backwards in
// slot order: slot 0 ends at the page end, slot i ends where slot i-1
// starts. Slot flags: 0x4000 moved (the row holds a pointer to its data),
// 0x8000 moved-to copy (skipped in scans), both = deleted.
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
inline uint32_t DataPageOwner(ByteSpan page) { return LoadU32(page.data() + 4); }

struct Slot {
  uint16_t raw = 0;    // stored offset entry, flags included
  uint16_t start = 0;  // first byte of the row in the page
  uint16_t end = 0;    // one past its last byte (== start for empty rows)
  bool valid = true;   // start/end lie inside the page's row area, start <= end

  bool deleted() const { return (raw & 0xC000) == 0xC000; }
  bool moved() const { return (raw & 0xC000) == 0x4000; }       // holds a pointer
  bool moved_copy() const { return (raw & 0xC000) == 0x8000; }   // reached through a pointer
  uint16_t length() const { return valid ? static_cast<uint16_t>(end - start) : 0; }
};

struct DataPage {
  uint8_t type = 0;
  uint16_t free_space = 0;
  uint32_t owner = 0;      // tdef page of the owning table, kLvalOwner, 0, or 1
  uint32_t jet4_extra = 0; // Jet 4 bytes 8-11
  std::vector<Slot> slots;
  // Set when the header or slot table itself cannot be read (slot count
  // beyond the page); slots then holds what fits.
  std::string error;

  bool is_lval() const { return owner == kLvalOwner; }
};

// Decodes the header and slot table of a data page. Never throws; the
// page's type is not checked (callers decide what they expect).
DataPage ParseDataPage(const Format& format, ByteSpan page);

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
