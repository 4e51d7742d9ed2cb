/*
 * Arithmetic behind the space report: payload bytes become whole pages, byte counts become fill
 * percentages, and per-table estimates become one total.
 */
#include "jet/verify/space.h"

namespace jet {

uint32_t PagesFor(uint64_t bytes, uint64_t usable) {
  if (bytes == 0 || usable == 0) return 0;
  // Rounds up: 4097 bytes at 4096 usable give 8192 / 4096 = 2.
  return static_cast<uint32_t>((bytes + usable - 1) / usable);
}

double TableSpace::data_fill_percent() const {
  return data_capacity ? 100.0 * static_cast<double>(live_row_bytes) / static_cast<double>(data_capacity) : 0.0;
}

double TableSpace::index_fill_percent() const {
  return index_capacity ? 100.0 * static_cast<double>(index_entry_bytes) / static_cast<double>(index_capacity) : 0.0;
}

uint32_t SpaceReport::estimated_pages() const {
  // Summed in 64 bits, so the 32-bit table estimates cannot wrap before the cap below.
  uint64_t n = estimated_structure_pages;
  for (const TableSpace& t : tables) n += t.estimated_pages;
  return n < total_pages ? static_cast<uint32_t>(n) : total_pages;
}

}  // namespace jet
