// The package module Mdbcare: the entry points a designer host calls.
//
// The module carries the component's unit (kepUtility) and serves the
// designer alone; it is marked design-time only and requires the platform's
// run-time package, vcl30, which the host provides (the module links the
// platform as that shared library, so the module and the host share one
// class registry and one palette). Its resources (palette bitmap,
// DESCRIPTION, PACKAGEINFO, PACKAGEOPTIONS) and header description come from
// the generated Mdbcare_resources.cc, its unit table from the generated
// Mdbcare_units.cc.
#include "Mdbcare/format/package_abi.h"
#include "Mdbcare/format/unit_table.h"
#include "kepUtility/kepUtility.h"

extern const MdbcarePackageUnitEntry kMdbcarePackageUnits[];
extern const std::uint32_t kMdbcarePackageUnitCount;

namespace {

const MdbcarePackageInfoTable kPackageInfoTable{kMdbcarePackageUnitCount, kMdbcarePackageUnits};

mdbcare::package::UnitTableRunner& Units() {
  static mdbcare::package::UnitTableRunner runner(kPackageInfoTable);
  return runner;
}

}  // namespace

extern "C" {

void MdbcareInitialize() asm("Initialize");
void MdbcareFinalize() asm("Finalize");
void MdbcareRegisterKepUtility() asm("kepUtility.Register");
const MdbcarePackageInfoTable* MdbcareGetPackageInfoTable() asm("_GetPackageInfoTable");

void MdbcareInitialize() { Units().Initialize(); }
void MdbcareFinalize() { Units().Finalize(); }
const MdbcarePackageInfoTable* MdbcareGetPackageInfoTable() { return &kPackageInfoTable; }
// The unit kepUtility's registration procedure, under the name the host
// looks for; it puts TkepUtility on the palette page "Data Access".
void MdbcareRegisterKepUtility() { kepUtility::Register(); }

}  // extern "C"
