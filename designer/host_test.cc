// The host with the real, freshly built Mdbcare module and the test modules.
#include "designer/host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "Mdbcare/format/elf_image.h"
#include "Mdbcare/format/palette_bitmap.h"
#include "Mdbcare/format/unit_scan.h"
#include "designer/testdata/test_modules.h"
#include "platform/palette.h"

namespace mdbcare::designer {
namespace {

namespace fs = std::filesystem;
using namespace mdbcare::designer::testing;

// Exercises package loading inside the test process itself, through the host's public calls, the
// parsers beneath them and the raw entry points. Fixture modules write to a trace file named by an
// environment variable, and its text shows which of their code ran and in which order. The palette
// is shared by the whole process, so each host must be gone before its test ends; the fixture
// checks that the palette is empty. Restarts of the designer are imitated by destroying one host
// and building another on the same settings file.
constexpr char kDescription[] = "Compact Repair Utility For MS-Access";

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MDBCARE_NEED_BUILD_DIR();
    dir_ = FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    trace_ = dir_ / "trace";
    // Set before a test loads any module, so that the fixture modules find the path.
    setenv("MDBCARE_FIXTURE_TRACE", trace_.c_str(), 1);
  }
  // Hosts are locals of the test bodies, so they have unloaded their packages by the time this
  // runs.
  void TearDown() override {
    unsetenv("MDBCARE_FIXTURE_TRACE");
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    // Every test leaves the palette as it found it: empty.
    EXPECT_TRUE(platform::PalettePages().empty());
  }
  fs::path Settings() const { return dir_ / "config" / "mdbcare" / "designer-packages"; }
  std::string Trace() const { return ReadText(trace_); }

  fs::path dir_, trace_;
};

TEST_F(HostTest, RealModulePutsExactlyTkepUtilityOnDataAccess) {
  DesignerHost host(Settings());
  const LoadedPackage& p = host.Install(RealModule());
  ASSERT_EQ(p.components().size(), 1u);
  EXPECT_EQ(p.components()[0].page, "Data Access");
  EXPECT_EQ(p.components()[0].cls->ClassName(), "TkepUtility");
  const auto pages = platform::PalettePages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].name, "Data Access");
  ASSERT_EQ(pages[0].classes.size(), 1u);
  EXPECT_EQ(host.PackageOf(pages[0].classes[0]), &p);
  ASSERT_EQ(host.packages().size(), 1u);
  EXPECT_EQ(host.packages()[0].name(), "Mdbcare");
  EXPECT_EQ(host.packages()[0].loaded->facts().description, kDescription);
}

TEST_F(HostTest, RealModuleResourcesAndHeaderAreReadWithoutLoadingIt) {
  const ModuleFacts f = InspectModule(RealModule());
  EXPECT_EQ(f.description, kDescription);
  // Comparing with a filled optional also fails when the header note is absent.
  EXPECT_EQ(f.header_description, std::optional<std::string>(kDescription));
  EXPECT_EQ(f.info.kind, package::ModuleKind::kPackage);
  EXPECT_TRUE(f.info.design_only());
  EXPECT_FALSE(f.info.run_only());
  EXPECT_EQ(f.info.requires_packages, std::vector<std::string>{"vcl30"});
  const std::vector<package::PackageUnit> units = {{"Mdbcare", package::kMainUnit}, {"kepUtility", 0}, {"SysInit", 0}};
  EXPECT_EQ(f.info.units, units);
  ASSERT_FALSE(f.options.empty());
  EXPECT_EQ(f.options.back(), (std::pair<std::string, std::string>{"Description", kDescription}));
  const package::Resource* desc = f.resources.Find(package::ResourceType::kRawData, package::kDescriptionName);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->data.size(), 2 * sizeof kDescription);  // UTF-16, with the zero character

  const package::Resource* bmp = f.resources.Find(package::ResourceType::kBitmap, "TKEPUTILITY");
  ASSERT_NE(bmp, nullptr);
  const package::BmpImage img = package::DecodeBmp(bmp->data);
  EXPECT_EQ(img.width, 32);
  EXPECT_EQ(img.rows(), 32);
  EXPECT_EQ(img.bits_per_pixel, 4);
  EXPECT_EQ(img.palette.size(), 16u);
  for (const char* entry : {"Initialize", "Finalize", "@GetPackageInfoTable", "kepUtility.Register"}) {
    EXPECT_NE(std::find(f.exported.begin(), f.exported.end(), entry), f.exported.end()) << entry;
  }
}

// Changes a few bytes in a copy of the module and parses it, 400 times. Either outcome passes, a
// normal result or a PackageError; a crash or another exception fails. The damaged bytes are only
// inspected, never run.
TEST_F(HostTest, RandomDamageToTheRealModulesStructuresIsRefusedOrHarmless) {
  const package::Bytes good = package::ReadWholeFile(RealModule());
  const package::ElfImage img = package::ElfImage::Parse(good, "Mdbcare.so");
  // The places the host reads: the ELF header, the section headers, the
  // symbols and their names, the resources and the header note.
  std::vector<std::pair<std::size_t, std::size_t>> regions = {{0, 64}};
  std::size_t shoff = 0;
  // Reads the section table's offset from its place in the 64-bit ELF header, eight bytes with the
  // lowest first: 10 32 and then zeros gives 0x3210.
  for (int i = 0; i < 8; ++i) shoff |= std::size_t{good[0x28 + i]} << (8 * i);
  // Takes everything from there to the end of the file, which covers the section headers without
  // working out their number.
  regions.push_back({shoff, good.size() - shoff});
  for (const char* name : {".dynsym", ".dynstr", ".mdbcare.rsrc", ".note.mdbcare", ".shstrtab"}) {
    const package::ElfSection* s = img.FindSection(name);
    ASSERT_NE(s, nullptr) << name;
    regions.push_back({s->offset, s->size});
  }
  std::uint32_t seed = 2026;
  // A fixed seed and arithmetic that wraps at 32 bits give the same sequence on each run, so a
  // failure can be repeated.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    package::Bytes b = good;
    // The region is picked first and then a place in it, so the 64-byte header is hit about as
    // often as a long table: about 400 / 7 = 57 times.
    const auto& [at, len] = regions[next() % regions.size()];
    // One to three bytes change. The shift takes the value from higher bits, as the lowest bits of
    // such a generator repeat after a few steps.
    for (int k = 0, n = 1 + next() % 3; k < n; ++k) b[at + next() % len] = static_cast<std::uint8_t>(next() >> 13);
    try {
      InspectModuleBytes(std::move(b), "mutant");
    } catch (const PackageError& e) {
      EXPECT_NE(std::string(e.what()).find("'mutant' is not a package module: "), std::string::npos) << e.what();
      ++refused;
    }
  }
  // Shows that the damage does reach what the parser checks; without a refusal the loop would
  // prove little.
  EXPECT_GT(refused, 0);
}

TEST_F(HostTest, RealModuleUnitTableIsThePlatformUnitsOfKepUtilityThenKepUtility) {
  DesignerHost host(Settings());
  const LoadedPackage& p = host.Install(RealModule());
  // The expected list comes from scanning the sources, so it follows the code when kepUtility
  // begins or stops using a platform unit. kepUtility itself must come last, after the units it
  // uses.
  std::vector<std::string> want = package::PlatformUnitsUsedBy(MDBCARE_SOURCE_ROOT, "kepUtility");
  ASSERT_FALSE(want.empty());
  want.push_back("kepUtility");
  std::vector<std::string> got;
  for (std::uint32_t i = 0; i < p.unit_table().unit_count; ++i) {
    got.push_back(p.unit_table().units[i].name);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.back(), "kepUtility");
  for (const std::string& u : got) {
    if (u == "kepUtility") continue;
    EXPECT_TRUE(fs::exists(fs::path(MDBCARE_SOURCE_ROOT) / "platform" / (u.substr(9) + ".h"))) << u;
  }
}

TEST_F(HostTest, EntryPointsTolerateFinalizeFirstAndRepeatedCalls) {
  // Calls the entry points directly, without the host, to show that the module itself keeps track
  // of its state. A finalise before the first initialise and the second call of each pair must do
  // nothing.
  for (const std::string& module : {RealModule(), Fixture("FixturePackage")}) {
    void* h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto init = reinterpret_cast<MdbcareInitializeProc>(dlsym(h, "Initialize"));
    auto fin = reinterpret_cast<MdbcareFinalizeProc>(dlsym(h, "Finalize"));
    ASSERT_TRUE(init && fin);
    fin();
    init();
    init();
    fin();
    fin();
    dlclose(h);
  }
  // The test module's trace shows one initialisation in table order and one
  // finalisation in reverse, whatever the repeated calls.
  EXPECT_EQ(Trace(), "loaded;+one;+two;+three;-three;-one;");
}

TEST_F(HostTest, TestModuleRunsItsUnitsInOrderAndUninstallFinalisesThem) {
  DesignerHost host(Settings());
  host.Install(RealModule());
  const LoadedPackage& fx = host.Install(Fixture("FixturePackage"));
  EXPECT_EQ(fx.facts().description, "Fixture Gadgets");
  // register stands after +three: the components are registered once all units have started.
  EXPECT_EQ(Trace(), "loaded;+one;+two;+three;register;");
  ASSERT_EQ(platform::PalettePages().size(), 2u);
  EXPECT_EQ(platform::FindClass("TFixtureGadget"), fx.components().at(0).cls);

  host.Uninstall("FixturePackage");
  // Units three and one leave a finalising mark, in reverse order; unit two leaves none.
  EXPECT_EQ(Trace(), "loaded;+one;+two;+three;register;-three;-one;");
  const auto pages = platform::PalettePages();
  ASSERT_EQ(pages.size(), 1u);  // the other package's page stays
  EXPECT_EQ(pages[0].name, "Data Access");
  EXPECT_EQ(platform::FindClass("TFixtureGadget"), nullptr);
  EXPECT_NE(platform::FindClass("TkepUtility"), nullptr);
  EXPECT_THROW(host.Uninstall("FixturePackage"), PackageError);
  host.Uninstall(RealModule());  // by path this time
  EXPECT_EQ(platform::FindClass("TkepUtility"), nullptr);
  // A second settings object reads the file afresh while the host still lives, which shows that
  // Uninstall writes the change at once and not when the host ends.
  EXPECT_TRUE(PackageSettings(Settings()).Load().empty());
}

TEST_F(HostTest, AModuleWhoseUnitCannotStartIsFinalisedAndUnloaded) {
  DesignerHost host(Settings());
  try {
    host.Install(Fixture("FixtureInitFails"));
    ADD_FAILURE() << "installed";
  } catch (const PackageError& e) {
    EXPECT_NE(std::string(e.what()).find("failed to initialise: unit two cannot start"), std::string::npos) << e.what();
  }
  // Unit one finished and is finalised; unit two raised; three never ran.
  EXPECT_EQ(Trace(), "loaded;+one;+two;-one;");
  EXPECT_TRUE(host.packages().empty());
}

TEST_F(HostTest, BrokenModulesAreRefusedBeforeAnyOfTheirCodeRuns) {
  fs::path text = dir_ / "notes.so";
  std::ofstream(text) << "just text\n";
  struct Case {
    std::string module;
    std::string error;
  };
  // Each case pairs a module with a part of its message. The texts differ, so a module refused for
  // another case's reason fails the test.
  const Case cases[] = {
      {Fixture("FixtureNoInfoTable"), "lacks the package entry point '@GetPackageInfoTable'"},
      {Fixture("FixtureRunOnly"), "is a run-time only package and cannot be installed"},
      {Fixture("FixtureNeedsVclx"),
       "requires the package 'vclx99', which this designer does not provide (it provides vcl30)"},
      {Fixture("FixtureLibrary"), "is not a package module: its package information says it is a library"},
      {Fixture("FixtureNoResources"), "is not a package module: it carries no resources"},
      {text.string(), "is not a package module: " + text.string() + ": not an ELF file"},
      {(dir_ / "missing.so").string(), "cannot open"},
  };
  DesignerHost host(Settings());
  for (const Case& c : cases) {
    try {
      host.Install(c.module);
      ADD_FAILURE() << c.module << " was installed";
    } catch (const PackageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(Trace(), "");  // never loaded
  EXPECT_TRUE(host.packages().empty());
  // Settings are written for a successful install, so after refusals alone the file must not
  // exist.
  EXPECT_FALSE(fs::exists(Settings()));
}

TEST_F(HostTest, ASecondCopyOfAnInstalledPackageIsRefusedAndLeavesTheFirstInPlace) {
  const fs::path copy = dir_ / "Mdbcare.so";
  fs::copy_file(RealModule(), copy);
  DesignerHost host(Settings());
  host.Install(RealModule());
  const platform::TComponentClass first = platform::FindClass("TkepUtility");
  try {
    // The copy has another path, so it is not taken for the installed module. It gets as far as
    // registering, where TkepUtility already exists.
    host.Install(copy.string());
    ADD_FAILURE() << "the copy was installed";
  } catch (const PackageError& e) {
    EXPECT_NE(std::string(e.what()).find("failed to register"), std::string::npos) << e.what();
  }
  EXPECT_EQ(host.packages().size(), 1u);
  // Undoing the copy's failed registration must not remove the first package's class or page.
  EXPECT_EQ(platform::FindClass("TkepUtility"), first);
  const auto pages = platform::PalettePages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].classes, std::vector<platform::TComponentClass>{first});
}

// Each inner block is one run of the designer; its closing brace destroys the host. The runs share
// the settings file, and entry 1 stays the fixture package, loaded or not, until it is
// uninstalled.
TEST_F(HostTest, InstallationsAreRememberedAndAMovedOrChangedModuleIsNotLoaded) {
  const fs::path copy = dir_ / "FixturePackage.so";
  fs::copy_file(Fixture("FixturePackage"), copy);
  {
    DesignerHost host(Settings());
    host.Install(RealModule());
    host.Install(copy.string());
    EXPECT_THROW(host.Install(copy.string()), PackageError);  // already installed
  }
  EXPECT_TRUE(platform::PalettePages().empty());  // the host unloads all on exit
  {
    DesignerHost host(Settings());
    EXPECT_TRUE(host.Start().empty());
    ASSERT_EQ(host.packages().size(), 2u);
    EXPECT_TRUE(host.packages()[1].loaded);
    EXPECT_EQ(platform::PalettePages().size(), 2u);
  }
  // Done with no host alive, so the module is not loaded while its file changes.
  std::ofstream(copy, std::ios::app) << "changed";
  {
    DesignerHost host(Settings());
    const auto problems = host.Start();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("has changed since it was installed; not loaded"), std::string::npos) << problems[0];
    EXPECT_FALSE(host.packages()[1].loaded);
    EXPECT_EQ(host.packages()[1].state, ModuleState::kChanged);
    EXPECT_EQ(platform::PalettePages().size(), 1u);
    // Installing the changed file again accepts it as it now is.
    host.Install(copy.string());
    EXPECT_EQ(platform::PalettePages().size(), 2u);
  }
  fs::rename(copy, dir_ / "elsewhere.so");
  {
    DesignerHost host(Settings());
    const auto problems = host.Start();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("has moved or been removed"), std::string::npos) << problems[0];
    EXPECT_EQ(host.packages()[1].state, ModuleState::kMissing);
    // The name still works because it comes from the remembered path, although no file is there
    // now.
    host.Uninstall("FixturePackage");  // a stale entry can be removed
    EXPECT_EQ(host.packages().size(), 1u);
  }
  EXPECT_EQ(PackageSettings(Settings()).Load().size(), 1u);
}

}  // namespace
}  // namespace mdbcare::designer
