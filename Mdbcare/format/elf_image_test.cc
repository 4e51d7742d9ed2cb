#include "Mdbcare/format/elf_image.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace mdbcare::package {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const char* name) {
  const char* dir = std::getenv("MDBCARE_BUILD_DIR");
  if (dir == nullptr) return {};
  return (fs::path(dir) / "Mdbcare" / "format" / name).string();
}

class ElfFixture : public testing::Test {
 protected:
  void SetUp() override {
    sysv_ = Fixture("elf_symbols_sysv.so");
    gnu_ = Fixture("elf_symbols_gnu.so");
    if (sysv_.empty() || !fs::exists(sysv_)) GTEST_SKIP() << "run under CTest";
  }
  std::string Copy(const std::string& from, const char* name) {
    const std::string to = (fs::path(testing::TempDir()) / (std::to_string(getpid()) + "_" + name)).string();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  }
  std::string sysv_, gnu_;
};

TEST_F(ElfFixture, ReadsSectionsAndDynamicSymbols) {
  const ElfImage img = ElfImage::Open(sysv_);
  EXPECT_TRUE(img.is64());
  EXPECT_EQ(img.file_type(), kEtDyn);
  ASSERT_NE(img.FindSection(".dynsym"), nullptr);
  ASSERT_NE(img.FindSectionOfType(kShtHash), nullptr);
  bool found = false;
  for (const ElfSymbol& s : img.Symbols(kShtDynsym)) {
    if (s.name == "FixtureSecond") found = s.defined();
  }
  EXPECT_TRUE(found);
}

TEST_F(ElfFixture, RenamedSymbolIsFoundByTheLoaderUnderItsNewName) {
  const std::string path = Copy(sysv_, "renamed.so");
  ElfImage img = ElfImage::Open(path);
  RenameDynamicSymbol(img, "_GetPackageInfoTable", "@GetPackageInfoTable");
  WriteWholeFile(path, img.data());

  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto fn = reinterpret_cast<int (*)()>(dlsym(h, "@GetPackageInfoTable"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(dlsym(h, "_GetPackageInfoTable"), nullptr);
  // The rebuilt hash table still finds every other symbol.
  for (const char* name : {"FixtureFirst", "FixtureSecond", "FixtureThird"}) {
    EXPECT_NE(dlsym(h, name), nullptr) << name;
  }
  dlclose(h);
  // The static symbol table was renamed too.
  bool in_symtab = false;
  for (const ElfSymbol& s : ElfImage::Open(path).Symbols(kShtSymtab)) {
    in_symtab = in_symtab || s.name == "@GetPackageInfoTable";
  }
  EXPECT_TRUE(in_symtab);
}

TEST_F(ElfFixture, RenameRefusesWhatItCannotDoSafely) {
  ElfImage img = ElfImage::Open(sysv_);
  EXPECT_THROW(RenameDynamicSymbol(img, "FixtureFirst", "Longer_name_x"), FormatError);
  EXPECT_THROW(RenameDynamicSymbol(img, "NoSuchSymbol", "NoSuchSymbox"), FormatError);
  ElfImage gnu = ElfImage::Open(gnu_);
  EXPECT_THROW(RenameDynamicSymbol(gnu, "_GetPackageInfoTable", "@GetPackageInfoTable"), FormatError);
}

TEST_F(ElfFixture, DamagedFilesAreFormatErrors) {
  const Bytes good = ReadWholeFile(sysv_);
  EXPECT_THROW(ElfImage::Parse(Bytes{'n', 'o', 't', ' ', 'e', 'l', 'f'}, "x"), FormatError);
  for (std::size_t n : {std::size_t{0}, std::size_t{16}, std::size_t{63}, good.size() / 2, good.size() - 1}) {
    EXPECT_THROW(ElfImage::Parse(Bytes(good.begin(), good.begin() + n), "x"), FormatError) << n;
  }
  Bytes big_endian = good;
  big_endian[5] = 2;
  EXPECT_THROW(ElfImage::Parse(big_endian, "x"), FormatError);
  Bytes bad_names = good;
  bad_names[62] = 0xff;  // e_shstrndx
  bad_names[63] = 0xff;
  EXPECT_THROW(ElfImage::Parse(bad_names, "x"), FormatError);
}

TEST(ElfHash, KnownValues) {
  EXPECT_EQ(ElfHash(""), 0u);
  EXPECT_EQ(ElfHash("a"), 0x61u);
  EXPECT_EQ(ElfHash("ab"), 0x672u);  // (0x61 << 4) + 0x62
  // Long names fold the high nibble back in and stay below 2^28.
  EXPECT_LT(ElfHash("a_rather_long_symbol_name_for_folding"), 1u << 28);
}

}  // namespace
}  // namespace mdbcare::package
