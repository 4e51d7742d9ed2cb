/*
 * Draws one palette bitmap, encodes it as a BMP in memory, decodes that into a QImage, and scales
 * the result by nearest pixel, so an icon below 32 pixels drops some of the source pixels.
 */
#include "gui/app_icon.h"

#include "Mdbcare/format/palette_bitmap.h"
#include "platform/qt/palette_image.h"

namespace mdbcare::gui {

QImage PaletteImage() {
  using namespace mdbcare::package;
  const std::vector<std::uint8_t> pixels = DrawDatabaseMaintenance();
  const Bytes bmp = EncodeBmp4(kPaletteBitmapSize, kPaletteBitmapSize, StandardPalette16(), pixels);
  return platform::qt::PaletteImage(bmp.data(), bmp.size());
}

QImage IconImage(int size) { return PaletteImage().scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation); }

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(IconImage(size)));
  return icon;
}

}  // namespace mdbcare::gui
