// The resource table of a package module: named, typed blobs (the palette
// bitmaps, DESCRIPTION, PACKAGEINFO, PACKAGEOPTIONS) that the host reads
// straight from the module file, without loading it or running its code.
//
// The table is stored in the ELF section ".mdbcare.rsrc" of the module; its
// layout is in docs/package-module.md. ResourceTableBuilder writes it (the
// build tool mdbcare-rsrc uses it), ResourceTable reads it back. Names are
// kept in upper case and looked up without regard to case, as resource
// names of the designer's platform are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Mdbcare/format/byte_io.h"

namespace mdbcare::package {

// Resource kinds; the numbers are those of the designer's platform.
enum class ResourceType : std::uint16_t {
  kBitmap = 2,    // a complete BMP file (file header included)
  kRawData = 10,  // bytes whose meaning the name gives
};

inline constexpr char kResourceSectionName[] = ".mdbcare.rsrc";

struct Resource {
  ResourceType type;
  std::string name;  // upper case
  Bytes data;
};

class ResourceTableBuilder {
 public:
  // Throws std::invalid_argument for an empty name, a name that is not
  // printable ASCII, or a second resource of the same type and name.
  void Add(ResourceType type, std::string_view name, Bytes data);
  Bytes Finish() const;

 private:
  std::vector<Resource> resources_;
};

class ResourceTable {
 public:
  // Decodes a table; throws FormatError for a damaged one (bad magic or
  // version, an entry pointing outside the table, overlapping names).
  static ResourceTable Parse(std::span<const std::uint8_t> data);

  const std::vector<Resource>& resources() const { return resources_; }
  const Resource* Find(ResourceType type, std::string_view name) const;

 private:
  std::vector<Resource> resources_;
};

// The upper-case form under which a resource name is stored.
std::string ResourceName(std::string_view name);

}  // namespace mdbcare::package
