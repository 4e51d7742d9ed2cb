// Composing one data page (table rows, long-value rows on "LVAL" pages,
// usage-map rows): rows packed from the page end in slot order, last slot
// nearest the header (jet/write/compact.md, "Page builders").
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/data_page.h"
#include "jet/format/format.h"

namespace jet {

class DataPageBuilder {
 public:
  // owner: the table's tdef page, kLvalOwner, or 0 for usage-map hosts
  // (1 for page 1).
  DataPageBuilder(const Format& format, uint32_t owner);

  // Bytes a page offers to rows and their slot entries when empty.
  static size_t Capacity(const Format& format) { return format.page_size - format.data_header_length; }
  // Largest single row an empty page takes.
  static size_t MaxRow(const Format& format) { return Capacity(format) - 2; }

  // True when a row of n bytes still fits (its bytes plus a slot entry,
  // and no more than kMaxSlots slots).
  bool Fits(size_t n) const;
  // Adds a row and returns its slot number. The row must fit.
  uint8_t Add(ByteSpan row);
  // Adds a row made of two parts (a pointer and a piece of a value).
  uint8_t Add(ByteSpan head, ByteSpan rest);

  size_t free_space() const { return free_; }
  size_t rows() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // Jet 4 header bytes 8-11 (see "Long values" in jet/write/compact.md); 0 by default.
  void set_extra(uint32_t v) { extra_ = v; }
  bool has_extra() const { return extra_ != 0; }

  // The finished page. The builder is empty again afterwards.
  Bytes Finish();

  static constexpr size_t kMaxSlots = 255;

 private:
  const Format& format_;
  uint32_t owner_;
  uint32_t extra_ = 0;
  Bytes page_;
  std::vector<uint16_t> slots_;
  size_t free_;
  size_t low_;  // lowest byte used by rows so far
};

}  // namespace jet
