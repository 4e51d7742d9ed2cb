/*
 * Converts stored text to UTF-8 and back. The decoders all end in AppendUtf8: code-page bytes
 * reach it through a 128-entry table, while Jet 4 values are first expanded to UTF-16 units and
 * then go through Utf16ToUtf8, which joins surrogate pairs. The other direction walks UTF-8 with
 * ForEachCodePoint and emits code-page bytes or UTF-16 units. No state is kept between calls, and
 * malformed text is not reported as an error to the caller.
 */
#include "jet/format/text.h"

#include "jet/format/code_pages.h"

namespace jet {
namespace {

// The table for a code page; 1252 for 0 and for code pages without one
// (multi-byte ones included).
const char16_t* HighHalf(uint16_t code_page) {
  // The table is indexed by byte minus 0x80, and both callers treat a zero entry as an undefined
  // byte.
  const char16_t* t = CodePageHighHalf(code_page);
  return t ? t : CodePageHighHalf(1252);
}

// U+00E9, for example, takes the two-byte branch: 0xC0 | 3 gives C3, then 0x80 | 0x29 gives A9.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes UTF-8 into code points; invalid sequences give U+FFFD.
template <typename F>
void ForEachCodePoint(const std::string& s, F f) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      f(0xFFFDu);
      ++i;
      continue;
    }
    // A sequence cut off by the end of the string uses up only its first byte, so the bytes E2 82
    // at the end give two U+FFFD, one for each byte.
    if (i + n > s.size()) {
      f(0xFFFDu);
      ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      uint8_t d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    // Only the lead byte is skipped, so a valid character that interrupts a sequence survives: E2
    // 41 42 gives U+FFFD, then "AB".
    if (!ok) {
      f(0xFFFDu);
      ++i;
      continue;
    }
    f(cp);
    i += n;
  }
}

}  // namespace

std::string DecodeCodePage(ByteSpan bytes, uint16_t code_page) {
  const char16_t* high = HighHalf(code_page);
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t c : bytes) {
    uint32_t cp = c;
    if (c >= 0x80) cp = high[c - 0x80] ? high[c - 0x80] : 0xFFFD;
    AppendUtf8(&out, cp);
  }
  return out;
}

std::string EncodeCodePage(const std::string& utf8, uint16_t code_page) {
  const char16_t* high = HighHalf(code_page);
  std::string out;
  ForEachCodePoint(utf8, [&](uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      return;
    }
    // The table maps bytes to characters, so encoding searches it; if two bytes share a character,
    // the lower one wins.
    for (int i = 0; i < 128; ++i) {
      if (high[i] && high[i] == cp) {
        out.push_back(static_cast<char>(0x80 + i));
        return;
      }
    }
    out.push_back('?');
  });
  return out;
}

std::string Utf16ToUtf8(const std::u16string& u) {
  std::string out;
  out.reserve(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    uint32_t c = u[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra increment skips the
      // low half, which would otherwise be read again as an unpaired surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    AppendUtf8(&out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  ForEachCodePoint(s, [&](uint32_t cp) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  });
  return out;
}

std::u16string Jet4TextUnits(ByteSpan b) {
  std::u16string u;
  AppendJet4TextUnits(b, &u);
  return u;
}

void AppendJet4TextUnits(ByteSpan b, std::u16string* out) {
  // Sized once for the most units the bytes can hold and written through a
  // pointer, then cut to what was written: a push_back per unit costs a
  // capacity check each, on the hottest text path of a check.
  std::u16string& u = *out;
  const size_t base = u.size();
  const uint8_t* p = b.data();
  const size_t n = b.size();
  if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
    // Each unit uses at least one byte after the marker, so n - 2 units are enough. The write
    // pointer is taken after the resize, which may move the buffer.
    u.resize(base + (n - 2));
    char16_t* w = u.data() + base;
    bool compressed = true;
    size_t i = 2;
    while (i < n) {
      // The zero byte is tested in both modes and is never output. FF FE 41 00 42 04 00 43 gives
      // 'A', switches to two-byte units for U+0442, switches back and gives 'C'.
      if (p[i] == 0) {
        compressed = !compressed;
        ++i;
        continue;
      }
      if (compressed) {
        // A run of one-byte units, up to the next switch.
        for (; i < n && p[i] != 0; ++i) *w++ = p[i];
      } else {
        // A single byte left over in two-byte mode is dropped, not read past the end.
        if (i + 1 >= n) break;
        *w++ = static_cast<char16_t>(LoadU16(p + i));
        i += 2;
      }
    }
    u.resize(static_cast<size_t>(w - u.data()));
    return;
  }
  const size_t units = n / 2;
  u.resize(base + units);
  char16_t* w = u.data() + base;
  for (size_t k = 0; k < units; ++k) w[k] = static_cast<char16_t>(LoadU16(p + 2 * k));
}

std::string DecodeUcs2(ByteSpan b) {
  std::u16string u;
  u.reserve(b.size() / 2);
  // FF FE gets no special treatment here, unlike in DecodeJet4Text.
  for (size_t i = 0; i + 1 < b.size(); i += 2) u.push_back(static_cast<char16_t>(LoadU16(b.data() + i)));
  return Utf16ToUtf8(u);
}

std::string DecodeJet4Text(ByteSpan b) { return Utf16ToUtf8(Jet4TextUnits(b)); }

}  // namespace jet
