// Where the designer tests find the freshly built modules and programs:
// under MDBCARE_BUILD_DIR, which CTest sets. Tests skip when it is unset.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mdbcare::designer::testing {

inline std::filesystem::path BuildDir() {
  const char* d = std::getenv("MDBCARE_BUILD_DIR");
  return d == nullptr ? std::filesystem::path() : std::filesystem::path(d);
}

// The real package module.
inline std::string RealModule() { return (BuildDir() / "Mdbcare" / "Mdbcare.so").string(); }
// A test module of designer/CMakeLists.txt, by target name.
inline std::string Fixture(const std::string& name) { return (BuildDir() / "designer" / (name + ".so")).string(); }
inline std::string DesignerProgram() { return (BuildDir() / "designer" / "mdbcare-designer").string(); }

// A fresh, empty directory for one test, unique to this process so that
// builds tested side by side do not meet.
inline std::filesystem::path FreshDir(const std::string& name) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("designer_" + name + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#define MDBCARE_NEED_BUILD_DIR()                                                    \
  do {                                                                              \
    if (::mdbcare::designer::testing::BuildDir().empty())                           \
      GTEST_SKIP() << "MDBCARE_BUILD_DIR is not set (run the tests through CTest)"; \
  } while (0)

}  // namespace mdbcare::designer::testing
