// Index keys: the byte strings Jet 3 and Jet 4 index entries are sorted by,
// built from a row's typed values.
//
// A key is the concatenation, in index column order, of one segment per
// column: a flag byte (0x7F value / 0x00 null ascending, 0x80 value / 0xFF
// null descending) and, unless null, the value encoded so that unsigned
// bytewise comparison gives the column's order. A leaf entry is the key
// followed by the row's location (3-byte big-endian page, 1-byte row), and
// entries are ordered by unsigned bytewise comparison of the whole entry.
// The format is described in docs/index-keys.md.
//
// The encoder is a pure function of the values: it is what a verifier
// re-computes to check stored entries and what a rebuild uses to write new
// ones.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "jet/keys/text_key.h"

namespace jet {

// Column type codes that can take part in an index key (the stored type
// byte of a column descriptor).
enum class KeyType : uint8_t {
  kBoolean = 0x01,
  kByte = 0x02,
  kInteger = 0x03,
  kLong = 0x04,
  kCurrency = 0x05,
  kSingle = 0x06,
  kDouble = 0x07,
  kDateTime = 0x08,
  kBinary = 0x09,
  kText = 0x0A,
  kMemo = 0x0C,
  kGuid = 0x0F,
  kDecimal = 0x10,
};

// True when a column of this stored type code can be encoded in a key.
bool IsKeyType(uint8_t type_code);

// One column of an index as the encoder needs it.
struct KeyColumn {
  KeyType type = KeyType::kLong;
  bool ascending = true;
  TextSortOrder sort_order = TextSortOrder::kGeneralLegacy;  // text and memo only
  TextKeyForm text_form = TextKeyForm::kAccess;              // text and memo only
};

// A column value as the key encoder takes it. Which alternative a type
// expects:
//   Boolean                      bool
//   Byte, Integer, Long          int64_t (the value)
//   Currency                     int64_t (the stored value: amount x 10000)
//   Single, Double, Date/Time    double (Date/Time: the stored OLE date)
//   Binary                       bytes
//   GUID                         bytes: the 16 stored bytes (first three groups little-endian)
//   Decimal                      bytes: the 17 stored bytes (sign, four little-endian words)
//   Text, Memo                   UTF-16 text (Jet 3: decoded from Windows-1252)
// and std::monostate for null.
using KeyBytes = std::vector<uint8_t>;
using KeyValue = std::variant<std::monostate, bool, int64_t, double, KeyBytes, std::u16string>;

// Appends the segment (flag byte and value) of one column. Throws
// jet::Error(kInvalidArgument) when the value's alternative does not fit
// the column type or an integer is out of the type's range.
void AppendKeySegment(const KeyColumn& column, const KeyValue& value, std::vector<uint8_t>* key);
// The segment of a non-null text or memo value, given as UTF-16 code
// units: what AppendKeySegment appends for that text, without a KeyValue
// (and its copy of the text) being made. `forms_may_differ` as for
// AppendTextKey.
void AppendTextKeySegment(const KeyColumn& column, std::u16string_view text, std::vector<uint8_t>* key,
                          bool* forms_may_differ = nullptr);
// Whether a column of this type takes its value as bytes (Binary, GUID,
// Decimal), and the segment of a non-null such value given as those bytes:
// what AppendKeySegment appends for it, without a copy of them.
bool IsStoredBytesKey(KeyType type);
void AppendStoredBytesKeySegment(const KeyColumn& column, std::span<const uint8_t> bytes, std::vector<uint8_t>* key);

// The key of a row: one segment per column. `values` holds one value per
// column, in the same order.
std::vector<uint8_t> EncodeKey(std::span<const KeyColumn> columns, std::span<const KeyValue> values);

// A leaf entry: the key followed by the row location (big-endian page, row).
std::vector<uint8_t> MakeLeafEntry(std::span<const uint8_t> key, uint32_t page, uint8_t row);

// Orders index entries (or keys) as Jet does: unsigned bytewise, a proper
// prefix first. Returns <0, 0 or >0. Inline: the sorts and merges of
// entries call it for every comparison.
inline int CompareIndexBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The first 8 bytes of an entry as a big-endian number (zeros after a
// shorter one): two entries whose numbers differ are ordered by them as
// CompareIndexBytes orders the entries, which spares most comparisons.
inline uint64_t IndexBytesPrefix(std::span<const uint8_t> e) {
  uint64_t v = 0;
  const size_t n = std::min<size_t>(e.size(), 8);
  for (size_t i = 0; i < n; ++i) v |= uint64_t{e[i]} << (56 - 8 * i);
  return v;
}

}  // namespace jet
