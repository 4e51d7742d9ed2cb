/*
 * Turns decoded column values into text and splits a long value's field header into its parts. The
 * formatters share no state and can be called in any order. Dates pass through a day-count
 * conversion, and both floating-point types go through one template. Fields that are too short
 * give "?" or a cleared `valid` flag, and dates outside the supported range are printed as plain
 * numbers.
 */
#include "jet/format/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace jet {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day 0 to 0000-03-01, so a leap day falls at the end of a counted year. For z = 0, era is
  // 4, yoe 369, doy 306 and mp 10, which gives 1970-01-01.
  z += 719468;
  // The adjustment for negative z makes the division round down, which keeps doe within 0 to
  // 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

}  // namespace

LongValueRef ParseLongValueRef(ByteSpan field) {
  LongValueRef r;
  // `kind` keeps its default, kInline, on this path, so callers must test `valid` first.
  if (field.size() < 12) {
    r.valid = false;
    return r;
  }
  r.length = LoadU24(field.data());
  r.kind = field[3];
  r.first = RowPointer::FromStored(LoadU32(field.data() + kLvFieldPointer));
  r.extra = LoadU32(field.data() + kLvFieldExtra);
  if (r.kind == LongValueRef::kInline) {
    r.inline_data = field.subspan(12);
  } else if (r.kind != LongValueRef::kSingle && r.kind != LongValueRef::kChain) {
    r.valid = false;
  }
  return r;
}

std::string FormatOleDate(double days) {
  if (!std::isfinite(days) || std::fabs(days) > 3e6) return FormatDouble(days);
  double whole = std::trunc(days);
  // The fraction counts forward from midnight even for negative values: -1.25 is 06:00 on
  // 1899-12-29.
  double frac = std::fabs(days - whole);
  int64_t ms = std::llround(frac * 86400000.0);
  int64_t day = static_cast<int64_t>(whole);
  if (ms >= 86400000) {
    ms -= 86400000;
    day += days < 0 ? -1 : 1;
  }
  // 1899-12-30 is 25569 days before 1970-01-01.
  int64_t y;
  unsigned m, d;
  CivilFromDays(day - 25569, &y, &m, &d);
  char buf[64];
  int h = static_cast<int>(ms / 3600000), mi = static_cast<int>(ms / 60000 % 60), s = static_cast<int>(ms / 1000 % 60);
  int milli = static_cast<int>(ms % 1000);
  if (milli)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d.%03d", static_cast<long long>(y), m, d, h, mi, s,
                  milli);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m, d, h, mi, s);
  return buf;
}

std::string FormatCurrency(int64_t scaled) {
  bool neg = scaled < 0;
  // Negating as unsigned keeps INT64_MIN defined. The sign is printed separately because -5 has a
  // whole part of 0 and must still give "-0.0005".
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu.%04llu", neg ? "-" : "", static_cast<unsigned long long>(mag / 10000),
                static_cast<unsigned long long>(mag % 10000));
  return buf;
}

std::string FormatNumeric(ByteSpan b, uint8_t scale) {
  if (b.size() < 17) return "?";
  // Four 32-bit words, most significant first, each little-endian.
  uint32_t w[4];
  for (int i = 0; i < 4; ++i) w[i] = LoadU32(b.data() + 1 + 4 * i);
  std::string digits;
  // Long division of the 128-bit number by 10; each pass yields the next digit from the right. The
  // test comes at the end, so zero still gives "0".
  for (;;) {
    bool zero = true;
    uint64_t rem = 0;
    for (int i = 0; i < 4; ++i) {
      uint64_t cur = (rem << 32) | w[i];
      w[i] = static_cast<uint32_t>(cur / 10);
      rem = cur % 10;
      if (w[i]) zero = false;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + rem));
    if (zero) break;
  }
  if (scale > 0) {
    // Pads so that a digit stands before the point: "5" with scale 3 becomes "0005", then "0.005".
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, ".");
  }
  // A zero with the sign bit set prints without a minus.
  bool nonzero = digits.find_first_of("123456789") != std::string::npos;
  if ((b[0] & 0x80) && nonzero) digits.insert(0, "-");
  return digits;
}

std::string FormatGuid(ByteSpan b) {
  if (b.size() < 16) return "?";
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", LoadU32(b.data()),
                LoadU16(b.data() + 4), LoadU16(b.data() + 6), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

namespace {
template <typename T>
std::string ShortestText(T v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // T selects the float or double overload; widening 0.1f first would print 0.10000000149011612.
  // No terminator is written, so r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string FormatDouble(double v) { return ShortestText(v); }
std::string FormatFloat(float v) { return ShortestText(v); }

}  // namespace jet
