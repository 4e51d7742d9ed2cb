/*
 * Checks the BMP encoder's bytes against the header layout, the decoder against those bytes, and
 * the decoder's refusals. The drawn 32 x 32 picture serves as the main good file: tests read its
 * fields at fixed offsets, compare its pixels, or damage it and expect FormatError.
 */
#include "Mdbcare/format/palette_bitmap.h"

#include <gtest/gtest.h>

#include <set>

namespace mdbcare::package {
namespace {

Bytes Drawn() { return EncodeBmp4(32, 32, StandardPalette16(), DrawDatabaseMaintenance()); }

// Reads four little-endian bytes. The cast on the top byte keeps its shift in unsigned arithmetic,
// clear of int's sign bit.
std::uint32_t U32At(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(PaletteBitmap, HeaderFieldsAreThoseOfA32x32FourBitBmp) {
  const Bytes bmp = Drawn();
  // 118 bytes of headers and colours plus 32 rows of 16 bytes make 630.
  ASSERT_EQ(bmp.size(), 14u + 40u + 16u * 4u + 32u * 16u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(U32At(bmp, 2), bmp.size());        // file size
  EXPECT_EQ(U32At(bmp, 10), 14u + 40u + 64u);  // pixel offset
  EXPECT_EQ(U32At(bmp, 14), 40u);              // BITMAPINFOHEADER
  EXPECT_EQ(U32At(bmp, 18), 32u);              // width
  EXPECT_EQ(U32At(bmp, 22), 32u);              // height, bottom-up
  EXPECT_EQ(bmp[26] | bmp[27] << 8, 1);        // planes
  EXPECT_EQ(bmp[28] | bmp[29] << 8, 4);        // bits per pixel
  EXPECT_EQ(U32At(bmp, 30), 0u);               // uncompressed
  EXPECT_EQ(U32At(bmp, 34), 32u * 16u);        // image size
  EXPECT_EQ(U32At(bmp, 46), 16u);              // colours used

  const BmpImage img = DecodeBmp(bmp);
  EXPECT_EQ(img.width, 32);
  EXPECT_EQ(img.height, 32);
  EXPECT_EQ(img.bits_per_pixel, 4);
  ASSERT_EQ(img.palette.size(), 16u);
  EXPECT_EQ(img.palette[9], (Rgb{255, 0, 0}));
  EXPECT_EQ(img.palette[15], (Rgb{255, 255, 255}));
}

TEST(PaletteBitmap, PixelsRoundTripTopRowFirst) {
  const std::vector<std::uint8_t> idx = DrawDatabaseMaintenance();
  const BmpImage img = DecodeBmp(Drawn());
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      ASSERT_EQ(img.at(x, y), StandardPalette16()[idx[y * 32 + x]]) << x << "," << y;
    }
  }
  // A picture, not a blank: several colours, background in the corners.
  const std::set<std::uint8_t> colours(idx.begin(), idx.end());
  EXPECT_GE(colours.size(), 6u);
  EXPECT_EQ(idx[0], idx[31]);
}

TEST(PaletteBitmap, OddWidthsPadRowsAndTopDownBitmapsDecode) {
  const std::uint8_t idx[] = {1, 2, 3, 4, 5, 6};  // 3 x 2
  Bytes bmp = EncodeBmp4(3, 2, StandardPalette16(), idx);
  EXPECT_EQ(bmp.size(), 118u + 2u * 4u);
  BmpImage img = DecodeBmp(bmp);
  EXPECT_EQ(img.at(2, 0), StandardPalette16()[3]);
  EXPECT_EQ(img.at(0, 1), StandardPalette16()[4]);
  // The same rows stored top-down (negative height).
  bmp[22] = 0xfe;
  // The height at offsets 22 to 25 is now 0xfffffffe, that is -2, so the first stored row, 4 5 6,
  // becomes the top one.
  bmp[23] = bmp[24] = bmp[25] = 0xff;
  img = DecodeBmp(bmp);
  EXPECT_EQ(img.rows(), 2);
  EXPECT_EQ(img.at(0, 0), StandardPalette16()[4]);
}

TEST(PaletteBitmap, DamagedBitmapsAreRefused) {
  const Bytes good = Drawn();
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  // One byte is changed per case: 0x80 at offset 21 makes the width negative, and 9 at offset 11
  // moves the pixels to 118 + 9 * 256 = 2422, past the 630 bytes.
  const Case cases[] = {
      {"signature", 0, 'X'},  {"header size", 14, 12}, {"width", 21, 0x80},     {"bits", 28, 5},
      {"compression", 30, 2}, {"colours", 46, 17},     {"pixel offset", 11, 9}, {"height zero", 22, 0},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    b[c.offset] = c.value;
    EXPECT_THROW(DecodeBmp(b), FormatError) << c.what;
  }
  // Cut to nothing, inside the file header, twice inside the colour table, and one byte short of
  // the last row.
  for (std::size_t n : {0u, 10u, 60u, 117u, 629u}) {
    EXPECT_THROW(DecodeBmp(Bytes(good.begin(), good.begin() + n)), FormatError) << n;
  }
  // A pixel naming a colour beyond a short colour table.
  Bytes shortpal = good;
  // Two colours are left while the background uses index 7.
  shortpal[46] = 2;
  EXPECT_THROW(DecodeBmp(shortpal), FormatError);
}

}  // namespace
}  // namespace mdbcare::package
