/*
 * Keeps one process-wide list of pages behind a mutex; registration appends what is new, and
 * searches are linear because order matters.
 */
#include "platform/palette.h"

#include <algorithm>
#include <mutex>

namespace platform {

namespace {

struct Palette {
  std::mutex mu;
  std::vector<TPalettePage> pages;
};

Palette& ThePalette() {
  static Palette p;
  return p;
}

}  // namespace

void RegisterComponents(const std::string& page, const std::vector<TComponentClass>& classes) {
  for (TComponentClass c : classes) RegisterClass(c);
  Palette& p = ThePalette();
  std::lock_guard<std::mutex> lock(p.mu);
  auto it = std::find_if(p.pages.begin(), p.pages.end(), [&](const TPalettePage& pg) { return pg.name == page; });
  // Insertion can move the pages and invalidate `it`, so the iterator it returns is taken instead.
  if (it == p.pages.end()) it = p.pages.insert(p.pages.end(), TPalettePage{page, {}});
  for (TComponentClass c : classes)
    if (std::find(it->classes.begin(), it->classes.end(), c) == it->classes.end()) it->classes.push_back(c);
}

std::vector<TPalettePage> PalettePages() {
  Palette& p = ThePalette();
  std::lock_guard<std::mutex> lock(p.mu);
  // The copy is made under the lock, so callers can read it while others register.
  return p.pages;
}

void ClearPalette() {
  Palette& p = ThePalette();
  std::lock_guard<std::mutex> lock(p.mu);
  p.pages.clear();
}

}  // namespace platform
