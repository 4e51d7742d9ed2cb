/*
 * Holds the layout constants of the two page formats as two fixed tables and picks one by version,
 * and prints bytes as hex. Code that reads a database takes its offsets from the chosen table, so
 * a wrong number here misreads every file of that version.
 */
#include "jet/format/format.h"

#include <cstdio>
#include <string>

#include "jet/base/bytes.h"

namespace jet {

// The tables are function-local statics, built on first use and kept until the program ends, so
// callers may hold the reference.
const Format& FormatFor(JetVersion version) {
  // The initializers must follow the member order of Format, and a member left out silently
  // becomes 0. The map row length 133 is 5 bytes before the bitmap plus 128 of bits, enough for
  // 1024 pages.
  static const Format kJet3{
      .version = JetVersion::kJet3,
      .page_size = 2048,
      .header_mask_length = 126,
      .data_row_count_offset = 0x08,
      .data_header_length = 10,
      .tdef_num_rows = 12,
      .tdef_autonumber = 16,
      .tdef_table_type = 20,
      .tdef_max_cols = 21,
      .tdef_num_var_cols = 23,
      .tdef_num_cols = 25,
      .tdef_num_idx = 27,
      .tdef_num_real_idx = 31,
      .tdef_usage_map = 35,
      .tdef_free_map = 39,
      .tdef_header_end = 43,
      .real_idx_count_entry = 8,
      .column_descriptor = 18,
      .name_length_prefix = 1,
      .real_idx_record = 39,
      .logical_idx_record = 20,
      .index_prev = 0x08,
      .index_next = 0x0C,
      .index_tail = 0x10,
      .index_prefix = 0x14,
      .index_prefix_size = 1,
      .index_level = 0x15,
      .index_mask = 0x16,
      .index_entry_area = 0xF8,
      .real_idx_columns = 0,
      .real_idx_usage_map = 30,
      .real_idx_root = 34,
      .real_idx_flags = 38,
      .logical_idx_fields = 0,
      .logical_idx_related_index = 9,
      .logical_idx_related_table = 13,
      .usage_map_row_length = 133,
  };
  // These are not the Jet 3 offsets plus a constant: index_prefix moves by 4, but index_level by
  // 5, because the prefix field before it grew to 2 bytes. Likewise real_idx_root moves by 4 and
  // real_idx_flags by 8.
  static const Format kJet4{
      .version = JetVersion::kJet4,
      .page_size = 4096,
      .header_mask_length = 128,
      .data_row_count_offset = 0x0C,
      .data_header_length = 14,
      .tdef_num_rows = 16,
      .tdef_autonumber = 20,
      .tdef_table_type = 40,
      .tdef_max_cols = 41,
      .tdef_num_var_cols = 43,
      .tdef_num_cols = 45,
      .tdef_num_idx = 47,
      .tdef_num_real_idx = 51,
      .tdef_usage_map = 55,
      .tdef_free_map = 59,
      .tdef_header_end = 63,
      .real_idx_count_entry = 12,
      .column_descriptor = 25,
      .name_length_prefix = 2,
      .real_idx_record = 52,
      .logical_idx_record = 28,
      .index_prev = 0x0C,
      .index_next = 0x10,
      .index_tail = 0x14,
      .index_prefix = 0x18,
      .index_prefix_size = 2,
      .index_level = 0x1A,
      .index_mask = 0x1B,
      .index_entry_area = 0x1E0,
      .real_idx_columns = 4,
      .real_idx_usage_map = 34,
      .real_idx_root = 38,
      .real_idx_flags = 46,
      .logical_idx_fields = 4,
      .logical_idx_related_index = 13,
      .logical_idx_related_table = 17,
      .usage_map_row_length = 69,
  };
  // Any version but kJet3 gets the Jet 4 table, which serves ACE files as well.
  return version == JetVersion::kJet3 ? kJet3 : kJet4;
}

// Two lowercase digits a byte in stored order, without separators: a little-endian u32 of 12
// prints as 0c000000, and an empty span gives an empty string.
std::string HexString(ByteSpan b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

}  // namespace jet
