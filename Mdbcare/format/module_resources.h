// Where a package module keeps its resources and its header description,
// and how both get there.
//
// In the ELF file (docs/package-module.md):
//   - the resource table (resource_table.h) is the whole content of the
//     non-allocated section ".mdbcare.rsrc": never mapped, never run, read
//     from the file by the host;
//   - the module header's description is an ELF note in the section
//     ".note.mdbcare" (owner "Mdbcare", type 1): the 8-bit text with its
//     terminating zero.
//
// ModuleResourceSource writes them as a C++ source file of top-level
// assembler directives, compiled into the module like any other source;
// ReadModuleResources finds them again in a module file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Mdbcare/format/byte_io.h"
#include "Mdbcare/format/elf_image.h"
#include "Mdbcare/format/resource_table.h"

namespace mdbcare::package {

inline constexpr char kHeaderNoteSection[] = ".note.mdbcare";
inline constexpr char kHeaderNoteOwner[] = "Mdbcare";
inline constexpr std::uint32_t kHeaderNoteDescription = 1;

// A C++ translation unit that places `table` in the resource section and,
// when header_description is given, the header note. The description must
// not contain a zero byte.
std::string ModuleResourceSource(const Bytes& table, std::optional<std::string_view> header_description);

struct ModuleResources {
  std::optional<ResourceTable> table;             // none: no resource section
  std::optional<std::string> header_description;  // none: no header note
};

// Throws FormatError when a section or note is present but damaged (for
// instance a header description without its terminating zero).
ModuleResources ReadModuleResources(const ElfImage& image);

}  // namespace mdbcare::package
