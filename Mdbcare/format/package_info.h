// What a package module says about itself, in its resources:
//
//   PACKAGEINFO     its kind and flags, the packages it requires, the units
//                   it contains (PackageInfo, binary; layout in
//                   docs/package-module.md);
//   DESCRIPTION     the text the host shows in its package list, UTF-16LE
//                   with a terminating zero character;
//   PACKAGEOPTIONS  the build settings, "Key=Value" lines in 8-bit
//                   characters, the last one the description, with a
//                   terminating zero.
//
// Encoders are used by the build tool, decoders by the host; decoders throw
// FormatError for damaged data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Mdbcare/format/byte_io.h"

namespace mdbcare::package {

inline constexpr char kPackageInfoName[] = "PACKAGEINFO";
inline constexpr char kDescriptionName[] = "DESCRIPTION";
inline constexpr char kPackageOptionsName[] = "PACKAGEOPTIONS";

enum class ModuleKind : std::uint8_t { kProgram = 0, kPackage = 1, kLibrary = 2 };

// Flag bits of PackageInfo::flags.
inline constexpr std::uint32_t kDesignOnly = 0x1;  // serves the designer only
inline constexpr std::uint32_t kRunOnly = 0x2;     // for applications; not installable

// Flag bits of a contained unit.
inline constexpr std::uint8_t kMainUnit = 0x1;  // the unit named after the package

struct PackageUnit {
  std::string name;
  std::uint8_t flags = 0;
  friend bool operator==(const PackageUnit&, const PackageUnit&) = default;
};

struct PackageInfo {
  ModuleKind kind = ModuleKind::kPackage;
  std::uint32_t flags = 0;
  std::vector<std::string> requires_packages;
  std::vector<PackageUnit> units;

  bool design_only() const { return (flags & kDesignOnly) != 0; }
  bool run_only() const { return (flags & kRunOnly) != 0; }
  friend bool operator==(const PackageInfo&, const PackageInfo&) = default;
};

Bytes EncodePackageInfo(const PackageInfo& info);
PackageInfo DecodePackageInfo(std::span<const std::uint8_t> data);

// DESCRIPTION: text is 7-bit ASCII or UTF-8; stored as UTF-16LE plus a zero
// character. Decoding requires the terminating zero and returns UTF-8.
Bytes EncodeDescription(std::string_view text);
std::string DecodeDescription(std::span<const std::uint8_t> data);

// PACKAGEOPTIONS: settings in order, then "Description=<text>" last.
Bytes EncodePackageOptions(const std::vector<std::pair<std::string, std::string>>& settings,
                           std::string_view description);
std::vector<std::pair<std::string, std::string>> DecodePackageOptions(std::span<const std::uint8_t> data);

}  // namespace mdbcare::package
