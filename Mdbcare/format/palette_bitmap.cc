/*
 * Draws a small palette picture as indices into sixteen colours, writes such indices as a 4-bit
 * BMP, and reads uncompressed BMPs back into RGB pixels. In memory the top row comes first; the
 * encoder stores rows bottom-up and the decoder undoes whichever order the sign of the height
 * announces. Shapes on the canvas overwrite one another, so the drawing depends on the order of
 * its calls. The encoder throws std::invalid_argument for bad arguments, the decoder FormatError
 * for bad data.
 */
#include "Mdbcare/format/palette_bitmap.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace mdbcare::package {
namespace {

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;
// Palette bitmaps are small; this bounds what a damaged header can make the
// decoder allocate.
constexpr std::int64_t kMaxPixels = 1 << 20;

// BMP rows are padded to whole four-byte units: 3 pixels of 4 bits are 12 bits, (12 + 31) / 32 = 1
// unit, so 4 bytes. The 64-bit width keeps the product from overflowing.
std::size_t RowBytes(std::int64_t width, int bits) { return static_cast<std::size_t>(((width * bits + 31) / 32) * 4); }

// Indices into StandardPalette16.
enum : std::uint8_t {
  kBlack = 0,
  kMaroon = 1,
  kGreen = 2,
  kOlive = 3,
  kNavy = 4,
  kPurple = 5,
  kTeal = 6,
  kSilver = 7,
  kGray = 8,
  kRed = 9,
  kLime = 10,
  kYellow = 11,
  kBlue = 12,
  kFuchsia = 13,
  kAqua = 14,
  kWhite = 15,
};

class Canvas {
 public:
  explicit Canvas(std::uint8_t background) : px_(kPaletteBitmapSize * kPaletteBitmapSize, background) {}
  // Drops points off the canvas, so Rect accepts corners outside it; Ellipse and Bar visit canvas
  // pixels alone.
  void Set(int x, int y, std::uint8_t c) {
    if (x >= 0 && y >= 0 && x < kPaletteBitmapSize && y < kPaletteBitmapSize) {
      px_[y * kPaletteBitmapSize + x] = c;
    }
  }
  std::uint8_t Get(int x, int y) const { return px_[y * kPaletteBitmapSize + x]; }
  // Filled ellipse centred on (cx, cy) with half-axes rx, ry.
  void Ellipse(double cx, double cy, double rx, double ry, std::uint8_t c) {
    for (int y = 0; y < kPaletteBitmapSize; ++y) {
      for (int x = 0; x < kPaletteBitmapSize; ++x) {
        // Measured at the pixel's centre, hence + 0.5: with cx 11 and rx 8, columns 3 to 18 lie
        // within 7.5 of the centre and column 2, at 8.5, stays out.
        const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
        if (dx * dx + dy * dy <= 1.0) Set(x, y, c);
      }
    }
  }
  void Rect(int x0, int y0, int x1, int y1, std::uint8_t c) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) Set(x, y, c);
  }
  // Every pixel within half_width of the segment (x0,y0)-(x1,y1).
  void Bar(double x0, double y0, double x1, double y1, double half_width, std::uint8_t c) {
    const double lx = x1 - x0, ly = y1 - y0, len2 = lx * lx + ly * ly;
    for (int y = 0; y < kPaletteBitmapSize; ++y) {
      for (int x = 0; x < kPaletteBitmapSize; ++x) {
        const double px = x + 0.5 - x0, py = y + 0.5 - y0;
        // t is the nearest point's place along the segment, from 0 to 1; clamping it gives the bar
        // round ends. The two ends must differ, since len2 is the divisor.
        const double t = std::clamp((px * lx + py * ly) / len2, 0.0, 1.0);
        const double dx = px - t * lx, dy = py - t * ly;
        if (dx * dx + dy * dy <= half_width * half_width) Set(x, y, c);
      }
    }
  }
  std::vector<std::uint8_t> Take() { return std::move(px_); }

 private:
  std::vector<std::uint8_t> px_;
};

}  // namespace

// The order has to match the index constants above, or a drawing comes out in the wrong colours.
const std::array<Rgb, 16>& StandardPalette16() {
  static const std::array<Rgb, 16> p = {{
      {0, 0, 0},
      {128, 0, 0},
      {0, 128, 0},
      {128, 128, 0},
      {0, 0, 128},
      {128, 0, 128},
      {0, 128, 128},
      {192, 192, 192},
      {128, 128, 128},
      {255, 0, 0},
      {0, 255, 0},
      {255, 255, 0},
      {0, 0, 255},
      {255, 0, 255},
      {0, 255, 255},
      {255, 255, 255},
  }};
  return p;
}

std::vector<std::uint8_t> DrawDatabaseMaintenance() {
  Canvas c(kSilver);
  // The database: three stacked disks seen from a little above, drawn
  // bottom up so that each disk's top hides the one below.
  // Disk bodies span columns 3 to 18 with their outline in columns 2 and 19.
  const double cx = 11.0, rx = 8.0, ry = 2.8;
  const double disk_top[3] = {19.0, 12.5, 6.0};
  for (double top : disk_top) {
    // Truncated to whole rows: a top of 12.5 gives rows 12 to 17. Body and top are painted in
    // black first and then slightly smaller in colour, which leaves the outline.
    const int y0 = static_cast<int>(top), y1 = static_cast<int>(top + 5.0);
    c.Ellipse(cx, y1, rx + 1.0, ry + 0.8, kBlack);  // outline
    c.Rect(2, y0, 19, y1, kBlack);
    c.Ellipse(cx, y1, rx, ry, kTeal);
    c.Rect(3, y0, 18, y1, kTeal);
    c.Ellipse(cx, top, rx + 1.0, ry + 0.8, kBlack);
    c.Ellipse(cx, top, rx, ry, kAqua);
    c.Ellipse(cx - 2.5, top - 0.5, 3.0, 0.9, kWhite);  // highlight
  }
  // The wrench: a handle from the lower right up to a ring head with its
  // jaw open towards the upper right, laid over the disks.
  c.Bar(29.5, 29.5, 22.0, 13.0, 2.4, kBlack);
  c.Bar(29.5, 29.5, 22.0, 13.0, 1.4, kGray);
  c.Ellipse(22.0, 10.0, 5.0, 5.0, kBlack);
  c.Ellipse(22.0, 10.0, 4.0, 4.0, kYellow);
  // Silver is the canvas background, so this stroke cuts the ring open; the olive centre follows
  // because the stroke overlaps it.
  c.Bar(23.0, 9.0, 27.5, 3.0, 1.8, kSilver);  // the jaw's opening
  c.Ellipse(22.0, 10.0, 1.3, 1.3, kOlive);
  return c.Take();
}

Bytes EncodeBmp4(int width, int height, std::span<const Rgb> palette16, std::span<const std::uint8_t> indices) {
  if (width <= 0 || height <= 0 || palette16.size() != 16 ||
      indices.size() != static_cast<std::size_t>(width) * height) {
    throw std::invalid_argument("EncodeBmp4: inconsistent size, palette or pixels");
  }
  const std::size_t row = RowBytes(width, 4);
  const std::uint32_t pixel_offset = kFileHeaderSize + kInfoHeaderSize + 16 * 4;
  const std::uint32_t image_size = static_cast<std::uint32_t>(row * height);
  ByteWriter w;
  w.Append("BM");
  w.U32(pixel_offset + image_size);
  w.U32(0);  // reserved
  w.U32(pixel_offset);
  w.U32(kInfoHeaderSize);
  w.I32(width);
  w.I32(height);  // positive: bottom-up
  w.U16(1);       // planes
  w.U16(4);       // bits per pixel
  w.U32(0);       // no compression
  w.U32(image_size);
  w.I32(2835);  // 72 dpi
  w.I32(2835);
  w.U32(16);  // colours used
  w.U32(16);  // colours important
  for (const Rgb& c : palette16) {
    w.U8(c.b);
    w.U8(c.g);
    w.U8(c.r);
    w.U8(0);
  }
  for (int y = height - 1; y >= 0; --y) {
    const std::size_t start = w.size();
    for (int x = 0; x < width; x += 2) {
      const std::uint8_t hi = indices[y * width + x];
      // With an odd width the last byte has no right-hand pixel and its low half is 0: a row 4, 5,
      // 6 becomes 0x45 0x60 and two bytes of padding.
      const std::uint8_t lo = x + 1 < width ? indices[y * width + x + 1] : 0;
      if (hi > 15 || lo > 15) throw std::invalid_argument("EncodeBmp4: index out of range");
      w.U8(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    while (w.size() - start < row) w.U8(0);
  }
  return w.Take();
}

BmpImage DecodeBmp(std::span<const std::uint8_t> data) {
  ByteReader r(data, "bitmap");
  BmpImage img;
  if (r.U8() != 'B' || r.U8() != 'M') throw FormatError("bitmap: not a BMP file (no 'BM')");
  img.file_size = r.U32();
  r.U32();
  img.pixel_offset = r.U32();
  img.header_size = r.U32();
  // Longer headers are accepted; their extra bytes are skipped by the Seek to the colour table.
  if (img.header_size < kInfoHeaderSize) {
    throw FormatError("bitmap: unsupported header of " + std::to_string(img.header_size) + " bytes");
  }
  img.width = r.I32();
  img.height = r.I32();
  img.planes = r.U16();
  img.bits_per_pixel = r.U16();
  img.compression = r.U32();
  r.U32();  // image size
  r.U32();  // resolution
  r.U32();
  img.colors_used = r.U32();
  r.U32();
  const int bits = img.bits_per_pixel;
  if (img.compression != 0) throw FormatError("bitmap: compressed bitmaps are not supported");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24) {
    throw FormatError("bitmap: unsupported " + std::to_string(bits) + " bits per pixel");
  }
  // INT32_MIN has to be ruled out before rows() is called, because its negation does not fit in 32
  // bits. The pixel count is taken in 64 bits, as the product may not fit either.
  if (img.width <= 0 || img.height == 0 || img.height == INT32_MIN ||
      static_cast<std::int64_t>(img.width) * img.rows() > kMaxPixels) {
    throw FormatError("bitmap: implausible size " + std::to_string(img.width) + " x " + std::to_string(img.height));
  }
  if (bits <= 8) {
    const std::uint32_t max = 1u << bits;
    const std::uint32_t n = img.colors_used == 0 ? max : img.colors_used;
    if (n > max) throw FormatError("bitmap: colour table larger than the pixel depth allows");
    r.Seek(std::size_t{kFileHeaderSize} + img.header_size);
    for (std::uint32_t i = 0; i < n; ++i) {
      Rgb c;
      c.b = r.U8();
      c.g = r.U8();
      c.r = r.U8();
      r.U8();
      img.palette.push_back(c);
    }
  }
  const std::size_t row = RowBytes(img.width, bits);
  const int rows = img.rows();
  img.pixels.resize(static_cast<std::size_t>(img.width) * rows);
  for (int stored = 0; stored < rows; ++stored) {
    // Stored row 0 is the bottom row when the height is positive, so with two rows it lands at y =
    // 1.
    const int y = img.height > 0 ? rows - 1 - stored : stored;
    r.Seek(std::size_t{img.pixel_offset} + stored * row);
    auto line = r.Take(row);
    for (int x = 0; x < img.width; ++x) {
      Rgb c;
      if (bits == 24) {
        c = Rgb{line[x * 3 + 2], line[x * 3 + 1], line[x * 3]};
      } else {
        const std::size_t bit = static_cast<std::size_t>(x) * bits;
        // The leftmost pixel is in the highest bits. For 4 bits and x = 1, bit is 4 and the shift
        // 8 - 4 - 4 = 0, the low half; for 1 bit and x = 10, byte 1 is shifted by 5.
        const unsigned v = (line[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (v >= img.palette.size()) {
          throw FormatError("bitmap: pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") uses colour " +
                            std::to_string(v) + " beyond the colour table");
        }
        c = img.palette[v];
      }
      img.pixels[static_cast<std::size_t>(y) * img.width + x] = c;
    }
  }
  return img;
}

}  // namespace mdbcare::package
