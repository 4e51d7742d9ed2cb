// Finds the platform units a unit uses, for a package's unit table.
//
// A unit is a folder of the source tree (kepUtility/); a platform unit is a
// header of platform/ with its source (platform/typinfo.h and .cc, named
// "platform.typinfo"). A unit uses every platform unit it includes with
// #include "platform/<name>.h" in its headers and sources (tests excluded),
// and, transitively, every platform unit those include. The result is in
// initialisation order: each platform unit after every unit it uses, ties
// broken by name, so the table is the same on every build.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Mdbcare/format/package_abi.h"

namespace mdbcare::package {

// Throws std::runtime_error when the unit folder does not exist.
std::vector<std::string> PlatformUnitsUsedBy(const std::filesystem::path& source_root, const std::string& unit);

// A C++ source that defines the package's unit table from unit names, with
// no initialisation or finalisation work for any of them:
//   extern const MdbcarePackageUnitEntry kMdbcarePackageUnits[];
//   extern const std::uint32_t kMdbcarePackageUnitCount;
std::string UnitTableSource(const std::vector<std::string>& units);

}  // namespace mdbcare::package
