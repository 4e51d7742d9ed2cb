// The binary interface between a package module and the host that loads it.
//
// A package module is an ELF shared object that exports, with C linkage and
// under exactly these names:
//   Initialize            runs the initialisation of every unit in the
//                         package's unit table, in table order;
//   Finalize              runs the finalisations of the units initialised so
//                         far, in reverse order; harmless before Initialize
//                         and when called twice;
//   @GetPackageInfoTable  returns the unit table;
// and, for each contained unit that registers components with the designer,
// "<unit>.Register" (for example "kepUtility.Register"), which the host calls
// after Initialize.
//
// These are C++ functions in one process built by one compiler: a Register
// procedure may raise a platform exception, which reaches the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

extern "C" {

struct MdbcarePackageUnitEntry {
  const char* name;
  void (*initialization)();  // may be null: no initialisation work
  void (*finalization)();    // may be null: no finalisation work
};

struct MdbcarePackageInfoTable {
  std::uint32_t unit_count;
  const MdbcarePackageUnitEntry* units;
};

using MdbcareInitializeProc = void (*)();
using MdbcareFinalizeProc = void (*)();
using MdbcareGetPackageInfoTableProc = const MdbcarePackageInfoTable* (*)();
using MdbcareRegisterProc = void (*)();

}  // extern "C"

namespace mdbcare::package {

inline constexpr char kInitializeSymbol[] = "Initialize";
inline constexpr char kFinalizeSymbol[] = "Finalize";
inline constexpr char kGetPackageInfoTableSymbol[] = "@GetPackageInfoTable";
// The name the module is linked with; mdbcare-elfname renames it to
// kGetPackageInfoTableSymbol afterwards (linkers read '@' as a version).
inline constexpr char kGetPackageInfoTableLinkName[] = "_GetPackageInfoTable";
static_assert(sizeof kGetPackageInfoTableSymbol == sizeof kGetPackageInfoTableLinkName);

inline std::string RegisterSymbol(std::string_view unit) { return std::string(unit) + ".Register"; }

}  // namespace mdbcare::package
