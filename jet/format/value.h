// Typed column values as decoded from rows.
//
// A Value knows its column type and holds the decoded form: integers and
// currency in `integer`, Single/Double/Date in `real`, text and memo as
// UTF-8 in `text`, and binary, OLE, GUID, Numeric and unknown types as
// their stored bytes in `bytes`. Memo and OLE values also carry the long
// value's field header (LongValueRef) so that callers can see how and
// where it was stored.
#pragma once

#include <cstdint>
#include <string>

#include "jet/base/bytes.h"
#include "jet/format/format.h"

namespace jet {

// The 12-byte field header of a memo/OLE value in a row.
struct LongValueRef {
  enum Kind : uint8_t { kInline = 0x80, kSingle = 0x40, kChain = 0x00 };
  uint32_t length = 0;  // stored bytes (24 bits; the top byte holds the kind)
  uint8_t kind = kInline;
  RowPointer first;      // first LVAL row (single/chain)
  uint32_t extra = 0;    // bytes 8-11
  ByteSpan inline_data;  // inline values: the bytes after the header (in the row)
  bool valid = true;     // false: header shorter than 12 bytes or unknown kind
};

// Decodes a field header; never throws (`valid` says whether it made sense).
LongValueRef ParseLongValueRef(ByteSpan field);

struct Value {
  uint8_t type = 0;  // ColumnType of the column
  bool null = true;
  int64_t integer = 0;  // Boolean (0/1), Byte, Int, Long, Currency (x 10 000)
  double real = 0;      // Single (widened), Double, DateTime (OLE days)
  std::string text;     // Text, Memo (UTF-8)
  Bytes bytes;          // Binary, OLE, GUID (16 stored bytes), Numeric (17), other
  // Memo/OLE: set when the long value could not be read (broken chain);
  // text/bytes then hold what could be read.
  std::string error;
  LongValueRef lv;  // Memo/OLE only (inline_data does not outlive the row)

  static Value Null(uint8_t type) {
    Value v;
    v.type = type;
    return v;
  }
};

// Text forms used by the dump command and the tests.
// Dates: "YYYY-MM-DD HH:MM:SS" with ".mmm" when there are milliseconds
// (rounded to the millisecond). Currency: fixed point with 4 decimals.
// Numeric: decimal with the column's scale. GUID: {XXXXXXXX-XXXX-...}.
std::string FormatOleDate(double days);
std::string FormatCurrency(int64_t scaled);
std::string FormatNumeric(ByteSpan stored17, uint8_t scale);
std::string FormatGuid(ByteSpan stored16);
// Shortest text that reads back as the same double ("1.5", "1e+300",
// "nan", "inf", "-inf").
std::string FormatDouble(double v);
std::string FormatFloat(float v);

}  // namespace jet
