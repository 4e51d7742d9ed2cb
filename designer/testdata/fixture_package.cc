// A small package module for the host's tests: three units whose
// initialisations and finalisations write to a trace file, a load-time
// constructor that writes there too (so a test can tell whether the host
// ran any of the module's code), and a registration procedure that puts
// TFixtureGadget on the palette page "Samples".
//
// Built in variants (designer/CMakeLists.txt): with resources that make it
// installable, run-time only, requiring an unknown package, of kind
// library, without resources, without @GetPackageInfoTable
// (FIXTURE_NO_INFO_TABLE), and with a unit whose initialisation raises
// (FIXTURE_INIT_FAILS).
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Mdbcare/format/package_abi.h"
#include "Mdbcare/format/unit_table.h"
#include "platform/component.h"
#include "platform/palette.h"
#include "platform/typinfo.h"

namespace {

void Trace(const char* what) {
  const char* path = std::getenv("MDBCARE_FIXTURE_TRACE");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fputs(what, f);
    std::fclose(f);
  }
}

struct LoadTrace {
  LoadTrace() { Trace("loaded;"); }
} load_trace;

enum class Finish : std::uint8_t { kMatt, kGloss };

class TFixtureGadget : public platform::TComponent {
 public:
  explicit TFixtureGadget(platform::TComponent* owner) : TComponent(owner) {}
  static platform::TComponentClass StaticClass() {
    static const platform::TTypeInfo finish = platform::TTypeInfo::Enumeration("TFinish", {"fiMatt", "fiGloss"});
    static const platform::TClass cls(
        "TFixtureGadget", TComponent::StaticClass(), &platform::ConstructComponent<TFixtureGadget>,
        {platform::FieldProperty("Finish", finish, &TFixtureGadget::finish_, platform::PropAccess::kReadWrite)});
    return &cls;
  }
  platform::TComponentClass ClassType() const override { return StaticClass(); }

 private:
  Finish finish_ = Finish::kMatt;
};

void InitOne() { Trace("+one;"); }
void FinOne() { Trace("-one;"); }
void InitTwo() {
  Trace("+two;");
#ifdef FIXTURE_INIT_FAILS
  throw std::runtime_error("unit two cannot start");
#endif
}
void InitThree() { Trace("+three;"); }
void FinThree() { Trace("-three;"); }

const MdbcarePackageUnitEntry kUnits[] = {
    {"one", InitOne, FinOne}, {"two", InitTwo, nullptr}, {"FixtureUnit", InitThree, FinThree}};
const MdbcarePackageInfoTable kTable{3, kUnits};
mdbcare::package::UnitTableRunner runner(kTable);

}  // namespace

extern "C" {

void FixtureInitialize() asm("Initialize");
void FixtureFinalize() asm("Finalize");
void FixtureRegister() asm("FixtureUnit.Register");

void FixtureInitialize() { runner.Initialize(); }
void FixtureFinalize() { runner.Finalize(); }
void FixtureRegister() {
  Trace("register;");
  platform::RegisterComponents("Samples", {TFixtureGadget::StaticClass()});
}

#ifndef FIXTURE_NO_INFO_TABLE
const MdbcarePackageInfoTable* FixtureTable() asm("_GetPackageInfoTable");
const MdbcarePackageInfoTable* FixtureTable() { return &kTable; }
#endif

}  // extern "C"
