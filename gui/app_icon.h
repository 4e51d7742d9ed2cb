// The picture of mdbcare-gui: the package module's palette bitmap
// (TKEPUTILITY, Mdbcare/format/palette_bitmap.h), enlarged without smoothing so
// that its pixels stay sharp.
#pragma once

#include <QIcon>
#include <QImage>

namespace mdbcare::gui {

// The 32 x 32 bitmap itself, its background colour (the lower left
// pixel's, as on the palette) transparent.
QImage PaletteImage();
// The bitmap at `size` x `size` pixels (a multiple of 32 stays exact).
QImage IconImage(int size);
// Every size a desktop asks for.
QIcon AppIcon();

}  // namespace mdbcare::gui
