// mdbcare-gui-icon OUT.png SIZE: writes the application's icon (the
// package's palette bitmap, gui/app_icon.h) at SIZE x SIZE pixels.
#include <QString>
#include <cstdio>

#include "gui/app_icon.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mdbcare-gui-icon OUT.png SIZE\n");
    return 2;
  }
  bool ok = false;
  const int size = QString::fromLocal8Bit(argv[2]).toInt(&ok);
  if (!ok || size < 16 || size > 1024) {
    std::fprintf(stderr, "mdbcare-gui-icon: SIZE must be 16 to 1024\n");
    return 2;
  }
  if (!mdbcare::gui::IconImage(size).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "mdbcare-gui-icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
