// Long values (Memo and OLE): inline in the row, in one LVAL row, or in a
// chain of LVAL rows each starting with a row pointer to the next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/format.h"
#include "jet/format/value.h"

namespace jet {

class PageSource;
class RowReader;

struct LongValueData {
  Bytes bytes;                   // the value (at most ref.length bytes)
  std::vector<RowPointer> rows;  // LVAL rows visited, in order
  std::string error;             // empty when the value was read whole
  // The first row whose offset entry carries flag bits (0xE000), which
  // writers never set on long-value rows; null when none does. The value
  // is read all the same (the flags are masked off), but readers that do
  // not mask them read other bytes.
  RowPointer flagged_row;
};

// Reads the value a field header describes. Bounded: never collects more
// than ref.length bytes (nor more than `max_bytes`), visits each row at
// most once (a loop is reported), and stops at the first row that cannot
// be read or lies on a page that is no long-value page (the owner field
// 'LVAL'). The rows must hold exactly the value: a single row, or the
// last row of a chain, longer than what is left of it is reported (when
// the whole value is read). Never throws for damage; I/O errors pass
// through.
LongValueData ReadLongValue(PageSource& pages, const LongValueRef& ref, size_t max_bytes = 256u << 20);
// The same into *out (its buffers are reused), reading the rows through
// `rows` (which keeps the last page it read).
void ReadLongValue(RowReader& rows, const LongValueRef& ref, LongValueData* out, size_t max_bytes = 256u << 20);

}  // namespace jet
