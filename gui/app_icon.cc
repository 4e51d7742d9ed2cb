#include "gui/app_icon.h"

#include "Mdbcare/palette_bitmap.h"

namespace mdbcare::gui {

QImage PaletteImage() {
  using namespace mdbcare::package;
  const std::vector<std::uint8_t> pixels = DrawDatabaseMaintenance();
  const Bytes bmp = EncodeBmp4(kPaletteBitmapSize, kPaletteBitmapSize, StandardPalette16(), pixels);
  QImage image = QImage::fromData(bmp.data(), static_cast<int>(bmp.size()), "BMP").convertToFormat(QImage::Format_ARGB32);
  // As on the palette, the colour of the lower left pixel is the background
  // and shows through.
  const QRgb background = image.pixel(0, image.height() - 1);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) == background) image.setPixel(x, y, qRgba(0, 0, 0, 0));
  return image;
}

QImage IconImage(int size) { return PaletteImage().scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation); }

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(IconImage(size)));
  return icon;
}

}  // namespace mdbcare::gui
