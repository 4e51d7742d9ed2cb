/*
 * Checks the CRC, the PNG encoder and both renderers, mostly on one 32 by 32 drawing. The PNG is
 * tested twice: by walking its chunks and comparing the stored pixels with the bitmap, then by
 * having Python's zlib decompress it. The chunk walk relies on Crc32, which has its own test
 * against a published value.
 */
#include "designer/bitmap_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace mdbcare::designer {
namespace {

using package::BmpImage;
using package::Bytes;

// The drawing is encoded as a BMP and decoded again, so the tests get a BmpImage that came through
// the decoder.
BmpImage Drawn() {
  return package::DecodeBmp(
      package::EncodeBmp4(32, 32, package::StandardPalette16(), package::DrawDatabaseMaintenance()));
}

// The first byte is cast before shifting because a promoted int could overflow at 24 bits. The
// caller must make sure that four bytes exist at the offset.
std::uint32_t Be32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

TEST(Crc32, KnownValue) {
  const char* s = "123456789";
  EXPECT_EQ(Crc32(reinterpret_cast<const std::uint8_t*>(s), 9), 0xcbf43926u);
}

TEST(EncodePng, ChunksAreWellFormedAndTheStoredPixelsAreTheBitmaps) {
  const BmpImage img = Drawn();
  const Bytes png = EncodePng(img);
  const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_EQ(std::memcmp(png.data(), sig, 8), 0);
  std::size_t at = 8;
  std::vector<std::string> types;
  Bytes idat;
  while (at < png.size()) {
    const std::uint32_t len = Be32(png, at);
    const std::string type(png.begin() + at + 4, png.begin() + at + 8);
    types.push_back(type);
    // The stored CRC follows 4 length bytes, 4 type bytes and the data; it is computed from the
    // type onwards, hence len + 4.
    EXPECT_EQ(Be32(png, at + 8 + len), Crc32(png.data() + at + 4, len + 4)) << type;
    if (type == "IHDR") {
      EXPECT_EQ(Be32(png, at + 8), 32u);
      EXPECT_EQ(Be32(png, at + 12), 32u);
      EXPECT_EQ(png[at + 16], 8);  // bit depth
      EXPECT_EQ(png[at + 17], 2);  // RGB
    }
    if (type == "IDAT") idat.insert(idat.end(), png.begin() + at + 8, png.begin() + at + 8 + len);
    at += 12 + len;
  }
  // Landing exactly on the end shows that the lengths add up and nothing trails the last chunk.
  EXPECT_EQ(at, png.size());
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // One stored deflate block after the two-byte zlib header.
  ASSERT_GT(idat.size(), 7u);
  // 0x78 0x01 read as one number is 30721, which is 31 * 991.
  EXPECT_EQ((idat[0] * 256 + idat[1]) % 31, 0);  // zlib header check
  EXPECT_EQ(idat[2], 1);                         // final, stored
  const std::size_t n = idat[3] | idat[4] << 8;
  // 32 rows of 97 bytes make 3104, below the 65535 limit of a block, so no second block header
  // interrupts the pixels.
  ASSERT_EQ(n, 32u * (1 + 32 * 3));
  EXPECT_EQ(static_cast<std::uint16_t>(~n), (idat[5] | idat[6] << 8));
  for (int y = 0; y < 32; ++y) {
    // The 7 skips the zlib header (2), the block flag (1), the length (2) and its complement (2).
    const std::uint8_t* row = idat.data() + 7 + y * (1 + 96);
    ASSERT_EQ(row[0], 0);
    for (int x = 0; x < 32; ++x) {
      const package::Rgb c = img.at(x, y);
      ASSERT_EQ(row[1 + 3 * x], c.r);
      ASSERT_EQ(row[2 + 3 * x], c.g);
      ASSERT_EQ(row[3 + 3 * x], c.b);
    }
  }
}

TEST(EncodePng, AnIndependentDecoderAcceptsIt) {
  if (std::system("python3 -c 'import zlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  // The process id keeps test runs going on at the same time from sharing a file.
  const auto file = std::filesystem::path(::testing::TempDir()) / ("palette_" + std::to_string(getpid()) + ".png");
  const Bytes png = EncodePng(Drawn());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  // Decompress IDAT with zlib and check the size of the raw scanlines.
  const std::string cmd =
      "python3 -c \"import struct,sys,zlib\n"
      "d=open(sys.argv[1],'rb').read(); p=8; z=b''\n"
      "while p<len(d):\n"
      "  n,=struct.unpack('>I',d[p:p+4]); t=d[p+4:p+8]\n"
      "  if t==b'IDAT': z+=d[p+8:p+8+n]\n"
      "  p+=12+n\n"
      "sys.exit(0 if len(zlib.decompress(z))==32*97 else 1)\" " +
      file.string();
  // zlib.decompress also checks the Adler-32 trailer and raises on a mismatch, which makes the
  // exit status nonzero.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(Render, TerminalUsesHalfBlocksTwoRowsPerLineAndTextOneCharPerPixel) {
  const BmpImage img = Drawn();
  const std::string ansi = RenderForTerminal(img);
  EXPECT_EQ(std::count(ansi.begin(), ansi.end(), '\n'), 16);
  std::size_t blocks = 0;
  for (std::size_t p = ansi.find("\u2580"); p != std::string::npos; p = ansi.find("\u2580", p + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 32u * 16u);
  // The top-left pixel is the silver background: 192,192,192.
  EXPECT_EQ(ansi.rfind("\x1b[38;2;192;192;192m\x1b[48;2;192;192;192m", 0), 0u);
  const std::string text = RenderAsText(img);
  // Each of the 32 rows has 32 characters and a newline.
  EXPECT_EQ(text.size(), 32u * 33u);
  // The second index is 538, which is row 16, column 10.
  EXPECT_NE(text[0], text[32 * 33 / 2 + 10]);  // not a uniform picture
}

}  // namespace
}  // namespace mdbcare::designer
