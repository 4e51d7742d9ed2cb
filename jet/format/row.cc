#include "jet/format/row.h"

#include <cstring>

#include "jet/base/error.h"
#include "jet/format/ace.h"
#include "jet/format/text.h"

namespace jet {

size_t FixedTypeSize(uint8_t type) {
  switch (type) {
    case kTypeBoolean:
      return 0;
    case kTypeByte:
      return 1;
    case kTypeInt:
      return 2;
    case kTypeLong:
      return 4;
    case kTypeFloat:
      return 4;
    case kTypeCurrency:
    case kTypeDouble:
    case kTypeDateTime:
      return 8;
    case kTypeGuid:
      return 16;
    case kTypeNumeric:
      return 17;
    case kTypeComplex:
      return 4;
    case kTypeBigInt:
      return 8;
    case kTypeExtDate:
      return 42;
    default:
      return 0;
  }
}

namespace {

size_t FixedSize(const ColumnDef& c) {
  size_t s = FixedTypeSize(c.type);
  return s ? s : c.length;
}

}  // namespace

bool ParseRowLayout(const Format& f, const TableDef& table, ByteSpan row, RowLayout* out, std::string* error) {
  RowLayout l;
  l.var_offsets = std::move(out->var_offsets);  // its buffer is reused
  l.var_offsets.clear();
  const size_t L = row.size();
  l.fixed_start = f.jet4() ? 2 : 1;
  if (L < l.fixed_start) {
    *error = "row of " + std::to_string(L) + " bytes has no column count";
    return false;
  }
  l.col_count = f.jet4() ? LoadU16(row.data()) : row[0];
  l.null_mask_length = (size_t{l.col_count} + 7) / 8;
  if (L < l.fixed_start + l.null_mask_length) {
    *error = "row of " + std::to_string(L) + " bytes cannot hold a null mask for " + std::to_string(l.col_count) +
             " columns";
    return false;
  }
  l.null_mask_offset = L - l.null_mask_length;
  if (!table.has_variable_columns()) {
    l.fixed_end = l.null_mask_offset;
    *out = std::move(l);
    return true;
  }
  const size_t nm = l.null_mask_length;
  size_t trailer_start;  // lowest byte of the offset table
  if (f.jet4()) {
    if (L < l.fixed_start + nm + 4) {
      *error = "row too short for its variable-column trailer";
      return false;
    }
    l.var_count = LoadU16(row.data() + L - nm - 2);
    size_t need = 2 + 2 + 2 * size_t{l.var_count};  // n, eod, offsets
    if (L < l.fixed_start + nm + need) {
      *error = "row cannot hold " + std::to_string(l.var_count) + " variable-column offsets";
      return false;
    }
    l.var_offsets.resize(l.var_count + 1);
    for (size_t i = 0; i <= l.var_count; ++i) l.var_offsets[i] = LoadU16(row.data() + L - nm - 4 - 2 * i);
    trailer_start = L - nm - need;
  } else {
    const size_t e = L - 1;
    if (L < l.fixed_start + nm + 2) {
      *error = "row too short for its variable-column trailer";
      return false;
    }
    l.var_count = row[e - nm];
    const size_t nj = (L - 1) / 256;
    // n, the jump table and n + 1 offset bytes must fit after the fixed start.
    if (e < nm + nj + 1 + l.var_count || e - nm - nj - 1 - l.var_count < l.fixed_start) {
      *error = "row cannot hold " + std::to_string(l.var_count) + " variable-column offsets";
      return false;
    }
    const size_t p0 = e - nm - nj - 1;
    size_t nj_used = nj;
    if (nj > 0 && (p0 - l.var_count) / 256 < nj) nj_used = nj - 1;
    l.var_offsets.resize(l.var_count + 1);
    size_t used = 0;
    for (size_t i = 0; i <= l.var_count; ++i) {
      while (used < nj_used && row[e - nm - 1 - used] == i) ++used;
      l.var_offsets[i] = static_cast<uint16_t>(row[p0 - i] + 256 * used);
    }
    trailer_start = p0 - l.var_count;
  }
  for (size_t i = 0; i <= l.var_count; ++i) {
    uint16_t o = l.var_offsets[i];
    if (o < l.fixed_start || o > trailer_start || (i > 0 && o < l.var_offsets[i - 1])) {
      *error = "variable-column offset " + std::to_string(i) + " (" + std::to_string(o) +
               ") is out of order or outside the row";
      return false;
    }
  }
  l.fixed_end = l.var_offsets[0];
  *out = std::move(l);
  return true;
}

bool LocateField(const Format& /*f*/, const ColumnDef& c, const RowLayout& l, ByteSpan row, FieldBytes* out,
                 std::string* error) {
  *out = FieldBytes{};
  if (c.col_num >= l.col_count) {
    // The row predates the column. A Boolean has no null state (its value
    // is its null-mask bit): such a row holds No, as Access shows it.
    out->present = c.type == kTypeBoolean;
    return true;
  }
  out->bit = (row[l.null_mask_offset + c.col_num / 8] >> (c.col_num % 8)) & 1;
  if (c.type == kTypeBoolean) {
    out->present = true;
    return true;
  }
  if (!out->bit) return true;
  if (c.fixed()) {
    size_t start = l.fixed_start + c.fixed_offset, size = FixedSize(c);
    // The row's fixed area decides, not a count of fixed columns: the
    // tables of saved import settings Access makes give their Boolean columns
    // variable slots, so col_count - n there counts only the fixed columns
    // that have bytes.
    if (start + size > l.fixed_end) return true;  // the row's fixed area predates the column
    out->present = true;
    out->bytes = row.subspan(start, size);
    return true;
  }
  if (c.var_index >= l.var_count) return true;
  size_t a = l.var_offsets[c.var_index], b = l.var_offsets[c.var_index + 1];
  if (a > b || b > row.size()) {
    *error = "column '" + c.name + "' lies outside the row";
    return false;
  }
  out->present = true;
  out->bytes = row.subspan(a, b - a);
  return true;
}

Value DecodeFixedOrVarValue(const Format& f, const ColumnDef& c, const FieldBytes& field, uint16_t code_page) {
  Value v = Value::Null(c.type);
  if (c.type == kTypeBoolean) {
    if (!field.present) return v;
    v.null = false;
    v.integer = field.bit ? 1 : 0;
    return v;
  }
  if (!field.present) return v;
  ByteSpan b = field.bytes;
  if (c.calculated()) {
    if (!UnwrapCalculatedValue(b, &b)) {
      v.error = "calculated value of " + std::to_string(b.size()) + " bytes has no valid wrapper";
      return v;
    }
    // The value is stored in the expression's result type, which the
    // column's properties give, not its type code (a Double column may hold
    // a Currency result, an Integer one a one-byte Yes/No): only text is
    // decoded, every other value is kept as its stored bytes.
    if (c.type != kTypeText) {
      if (b.empty()) return v;  // an expression without a result
      v.null = false;
      v.bytes.assign(b.begin(), b.end());
      return v;
    }
  }
  size_t need = FixedTypeSize(c.type);
  if (need && b.size() < need) {
    v.error = "value of " + std::to_string(b.size()) + " bytes is too short for a " + ColumnTypeName(c.type);
    return v;
  }
  v.null = false;
  const uint8_t* p = b.data();
  switch (c.type) {
    case kTypeByte:
      v.integer = p[0];
      break;
    case kTypeInt:
      v.integer = static_cast<int16_t>(LoadU16(p));
      break;
    case kTypeLong:
    case kTypeComplex:
      v.integer = static_cast<int32_t>(LoadU32(p));
      break;
    case kTypeBigInt:
    case kTypeCurrency:
      v.integer = static_cast<int64_t>(LoadU64(p));
      break;
    case kTypeFloat: {
      uint32_t bits = LoadU32(p);
      float x;
      static_assert(sizeof x == 4);
      std::memcpy(&x, &bits, 4);
      v.real = x;
      break;
    }
    case kTypeDouble:
    case kTypeDateTime: {
      uint64_t bits = LoadU64(p);
      std::memcpy(&v.real, &bits, 8);
      break;
    }
    case kTypeText:
      v.text = f.jet4() ? DecodeJet4Text(b) : DecodeCodePage(b, code_page);
      break;
    case kTypeGuid:
      v.bytes.assign(b.begin(), b.begin() + 16);
      break;
    case kTypeNumeric:
      v.bytes.assign(b.begin(), b.begin() + 17);
      break;
    case kTypeExtDate:
      v.text.assign(b.begin(), b.begin() + 42);
      break;
    default:
      v.bytes.assign(b.begin(), b.end());
      break;
  }
  return v;
}

ByteSpan RowReader::Row(RowPointer where) {
  if (where.page != page_number_ || !page_) {
    if (!pages_.HasPage(where.page) || where.page == 0) ReadRowBytes(pages_, where);  // raises
    page_ = pages_.Page(where.page);
    page_number_ = where.page;
    ParseDataPageInto(pages_.format(), *page_, &dp_);
  }
  const ByteSpan page(*page_);
  std::optional<ByteSpan> bytes;
  if (page[0] == kPageData && where.row < dp_.slots.size() && !dp_.slots[where.row].deleted())
    bytes = SlotBytes(dp_, page, where.row);
  if (!bytes) {
    ReadRowBytes(pages_, where);  // raises with the reason
    throw Error(ErrorCode::kInternal, "a row read two ways differs");
  }
  entry_ = dp_.slots[where.row].raw;
  return *bytes;
}

}  // namespace jet
