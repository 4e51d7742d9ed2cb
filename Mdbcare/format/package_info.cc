/*
 * Converts a package's self-description between C++ values and the bytes of three resources.
 * Encoders fill a ByteWriter and hand over its buffer; the matching decoders read the same fields
 * in the same order, so a layout change has to be made on both sides. Decoding is strict: a bad
 * count, an empty name, a missing terminator or leftover bytes end in FormatError rather than a
 * partial result. Text that the encoders refuse raises std::invalid_argument instead.
 */
#include "Mdbcare/format/package_info.h"

#include <stdexcept>

namespace mdbcare::package {
namespace {

// Bounds what a damaged count can make the decoder do.
constexpr std::uint32_t kMaxNames = 4096;

void PutNames(ByteWriter& w, const std::vector<std::string>& names) {
  w.U32(static_cast<std::uint32_t>(names.size()));
  for (const std::string& n : names) w.CString(n);
}

std::uint32_t Count(ByteReader& r, const char* what) {
  const std::uint32_t n = r.U32();
  // A name takes at least its terminating zero, so a count above the number of bytes left cannot
  // be true. Checking here stops the caller's loop before it starts.
  if (n > kMaxNames || n > r.remaining()) {
    throw FormatError(std::string("PACKAGEINFO: implausible number of ") + what + " (" + std::to_string(n) + ")");
  }
  return n;
}

void CheckName(const std::string& name, const char* what) {
  if (name.empty()) throw FormatError(std::string("PACKAGEINFO: empty ") + what + " name");
}

// UTF-8 to code points and back; the description is short, and a damaged
// sequence is an error rather than something to guess at.
std::u32string FromUtf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xc3 >> 5 is 6, so two bytes; 0xf0 >> 3 is
    // 30, so four. A stray continuation byte or 0xff matches nothing and yields 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) throw std::invalid_argument("description is not UTF-8");
    // The mask strips the length marker, leaving 0x1f, 0x0f or 0x07 for two, three or four bytes.
    // For c3 a4 that gives 3, then 3 << 6 | 0x24 = 0xe4.
    char32_t cp = len == 1 ? c : (c & (0x7f >> len));
    for (int k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) throw std::invalid_argument("description is not UTF-8");
      cp = (cp << 6) | (cc & 0x3f);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Expects a code point up to 0x10ffff that is no surrogate; DecodeDescription has already joined
// or refused those, so nothing is checked here.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

Bytes EncodePackageInfo(const PackageInfo& info) {
  ByteWriter w;
  w.U32(info.flags);
  w.U8(static_cast<std::uint8_t>(info.kind));
  // Three zero bytes fill the kind up to four, which puts the package count at offset 8; the
  // decoder skips them without looking.
  w.U8(0);
  w.U8(0);
  w.U8(0);
  PutNames(w, info.requires_packages);
  w.U32(static_cast<std::uint32_t>(info.units.size()));
  for (const PackageUnit& u : info.units) {
    w.U8(u.flags);
    w.CString(u.name);
  }
  return w.Take();
}

PackageInfo DecodePackageInfo(std::span<const std::uint8_t> data) {
  ByteReader r(data, "PACKAGEINFO");
  PackageInfo info;
  info.flags = r.U32();
  const std::uint8_t kind = r.U8();
  if (kind > static_cast<std::uint8_t>(ModuleKind::kLibrary)) {
    throw FormatError("PACKAGEINFO: unknown module kind " + std::to_string(kind));
  }
  info.kind = static_cast<ModuleKind>(kind);
  r.Take(3);
  for (std::uint32_t n = Count(r, "required packages"); n > 0; --n) {
    info.requires_packages.push_back(r.CString());
    CheckName(info.requires_packages.back(), "required package");
  }
  for (std::uint32_t n = Count(r, "units"); n > 0; --n) {
    PackageUnit u;
    u.flags = r.U8();
    u.name = r.CString();
    CheckName(u.name, "unit");
    info.units.push_back(std::move(u));
  }
  if (r.remaining() != 0) {
    throw FormatError("PACKAGEINFO: " + std::to_string(r.remaining()) + " bytes after the units");
  }
  return info;
}

Bytes EncodeDescription(std::string_view text) {
  ByteWriter w;
  for (char32_t cp : FromUtf8(text)) {
    if (cp >= 0x10000) {
      // Split into a surrogate pair: 0x1f527 less 0x10000 is 0xf527, whose upper ten bits 0x3d
      // give 0xd83d and lower ten 0x127 give 0xdd27.
      cp -= 0x10000;
      w.U16(static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
      w.U16(static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      w.U16(static_cast<std::uint16_t>(cp));
    }
  }
  w.U16(0);
  return w.Take();
}

std::string DecodeDescription(std::span<const std::uint8_t> data) {
  if (data.size() % 2 != 0) throw FormatError("DESCRIPTION: odd number of bytes");
  ByteReader r(data, "DESCRIPTION");
  std::string out;
  while (r.remaining() > 0) {
    char32_t u = r.U16();
    if (u == 0) {
      if (r.remaining() != 0) throw FormatError("DESCRIPTION: data after the terminating zero");
      return out;
    }
    if (u >= 0xd800 && u < 0xdc00) {
      // A high surrogate at the very end leaves lo at 0, which fails the range test below instead
      // of reading past the data.
      const char32_t lo = r.remaining() >= 2 ? r.U16() : 0;
      if (lo < 0xdc00 || lo >= 0xe000) throw FormatError("DESCRIPTION: broken surrogate pair");
      u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
    } else if (u >= 0xdc00 && u < 0xe000) {
      throw FormatError("DESCRIPTION: broken surrogate pair");
    }
    AppendUtf8(out, u);
  }
  throw FormatError("DESCRIPTION: no terminating zero character");
}

Bytes EncodePackageOptions(const std::vector<std::pair<std::string, std::string>>& settings,
                           std::string_view description) {
  ByteWriter w;
  for (const auto& [key, value] : settings) {
    // DecodePackageOptions splits lines at the newline and keys at the first '=', so a key may
    // hold neither, while a value may contain '='. The key Description is kept for the closing
    // line.
    if (key.empty() || key.find_first_of("=\n") != std::string::npos ||
        value.find_first_of('\n') != std::string::npos || key == "Description") {
      throw std::invalid_argument("bad package option '" + key + "'");
    }
    w.Append(key);
    w.U8('=');
    w.Append(value);
    w.U8('\n');
  }
  w.Append("Description=");
  w.CString(description);
  return w.Take();
}

std::vector<std::pair<std::string, std::string>> DecodePackageOptions(std::span<const std::uint8_t> data) {
  if (data.empty() || data.back() != 0) {
    throw FormatError("PACKAGEOPTIONS: no terminating zero");
  }
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size() - 1);
  if (text.find('\0') != std::string_view::npos) {
    throw FormatError("PACKAGEOPTIONS: zero byte inside the settings");
  }
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      throw FormatError("PACKAGEOPTIONS: line '" + std::string(line) + "' is not Key=Value");
    }
    out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    // The last line may have no newline, so end + 1 would pass the end of text; clamping empties
    // it and ends the loop.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  if (out.empty() || out.back().first != "Description") {
    throw FormatError("PACKAGEOPTIONS: does not end with the description");
  }
  return out;
}

}  // namespace mdbcare::package
