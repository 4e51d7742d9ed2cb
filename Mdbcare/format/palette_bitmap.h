// Palette bitmaps: Windows BMP files as the designer's palette shows them,
// and the one drawn for TkepUtility.
//
// EncodeBmp writes a bottom-up BMP with a BITMAPINFOHEADER (40 bytes) and a
// colour table; DecodeBmp reads the header fields and the pixels of any
// uncompressed 1, 4, 8 or 24 bits-per-pixel BMP (what a module may carry),
// throwing FormatError for anything else or for damaged headers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Mdbcare/format/byte_io.h"

namespace mdbcare::package {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct BmpImage {
  // Header fields as stored.
  std::uint32_t file_size = 0;
  std::uint32_t pixel_offset = 0;
  std::uint32_t header_size = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;  // as stored: positive means bottom-up
  std::uint16_t planes = 0;
  std::uint16_t bits_per_pixel = 0;
  std::uint32_t compression = 0;
  std::uint32_t colors_used = 0;  // as stored (0 means 2^bits for paletted)
  std::vector<Rgb> palette;       // the colour table actually present
  // Decoded pixels, top row first, width * |height| of them.
  std::vector<Rgb> pixels;

  int rows() const { return height < 0 ? -height : height; }
  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// indices: width*height palette indices, top row first, each < palette size.
Bytes EncodeBmp4(int width, int height, std::span<const Rgb> palette16, std::span<const std::uint8_t> indices);
BmpImage DecodeBmp(std::span<const std::uint8_t> data);

// The sixteen colours of the platform's standard 4-bit palette.
const std::array<Rgb, 16>& StandardPalette16();

// The palette image of TkepUtility, 32 x 32 in the standard palette: a
// database (a stack of disks) with a wrench across it, the sign of
// maintenance. Returned as palette indices, top row first.
std::vector<std::uint8_t> DrawDatabaseMaintenance();
inline constexpr int kPaletteBitmapSize = 32;

}  // namespace mdbcare::package
