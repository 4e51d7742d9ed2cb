// Long values (Memo and OLE): inline in the row, in one LVAL row, or in a
// chain of LVAL rows each starting with a row pointer to the next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jet/bytes.h"
#include "jet/format.h"
#include "jet/value.h"

namespace jet {

class PageSource;
class RowReader;

struct LongValueData {
  Bytes bytes;                       // the value (at most ref.length bytes)
  std::vector<RowPointer> rows;      // LVAL rows visited, in order
  std::string error;                 // empty when the value was read whole
};

// Reads the value a field header describes. Bounded: never collects more
// than ref.length bytes (nor more than `max_bytes`), visits each row at
// most once (a loop is reported), and stops at the first row that cannot
// be read. Never throws for damage; I/O errors pass through.
LongValueData ReadLongValue(PageSource& pages, const LongValueRef& ref, size_t max_bytes = 256u << 20);
// The same into *out (its buffers are reused), reading the rows through
// `rows` (which keeps the last page it read).
void ReadLongValue(RowReader& rows, const LongValueRef& ref, LongValueData* out, size_t max_bytes = 256u << 20);

}  // namespace jet
