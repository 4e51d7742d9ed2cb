// mdbcare-designer end to end: each call is a new process, as a user runs
// it, with its settings in a temporary XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "Mdbcare/format/palette_bitmap.h"
#include "Mdbcare/format/resource_table.h"
#include "designer/testdata/test_modules.h"

namespace mdbcare::designer {
namespace {

namespace fs = std::filesystem;
using namespace mdbcare::designer::testing;

// Drives the built program through the shell and checks exit code, standard output and standard
// error. The fixture gives each test a directory where the runs start, keep their settings and
// leave their output. Nothing but files passes from one run to the next, so a later command sees
// an earlier one only through the settings or a form file; tests that need the palette therefore
// install the package first.
struct Result {
  int code = -1;
  std::string out, err;
};

class DesignerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    MDBCARE_NEED_BUILD_DIR();
    dir_ = FreshDir(std::string("cli_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    // dir_ stays empty when SetUp ends before setting it, and then there is nothing to remove.
    // After a failure the directory is kept, with the output of the last run in it.
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }
  // Passes args on as shell text, so callers quote what needs it. The cd makes relative names in
  // args land in dir_, the empty standard input keeps a read from waiting, and output sent to
  // files makes --color=auto choose plain text.
  Result Run(const std::string& args) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const std::string cmd = "cd '" + dir_.string() + "' && XDG_CONFIG_HOME='" + (dir_ / "config").string() + "' '" +
                            DesignerProgram() + "' " + args + " >'" + out.string() + "' 2>'" + err.string() +
                            "' </dev/null";
    const int status = std::system(cmd.c_str());
    Result r;
    // system() returns a wait status, not the exit code: code 2 arrives as 512 on Linux. A run
    // ended by a signal has no exit code and gives -1, which no test expects.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadText(out);
    r.err = ReadText(err);
    return r;
  }
  static std::string Q(const std::string& s) { return "'" + s + "'"; }
  fs::path dir_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(DesignerCli, InstallIsRememberedShownAndUninstalled) {
  Result r = Run("install " + Q(RealModule()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "installed Mdbcare: Compact Repair Utility For MS-Access")) << r.out;
  EXPECT_TRUE(Has(r.out, "TkepUtility on page \"Data Access\"")) << r.out;

  r = Run("packages");  // a new process: loaded again from the settings
  ASSERT_EQ(r.code, 0) << r.err;
  // The line is name, tab, description, tab, path; the match ends at the second tab because the
  // path depends on the build.
  EXPECT_TRUE(Has(r.out, "Mdbcare\tCompact Repair Utility For MS-Access\t")) << r.out;
  EXPECT_EQ(r.err, "");

  r = Run("--color=never palette");
  ASSERT_EQ(r.code, 0) << r.err;
  // rfind with start 0 can match only at the beginning, so this compares the prefix, and nothing
  // may be printed before the page line.
  EXPECT_EQ(r.out.rfind("Page \"Data Access\"\n  TkepUtility  (package Mdbcare)\n", 0), 0u) << r.out;
  // 34 in total: the page and component lines, then the rows. The coloured form would add 16, as
  // it puts two pixel rows in one text line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + 32);  // the bitmap, a line per row
  r = Run("--color=always palette");
  EXPECT_TRUE(Has(r.out, "\u2580")) << r.out;

  r = Run("uninstall Mdbcare");
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run("palette");
  EXPECT_EQ(r.out, "");
  r = Run("packages");
  EXPECT_EQ(r.out, "");
}

TEST_F(DesignerCli, BitmapExportsAsBmpAndPng) {
  ASSERT_EQ(Run("install " + Q(RealModule())).code, 0);
  Result r = Run("bitmap TkepUtility --export palette.bmp");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string bmp = ReadText(dir_ / "palette.bmp");
  const package::BmpImage img = package::DecodeBmp(package::Bytes(bmp.begin(), bmp.end()));
  EXPECT_EQ(img.width, 32);
  EXPECT_EQ(img.height, 32);
  EXPECT_EQ(img.bits_per_pixel, 4);
  EXPECT_EQ(img.colors_used, 16u);
  EXPECT_EQ(img.palette.size(), 16u);
  r = Run("bitmap TkepUtility --export palette.png");
  ASSERT_EQ(r.code, 0) << r.err;
  // A PNG file begins with the byte 0x89, so its letters start at offset 1.
  EXPECT_EQ(ReadText(dir_ / "palette.png").substr(1, 3), "PNG");
  EXPECT_EQ(Run("bitmap TkepUtility --export palette.gif").code, 2);
  r = Run("bitmap TNothing");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "no component 'TNothing' on the palette")) << r.err;
}

TEST_F(DesignerCli, InspectorShowsAboutReadOnlyAndRefusesToSetIt) {
  ASSERT_EQ(Run("install " + Q(RealModule())).code, 0);
  Result r = Run("inspect TkepUtility Options=fkepRepair MDBFileName=/data/shop.mdb");
  ASSERT_EQ(r.code, 0) << r.err;
  // The space after the name matters: without it fkepRepairCompact would pass too.
  EXPECT_TRUE(Has(r.out, "fkepRepair ")) << r.out;
  EXPECT_TRUE(Has(r.out, "\"/data/shop.mdb\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "\"kepUtility Component From Tarnwick Software\"  read-only")) << r.out;
  r = Run("inspect TkepUtility About=Mine");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "TkepUtility.About is read-only and cannot be set")) << r.err;
  r = Run("inspect TkepUtility Options=fkepEverything");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err,
                  "valid values: fkepCompact, fkepRepair, fkepRepairCompact, "
                  "fkepCreateDataBase"))
      << r.err;
}

TEST_F(DesignerCli, FormsAreCreatedEditedSavedAndLoaded) {
  ASSERT_EQ(Run("install " + Q(RealModule())).code, 0);
  ASSERT_EQ(Run("form new Form1.txt").code, 0);
  EXPECT_EQ(Run("form new Form1.txt").code, 1);  // never overwrites
  Result r = Run("form drop Form1.txt TkepUtility");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "kepUtility1\n");
  // About is left out of the saved text, because loading would refuse it: a read-only property
  // cannot be set from a file.
  EXPECT_EQ(ReadText(dir_ / "Form1.txt"),
            "object Form1: TComponent\n  object kepUtility1: TkepUtility\n"
            "    Options = fkepCompact\n    MDBFileName = \"\"\n  end\nend\n");
  ASSERT_EQ(Run("form set Form1.txt kepUtility1 MDBFileName /data/shop.mdb").code, 0);
  ASSERT_EQ(Run("form set Form1.txt kepUtility1 Options fkepRepairCompact").code, 0);
  r = Run("form set Form1.txt kepUtility1 About Mine");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "read-only")) << r.err;
  r = Run("form show Form1.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "    Options = fkepRepairCompact\n    MDBFileName = \"/data/shop.mdb\"\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "About =")) << r.out;

  // A form file edited by hand to set About is refused, naming the line.
  std::string text = ReadText(dir_ / "Form1.txt");
  text.insert(text.find("  end\nend"), "    About = \"Mine\"\n");
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the next run reads it.
  std::ofstream(dir_ / "Form1.txt") << text;
  r = Run("form show Form1.txt");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "line 5: property TkepUtility.About is read-only")) << r.err;
}

TEST_F(DesignerCli, InfoReadsAModuleWithoutLoadingIt) {
  Result r = Run("info " + Q(RealModule()));
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* line :
       {"description  Compact Repair Utility For MS-Access\n", "header       Compact Repair Utility For MS-Access\n",
        "kind         package, design-time only\n", "requires     vcl30\n",
        "units        Mdbcare (main) kepUtility SysInit\n", "entry points Initialize Finalize @GetPackageInfoTable\n",
        "option       Description=Compact Repair Utility For MS-Access\n"}) {
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  }
  // 630 = 54 bytes of BMP headers + 16 palette entries of 4 bytes + 32 rows of 16 bytes at 4 bits
  // a pixel.
  EXPECT_TRUE(Has(r.out, " TKEPUTILITY (bitmap, 630 bytes)")) << r.out;
  // 36 characters and a zero, two bytes each: 37 * 2 = 74.
  EXPECT_TRUE(Has(r.out, " DESCRIPTION (data, 74 bytes)")) << r.out;
  // info describes a module that install refuses, and marks the absent entry point instead of
  // failing.
  r = Run("info " + Q(Fixture("FixtureNoInfoTable")));
  EXPECT_TRUE(Has(r.out, "@GetPackageInfoTable (missing)")) << r.out;
  EXPECT_EQ(Run("packages").out, "");  // nothing was installed
}

// binutils, an independent ELF reader, sees the same module.
TEST_F(DesignerCli, BinutilsSeeTheEntryPointsTheHeaderNoteAndTheResources) {
  if (std::system("readelf --version >/dev/null 2>&1 && objcopy --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no binutils";
  }
  const std::string syms = (dir_ / "syms").string(), notes = (dir_ / "notes").string();
  ASSERT_EQ(std::system(("readelf --wide --dyn-syms " + Q(RealModule()) + " >" + Q(syms)).c_str()), 0);
  const std::string dyn = ReadText(syms);
  for (const char* name : {"Initialize", "Finalize", "@GetPackageInfoTable", "kepUtility.Register"}) {
    // readelf puts the name last on its line, so a space before and a newline after match the
    // whole name, not part of a longer one.
    const std::size_t end = dyn.find(std::string(" ") + name + "\n");
    ASSERT_NE(end, std::string::npos) << name << "\n" << dyn;
    // Cuts out the line up to and including the space at end: with the newline at 100 and end at
    // 160, 60 characters from 101. That space must stay, because UND, the mark of an undefined
    // symbol, stands before the name and is searched for with a space on both sides.
    const std::string line = dyn.substr(dyn.rfind('\n', end) + 1, end - dyn.rfind('\n', end));
    EXPECT_TRUE(Has(line, " FUNC ") && Has(line, " GLOBAL ") && !Has(line, " UND ")) << line;
  }
  EXPECT_FALSE(Has(dyn, "_GetPackageInfoTable"));
  ASSERT_EQ(std::system(("readelf --wide --notes " + Q(RealModule()) + " >" + Q(notes)).c_str()), 0);
  // "Compact Repair Utility For MS-Access" and its zero, in hex.
  EXPECT_TRUE(Has(ReadText(notes),
                  "43 6f 6d 70 61 63 74 20 52 65 70 61 69 72 20 55 74 69 6c 69 74 79 20 46 6f 72 20 4d 53 2d "
                  "41 63 63 65 73 73 00"))
      << ReadText(notes);

  const std::string rsrc = (dir_ / "rsrc.bin").string();
  // objcopy rewrites its input when no output file is named, so copy.so is given to leave the
  // built module untouched.
  ASSERT_EQ(std::system(("objcopy --dump-section .mdbcare.rsrc=" + Q(rsrc) + " " + Q(RealModule()) + " " +
                         Q((dir_ / "copy.so").string()))
                            .c_str()),
            0);
  const package::ResourceTable t = package::ResourceTable::Parse(package::ReadWholeFile(rsrc));
  std::vector<std::string> names;
  for (const package::Resource& r : t.resources()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"TKEPUTILITY", "DESCRIPTION", "PACKAGEINFO", "PACKAGEOPTIONS"}));
}

TEST_F(DesignerCli, BrokenAndRunTimeOnlyModulesAreRefusedWithTheirErrors) {
  Result r = Run("install " + Q(Fixture("FixtureNoInfoTable")));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "lacks the package entry point '@GetPackageInfoTable'")) << r.err;
  r = Run("install " + Q(Fixture("FixtureRunOnly")));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "is a run-time only package and cannot be installed in the designer")) << r.err;
  EXPECT_EQ(Run("packages").out, "");
  EXPECT_EQ(Run("frobnicate").code, 2);
}

TEST_F(DesignerCli, AChangedModuleIsReportedAndNotLoaded) {
  fs::copy_file(RealModule(), dir_ / "Mdbcare.so");
  ASSERT_EQ(Run("install Mdbcare.so").code, 0);
  // One byte at the end leaves the ELF structures as they were, yet the file no longer equals the
  // one installed.
  std::ofstream(dir_ / "Mdbcare.so", std::ios::app) << "x";
  Result r = Run("packages");
  // A package that cannot be loaded is a warning; the command itself still succeeds.
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.err, "has changed since it was installed; not loaded")) << r.err;
  EXPECT_TRUE(Has(r.out, "(not loaded:")) << r.out;
  EXPECT_EQ(Run("palette").out, "");
}

}  // namespace
}  // namespace mdbcare::designer
