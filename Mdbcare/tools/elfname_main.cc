// mdbcare-elfname MODULE OLD NEW: renames a dynamic symbol of a linked
// module in place (Mdbcare/format/elf_image.h, RenameDynamicSymbol). The build runs
// it on every package module to give "@GetPackageInfoTable" its name.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "Mdbcare/format/elf_image.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mdbcare-elfname MODULE OLD-NAME NEW-NAME\n");
    return 2;
  }
  try {
    namespace pkg = mdbcare::package;
    const std::string path = argv[1];
    pkg::ElfImage image = pkg::ElfImage::Open(path);
    pkg::RenameDynamicSymbol(image, argv[2], argv[3]);
    // Write beside and rename over, so a failure never leaves half a module.
    const std::string tmp = path + ".renaming";
    pkg::WriteWholeFile(tmp, image.data());
    std::filesystem::permissions(tmp, std::filesystem::status(path).permissions());
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      std::remove(tmp.c_str());
      throw std::runtime_error("cannot replace " + path);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mdbcare-elfname: %s\n", e.what());
    return 1;
  }
}
