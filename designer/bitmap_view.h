// Showing and exporting palette bitmaps.
//
// RenderForTerminal draws a bitmap with two pixel rows per text line: the
// upper half block character in the top pixel's colour on the bottom
// pixel's colour (24-bit colour escapes). RenderAsText draws it without
// colour, one character per pixel by brightness, for a terminal or a log
// that shows no colour. EncodePng writes the pixels as an 8-bit RGB PNG
// (uncompressed deflate blocks, so no compression library is needed).
#pragma once

#include <string>

#include "Mdbcare/format/byte_io.h"
#include "Mdbcare/format/palette_bitmap.h"

namespace mdbcare::designer {

std::string RenderForTerminal(const package::BmpImage& img);
std::string RenderAsText(const package::BmpImage& img);
package::Bytes EncodePng(const package::BmpImage& img);

std::uint32_t Crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0);

}  // namespace mdbcare::designer
