/*
 * Decodes BMP bytes, then clears each pixel that equals the corner colour in a single pass over
 * the image.
 */
#include "platform/qt/palette_image.h"

namespace platform::qt {

QImage PaletteImage(const std::uint8_t* data, std::size_t size) {
  QImage image = QImage::fromData(data, static_cast<int>(size), "BMP");
  if (image.isNull()) return image;
  image = image.convertToFormat(QImage::Format_ARGB32);
  // Read before the loop, which clears this corner pixel too.
  const QRgb background = image.pixel(0, image.height() - 1);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) == background) image.setPixel(x, y, qRgba(0, 0, 0, 0));
  return image;
}

}  // namespace platform::qt
