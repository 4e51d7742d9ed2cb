// A palette bitmap (a Windows BMP, as package modules carry them) as a Qt
// image, the way the designer's palette shows it: the colour of the lower
// left pixel is the background and becomes transparent.
//
// Qt only: it depends on nothing of the platform layer, so that a Qt
// Designer plugin (which reaches the platform through the shared run-time
// package) can use it without a second copy of the platform.
#pragma once

#include <QImage>
#include <cstddef>
#include <cstdint>

namespace platform::qt {

// A null image when `data` is not a BMP Qt can read.
QImage PaletteImage(const std::uint8_t* data, std::size_t size);

}  // namespace platform::qt
