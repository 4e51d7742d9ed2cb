// The undamaged original of a damage test: a corpus file opened with the
// reader, to find where things are, and its bytes, to damage a copy of.
// The damage and repair tests build their own locators on it. Test code
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/data_page.h"
#include "jet/format/format.h"
#include "jet/format/index_page.h"
#include "jet/format/table_def.h"
#include "jet/read/database.h"

namespace jet::testing {

class Original {
 public:
  // Opens the corpus file `relative` (without a password) and reads it.
  explicit Original(const std::string& relative);

  Database& db() { return *db_; }
  const Format& f() const { return db_->format(); }
  uint32_t ps() const { return f().page_size; }
  Bytes& bytes() { return bytes_; }
  const Bytes& bytes() const { return bytes_; }
  // The file offset of `offset` in `page`.
  size_t At(uint32_t page, size_t offset = 0) const { return size_t{page} * ps() + offset; }
  // The file offset of a slot's entry in a data page's slot table.
  size_t SlotEntry(uint32_t page, unsigned slot) const { return At(page, f().data_header_length + 2 * slot); }
  // Sets every byte of `page` to `v`.
  void Fill(uint32_t page, uint8_t v);

  // A table's definition; raises std::runtime_error when there is none.
  const TableDef& Table(const std::string& name);
  // The table's data pages, in the order of its usage map.
  std::vector<uint32_t> DataPages(const std::string& name);
  // A page of the original parsed as a data page, or as an index page.
  DataPage Parse(uint32_t page);
  IndexPage IndexAt(uint32_t page);

 private:
  std::unique_ptr<Database> db_;
  Bytes bytes_;
};

}  // namespace jet::testing
