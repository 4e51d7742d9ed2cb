// The designer's component palette.
//
// A package's registration procedure calls RegisterComponents with a page
// name and the classes to show there; the designer host reads the palette
// back with PalettePages(). RegisterComponents also enters every class in
// the class registry (platform/component.h), so forms that use them can be
// read. Pages keep the order of their first registration, classes the
// order in which they were registered; registering a class again on the
// same page changes nothing. ClearPalette empties the palette (a host does
// it when it unloads its packages); the class registry is left as it is.
#pragma once

#include <string>
#include <vector>

#include "platform/component.h"

namespace platform {

struct TPalettePage {
  std::string name;
  std::vector<TComponentClass> classes;
};

void RegisterComponents(const std::string& page, const std::vector<TComponentClass>& classes);
std::vector<TPalettePage> PalettePages();
void ClearPalette();

}  // namespace platform
