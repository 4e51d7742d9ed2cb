/*
 * Exercises the settings path, the text format and the module check against real files. Tests that
 * touch the disk start from an emptied directory of their own, named after the test and the
 * process, so leftovers of an earlier run cannot affect them.
 */
#include "designer/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace mdbcare::designer {
namespace {

namespace fs = std::filesystem;

fs::path Dir(const char* name) {
  const fs::path d = fs::path(::testing::TempDir()) / (name + std::string("_") + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(DefaultSettingsFile, FollowsXdgConfigHomeThenHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer that getenv returned; old_xdg serves
  // afterwards only to tell unset from set.
  const std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(DefaultSettingsFile(), fs::path("/cfg/mdbcare/designer-packages"));
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DefaultSettingsFile(), fs::path("/home/someone/.config/mdbcare/designer-packages"));
  if (old_xdg)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

TEST(PackageSettings, RoundTripWithBlanksInPathsAndAMissingFileIsEmpty) {
  const fs::path d = Dir("settings_roundtrip");
  PackageSettings s(d / "sub" / "designer-packages");
  EXPECT_TRUE(s.Load().empty());
  // Covers a blank in the path, a negative time, and a zero hash that needs padding to 16 digits.
  std::vector<RememberedPackage> list = {
      {"/opt/pkg/My Package.so", {123, -5, 0x0123456789abcdefull}},
      {"/b.so", {0, 1700000000000000000, 0}},
  };
  s.Save(list);
  const auto back = s.Load();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].path, "/opt/pkg/My Package.so");
  EXPECT_EQ(back[0].fingerprint, list[0].fingerprint);
  EXPECT_EQ(back[1].fingerprint, list[1].fingerprint);
  EXPECT_FALSE(fs::exists(d / "sub" / "designer-packages.new"));
}

TEST(PackageSettings, ADamagedLineIsAnErrorNamingTheLine) {
  const fs::path d = Dir("settings_damaged");
  // In turn: a hash that is not hexadecimal, no path, a size that is not a number, a wrong first
  // word, and a relative path.
  for (const char* bad :
       {"package 1 2 zz23456789abcdef /a.so", "package 1 2 0123456789abcdef", "package x 2 0123456789abcdef /a.so",
        "pkg 1 2 0123456789abcdef /a.so", "package 1 2 0123456789abcdef relative.so"}) {
    // The temporary stream closes at the end of this statement, so Load sees the whole text; the
    // header makes the bad line number 2.
    std::ofstream(d / "f") << "# header\n" << bad << "\n";
    try {
      PackageSettings(d / "f").Load();
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(":2: not a package line"), std::string::npos) << e.what();
    }
  }
}

TEST(CheckModule, TellsUnchangedChangedAndMissingApart) {
  const fs::path d = Dir("settings_check");
  const fs::path m = d / "m.so";
  std::ofstream(m) << "module bytes";
  RememberedPackage p{m.string(), FingerprintOf(m)};
  EXPECT_EQ(p.fingerprint.size, 12u);
  EXPECT_EQ(CheckModule(p), ModuleState::kUnchanged);
  fs::last_write_time(m, fs::last_write_time(m) + std::chrono::hours(1));
  EXPECT_EQ(CheckModule(p), ModuleState::kUnchanged);  // touched, same contents
  // Still 12 bytes, so only the hash can reveal the change.
  std::ofstream(m) << "module bytez";                  // same size, other contents
  EXPECT_EQ(CheckModule(p), ModuleState::kChanged);
  fs::remove(m);
  EXPECT_EQ(CheckModule(p), ModuleState::kMissing);
  // The path exists again, but as a directory, which is not a regular file.
  fs::create_directory(m);
  EXPECT_EQ(CheckModule(p), ModuleState::kMissing);
}

}  // namespace
}  // namespace mdbcare::designer
