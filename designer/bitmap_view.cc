/*
 * Turns a decoded bitmap into terminal text or into PNG bytes held in memory. The renderers and
 * the encoder read pixels through img.at() and stop at img.rows() and img.width. For a PNG the
 * scanlines are built first, then wrapped in a zlib stream, then framed as chunks, because each
 * length and checksum needs its bytes complete. The CRC table is the one piece of state kept
 * between calls.
 */
#include "designer/bitmap_view.h"

#include <algorithm>
#include <array>
#include <sstream>

namespace mdbcare::designer {
namespace {

using package::Bytes;
using package::Rgb;

void BigEndian32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void Chunk(Bytes& png, const char* type, const Bytes& data) {
  BigEndian32(png, static_cast<std::uint32_t>(data.size()));
  // Taken after the length is written, since a chunk's CRC covers its type and data but not its
  // length.
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  BigEndian32(png, Crc32(png.data() + start, png.size() - start));
}

}  // namespace

// The inversion on entry and exit cancels between calls, so passing one call's result as crc
// continues the sum over the next piece of data.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::string RenderForTerminal(const package::BmpImage& img) {
  std::ostringstream out;
  for (int y = 0; y < img.rows(); y += 2) {
    for (int x = 0; x < img.width; ++x) {
      const Rgb top = img.at(x, y);
      out << "\x1b[38;2;" << int{top.r} << ';' << int{top.g} << ';' << int{top.b} << 'm';
      // With an odd row count the last line sets no background; the reset ending each line keeps
      // the previous one from showing through.
      if (y + 1 < img.rows()) {
        const Rgb bottom = img.at(x, y + 1);
        out << "\x1b[48;2;" << int{bottom.r} << ';' << int{bottom.g} << ';' << int{bottom.b} << 'm';
      }
      out << "\u2580";
    }
    out << "\x1b[0m\n";
  }
  return out.str();
}

std::string RenderAsText(const package::BmpImage& img) {
  static const char kRamp[] = "@%#*+=-:. ";  // dark to light
  std::string out;
  for (int y = 0; y < img.rows(); ++y) {
    for (int x = 0; x < img.width; ++x) {
      const Rgb c = img.at(x, y);
      const int luma = (299 * c.r + 587 * c.g + 114 * c.b) / 1000;  // 0..255
      // Luma 0 gives index 0 '@', 128 gives 4 '+', and 255 gives 9, the final space.
      out += kRamp[luma * 9 / 255];
    }
    out += '\n';
  }
  return out;
}

Bytes EncodePng(const package::BmpImage& img) {
  Bytes raw;  // filter byte 0, then RGB, per row
  for (int y = 0; y < img.rows(); ++y) {
    raw.push_back(0);
    for (int x = 0; x < img.width; ++x) {
      const Rgb c = img.at(x, y);
      raw.insert(raw.end(), {c.r, c.g, c.b});
    }
  }
  Bytes z = {0x78, 0x01};  // zlib header: deflate, 32K window, no dictionary
  // A stored block's length field is 16 bits, hence the 65535 step. An image without rows still
  // enters once to write an empty final block, and the break below ends it.
  for (std::size_t at = 0; at < raw.size() || raw.empty(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z.push_back(at + n >= raw.size() ? 1 : 0);  // final block flag, stored type
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    if (raw.empty()) break;
  }
  // Summed over the uncompressed scanlines, not over z with its block headers.
  std::uint32_t a = 1, b = 0;  // Adler-32
  for (std::uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  BigEndian32(z, (b << 16) | a);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  BigEndian32(ihdr, static_cast<std::uint32_t>(img.width));
  BigEndian32(ihdr, static_cast<std::uint32_t>(img.rows()));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return png;
}

}  // namespace mdbcare::designer
