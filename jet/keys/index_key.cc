#include "jet/keys/index_key.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "jet/base/error.h"

namespace jet {
namespace {

constexpr uint8_t kAscValue = 0x7F;
constexpr uint8_t kAscNull = 0x00;
constexpr uint8_t kDescValue = 0x80;
constexpr uint8_t kDescNull = 0xFF;

const char* TypeName(KeyType type) {
  switch (type) {
    case KeyType::kBoolean:
      return "Boolean";
    case KeyType::kByte:
      return "Byte";
    case KeyType::kInteger:
      return "Integer";
    case KeyType::kLong:
      return "Long";
    case KeyType::kCurrency:
      return "Currency";
    case KeyType::kSingle:
      return "Single";
    case KeyType::kDouble:
      return "Double";
    case KeyType::kDateTime:
      return "Date/Time";
    case KeyType::kBinary:
      return "Binary";
    case KeyType::kText:
      return "Text";
    case KeyType::kMemo:
      return "Memo";
    case KeyType::kGuid:
      return "GUID";
    case KeyType::kDecimal:
      return "Decimal";
  }
  return "unknown";
}

[[noreturn]] void BadValue(KeyType type, const char* why) {
  throw Error(ErrorCode::kInvalidArgument, std::string("index key: ") + why + " for a " + TypeName(type) + " column");
}

template <typename T>
const T& Expect(const KeyColumn& column, const KeyValue& value) {
  const T* v = std::get_if<T>(&value);
  if (v == nullptr) BadValue(column.type, "wrong kind of value");
  return *v;
}

int64_t IntIn(const KeyColumn& column, const KeyValue& value, int64_t lo, int64_t hi) {
  int64_t v = Expect<int64_t>(column, value);
  if (v < lo || v > hi) BadValue(column.type, "value out of range");
  return v;
}

void InvertFrom(size_t start, std::vector<uint8_t>* out) {
  for (size_t i = start; i < out->size(); ++i) (*out)[i] = static_cast<uint8_t>(~(*out)[i]);
}

// Big-endian two's complement with the sign bit inverted: orders signed
// integers as unsigned bytes.
void AppendSigned(int64_t v, int width, std::vector<uint8_t>* out) {
  uint64_t u = static_cast<uint64_t>(v) ^ (uint64_t{1} << (8 * width - 1));
  for (int i = width - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// Big-endian IEEE bits: positive values get the sign bit set, negative
// values are inverted whole, so that the bytes order as the numbers do.
void AppendFloatBits(uint64_t bits, int width, std::vector<uint8_t>* out) {
  size_t start = out->size();
  for (int i = width - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(bits >> (8 * i)));
  if ((*out)[start] & 0x80) {
    InvertFrom(start, out);
  } else {
    (*out)[start] |= 0x80;
  }
}

// Binary values (and GUIDs) are cut into 8-byte groups; a group followed by
// more data ends in 0x09, the last group is zero-padded and ends in its
// true length. Descending inverts the data bytes and the final length but
// keeps the 0x09 continuation bytes. An empty value has no group at all:
// its key is the flag byte alone (Access 2010, binIdxTestV2010's empty
// values, ascending and descending).
void AppendBinary(std::span<const uint8_t> data, bool ascending, std::vector<uint8_t>* out) {
  if (data.empty()) return;
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(8, data.size() - pos);
    bool last = pos + n >= data.size();
    size_t start = out->size();
    out->insert(out->end(), data.begin() + pos, data.begin() + pos + n);
    out->insert(out->end(), 8 - n, 0x00);
    if (last) out->push_back(static_cast<uint8_t>(n));
    if (!ascending) InvertFrom(start, out);
    if (!last) out->push_back(0x09);
    pos += n;
  } while (pos < data.size());
}

// A Binary, GUID or Decimal value from its stored bytes (each handles its
// own order).
void AppendStoredBytes(const KeyColumn& column, std::span<const uint8_t> v, std::vector<uint8_t>* out) {
  const size_t start = out->size();
  switch (column.type) {
    case KeyType::kBinary:
      AppendBinary(v, column.ascending, out);
      break;
    case KeyType::kGuid: {
      if (v.size() != 16) BadValue(column.type, "not 16 bytes");
      // Textual order: the stored form keeps the first three groups little-endian.
      uint8_t t[16] = {v[3], v[2], v[1], v[0], v[5], v[4], v[7], v[6]};
      std::copy(v.begin() + 8, v.end(), t + 8);
      AppendBinary(t, column.ascending, out);
      break;
    }
    case KeyType::kDecimal: {
      if (v.size() != 17) BadValue(column.type, "not 17 bytes");
      bool negative = (v[0] & 0x80) != 0;
      out->push_back(v[0]);
      for (int w = 0; w < 4; ++w) {
        for (int b = 3; b >= 0; --b) out->push_back(v[1 + 4 * w + b]);
      }
      // The legacy order Jet 4 writes: negative values are inverted when
      // ascending, positive ones when descending, and the sign byte is then
      // forced, so that descending keys put negatives first too.
      if (negative == column.ascending) InvertFrom(start, out);
      (*out)[start] = negative ? 0x00 : 0xFF;
      break;
    }
    default:
      BadValue(column.type, "wrong kind of value");
  }
}

void AppendValue(const KeyColumn& column, const KeyValue& value, std::vector<uint8_t>* out) {
  size_t start = out->size();
  bool invert = !column.ascending;
  switch (column.type) {
    case KeyType::kBoolean:
      out->push_back(Expect<bool>(column, value) ? 0x00 : 0xFF);
      break;
    case KeyType::kByte:
      out->push_back(static_cast<uint8_t>(IntIn(column, value, 0, 255)));
      break;
    case KeyType::kInteger:
      AppendSigned(IntIn(column, value, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()), 2,
                   out);
      break;
    case KeyType::kLong:
      AppendSigned(IntIn(column, value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()), 4,
                   out);
      break;
    case KeyType::kCurrency:
      AppendSigned(Expect<int64_t>(column, value), 8, out);
      break;
    case KeyType::kSingle: {
      float f = static_cast<float>(Expect<double>(column, value));
      AppendFloatBits(std::bit_cast<uint32_t>(f), 4, out);
      break;
    }
    case KeyType::kDouble:
    case KeyType::kDateTime:
      AppendFloatBits(std::bit_cast<uint64_t>(Expect<double>(column, value)), 8, out);
      break;
    case KeyType::kBinary:
    case KeyType::kGuid:
    case KeyType::kDecimal:
      AppendStoredBytes(column, Expect<KeyBytes>(column, value), out);
      invert = false;  // done by each
      break;
    case KeyType::kText:
    case KeyType::kMemo:
      AppendTextKey(column.sort_order, Expect<std::u16string>(column, value), column.ascending, out, column.text_form);
      invert = false;  // the text key handles its own order
      break;
    default:
      BadValue(column.type, "type cannot be indexed");
  }
  if (invert) InvertFrom(start, out);
}

}  // namespace

bool IsKeyType(uint8_t code) {
  switch (code) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0C:
    case 0x0F:
    case 0x10:
      return true;
    default:
      return false;
  }
}

void AppendTextKeySegment(const KeyColumn& column, std::u16string_view text, std::vector<uint8_t>* key,
                          bool* forms_may_differ) {
  if (column.type != KeyType::kText && column.type != KeyType::kMemo) BadValue(column.type, "not a text column");
  key->push_back(column.ascending ? kAscValue : kDescValue);
  AppendTextKey(column.sort_order, text, column.ascending, key, column.text_form, forms_may_differ);
}

bool IsStoredBytesKey(KeyType type) {
  return type == KeyType::kBinary || type == KeyType::kGuid || type == KeyType::kDecimal;
}

void AppendStoredBytesKeySegment(const KeyColumn& column, std::span<const uint8_t> bytes, std::vector<uint8_t>* key) {
  key->push_back(column.ascending ? kAscValue : kDescValue);
  AppendStoredBytes(column, bytes, key);
}

void AppendKeySegment(const KeyColumn& column, const KeyValue& value, std::vector<uint8_t>* key) {
  if (std::holds_alternative<std::monostate>(value)) {
    key->push_back(column.ascending ? kAscNull : kDescNull);
    return;
  }
  key->push_back(column.ascending ? kAscValue : kDescValue);
  AppendValue(column, value, key);
}

std::vector<uint8_t> EncodeKey(std::span<const KeyColumn> columns, std::span<const KeyValue> values) {
  if (columns.size() != values.size()) {
    throw Error(ErrorCode::kInvalidArgument, "index key: number of values does not match the columns");
  }
  std::vector<uint8_t> key;
  for (size_t i = 0; i < columns.size(); ++i) AppendKeySegment(columns[i], values[i], &key);
  return key;
}

std::vector<uint8_t> MakeLeafEntry(std::span<const uint8_t> key, uint32_t page, uint8_t row) {
  std::vector<uint8_t> entry(key.begin(), key.end());
  entry.push_back(static_cast<uint8_t>(page >> 16));
  entry.push_back(static_cast<uint8_t>(page >> 8));
  entry.push_back(static_cast<uint8_t>(page));
  entry.push_back(row);
  return entry;
}

}  // namespace jet
