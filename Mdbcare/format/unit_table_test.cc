/*
 * Tests the unit table from both ends: UnitTableRunner running a table, and the scan and source
 * text that produce one. The runner tests use small functions that append to a shared string, so
 * the order of calls can be compared as text. The scan test writes a small source tree under the
 * temporary folder and reads it back.
 */
#include "Mdbcare/format/unit_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "Mdbcare/format/unit_scan.h"

namespace mdbcare::package {
namespace {

// Shared by the runner tests, so each clears it before its first call.
std::string trace;
void InitA() { trace += "+A"; }
void FinA() { trace += "-A"; }
void InitB() { trace += "+B"; }
void InitC() { trace += "+C"; }
void FinC() { trace += "-C"; }
// Leaves its mark before throwing, which shows that the unit was started though it never counts as
// initialised.
void InitFails() {
  trace += "+!";
  throw std::runtime_error("unit failed");
}

// B lacks a finalisation and "none" lacks both functions; such units are skipped without a call
// but still counted, hence a count of 4 with three marks in the trace.
const MdbcarePackageUnitEntry kUnits[] = {
    {"A", InitA, FinA}, {"B", InitB, nullptr}, {"none", nullptr, nullptr}, {"C", InitC, FinC}};
const MdbcarePackageInfoTable kTable{4, kUnits};

TEST(UnitTableRunner, InitialisesInOrderAndFinalisesInReverse) {
  trace.clear();
  UnitTableRunner r(kTable);
  r.Finalize();  // before Initialize: nothing
  EXPECT_EQ(trace, "");
  r.Initialize();
  r.Initialize();  // twice: nothing more
  EXPECT_EQ(trace, "+A+B+C");
  EXPECT_EQ(r.initialized_count(), 4u);
  r.Finalize();
  r.Finalize();
  EXPECT_EQ(trace, "+A+B+C-C-A");
  r.Initialize();  // a package can be initialised again after finalising
  EXPECT_EQ(trace, "+A+B+C-C-A+A+B+C");
}

TEST(UnitTableRunner, FinalizeAfterAFailedInitialisationUndoesOnlyTheUnitsDone) {
  // The bad unit has FinC as its finalisation, so a "-C" in the trace would reveal that a failed
  // unit had been finalised.
  const MdbcarePackageUnitEntry units[] = {{"A", InitA, FinA}, {"bad", InitFails, FinC}, {"C", InitC, FinC}};
  const MdbcarePackageInfoTable table{3, units};
  trace.clear();
  UnitTableRunner r(table);
  EXPECT_THROW(r.Initialize(), std::runtime_error);
  EXPECT_EQ(r.initialized_count(), 1u);
  r.Finalize();
  EXPECT_EQ(trace, "+A+!-A");
}

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(PlatformUnitsUsedBy, FollowsIncludesTransitivelyDependenciesFirst) {
  // The process id keeps test processes running at the same time out of each other's tree; a tree
  // left under the same name is removed first.
  const fs::path root = fs::path(testing::TempDir()) / ("unit_scan_tree_" + std::to_string(getpid()));
  fs::remove_all(root);
  Write(root / "comp/comp.h", "#include \"platform/zeta.h\"\n#include <string>\n");
  // Spaces before and after the # must not hide an include.
  Write(root / "comp/comp.cc", "  #  include \"platform/alpha.h\"\n#include \"comp/comp.h\"\n");
  Write(root / "comp/comp_test.cc", "#include \"platform/testonly.h\"\n");
  Write(root / "platform/zeta.h", "#include \"platform/base.h\"\n");
  Write(root / "platform/alpha.h", "// nothing\n");
  Write(root / "platform/alpha.cc", "#include \"platform/alpha.h\"\n#include \"platform/zeta.h\"\n");
  Write(root / "platform/base.h", "#include \"platform/zeta.h\"\n");  // a cycle
  Write(root / "platform/unused.h", "");
  // By name alpha would come first, but alpha.cc uses zeta and zeta uses base, so the order is
  // base, zeta, alpha. The include from base back to zeta must not make the scan loop.
  const std::vector<std::string> want = {"platform.base", "platform.zeta", "platform.alpha"};
  EXPECT_EQ(PlatformUnitsUsedBy(root, "comp"), want);
  EXPECT_THROW(PlatformUnitsUsedBy(root, "missing"), std::runtime_error);
  const std::string src = UnitTableSource({"platform.base", "comp"});
  EXPECT_NE(src.find("{\"platform.base\", nullptr, nullptr},\n    {\"comp\", nullptr, nullptr},"), std::string::npos);
  EXPECT_NE(src.find("kMdbcarePackageUnitCount = 2;"), std::string::npos);
  // A quote in a name would end the string literal early in the generated source, so the name is
  // refused.
  EXPECT_THROW(UnitTableSource({"bad\"name"}), std::invalid_argument);
}

}  // namespace
}  // namespace mdbcare::package
