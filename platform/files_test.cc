/*
 * Tests name splitting with a table and the file operations on real files in a scratch directory.
 * The fixture empties and recreates that directory for each test. The replacement tests cover what
 * is carried over from the old file, the refusals, and the special cases of a missing target and
 * of a file replaced by itself.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The same text can split differently by rule: "/data/x.y/shop.mdb" has no directory part under
// kWindows, and "a\\b.mdb" has none under kPosix.
TEST(FileNameTest, ExtensionAndPathUnderBothRules) {
  struct Case {
    const char* name;
    PathRules rules;
    const char* ext;
    const char* path;
  };
  const Case cases[] = {
      {"C:\\Data\\shop.mdb", PathRules::kWindows, ".mdb", "C:\\Data\\"},
      {"D:\\shop.mdb", PathRules::kWindows, ".mdb", "D:\\"},
      {"D:shop.mdb", PathRules::kWindows, ".mdb", "D:"},
      {"C:\\Data.old\\shop", PathRules::kWindows, "", "C:\\Data.old\\"},
      {"data\\shop.MDB", PathRules::kWindows, ".MDB", "data\\"},
      {"shop.mdb.bak", PathRules::kWindows, ".bak", ""},
      {"/data/x.y/shop.mdb", PathRules::kWindows, ".mdb", ""},  // '/' is no separator here
      {"/data/shop.mdb", PathRules::kPosix, ".mdb", "/data/"},
      {"/data.d/shop", PathRules::kPosix, "", "/data.d/"},
      {"data/shop.mdb", PathRules::kPosix, ".mdb", "data/"},
      {"shop.mdb", PathRules::kPosix, ".mdb", ""},
      {"shop.", PathRules::kPosix, ".", ""},
      {"a\\b.mdb", PathRules::kPosix, ".mdb", ""},  // a backslash is part of a name here
      {"", PathRules::kPosix, "", ""},
      {"/", PathRules::kPosix, "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractFileExt(c.name, c.rules), c.ext);
    EXPECT_EQ(ExtractFilePath(c.name, c.rules), c.path);
  }
  EXPECT_EQ(ExtractFilePath("/d/shop.mdb"), "/d/");  // native rules are POSIX
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes that run at the same time.
    dir_ = fs::temp_directory_path() / ("files_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

 public:
  // Public because the setup lambdas below reach these helpers through a FilesTest reference,
  // which protected access would not allow from a derived test class.
  std::string P(const char* name) const { return (dir_ / name).string(); }
  static void Write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(FilesTest, ExistsOnlyForRegularFiles) {
  Write(P("a.mdb"), "x");
  fs::create_directory(P("d.mdb"));
  fs::create_symlink(P("a.mdb"), P("link.mdb"));
  EXPECT_TRUE(FileExists(P("a.mdb")));
  // The link counts as a regular file because the check follows it to a.mdb.
  EXPECT_TRUE(FileExists(P("link.mdb")));
  EXPECT_FALSE(FileExists(P("d.mdb")));
  EXPECT_FALSE(FileExists(P("none.mdb")));
  EXPECT_FALSE(FileExists(""));
}

TEST_F(FilesTest, DeleteAndRenameRefuseAnExistingTarget) {
  Write(P("a"), "A");
  Write(P("b"), "B");
  EXPECT_FALSE(RenameFile(P("a"), P("b")));
  // The refused rename must leave the existing file's content alone.
  EXPECT_EQ(Read(P("b")), "B");
  EXPECT_TRUE(RenameFile(P("a"), P("c")));
  EXPECT_EQ(Read(P("c")), "A");
  EXPECT_FALSE(FileExists(P("a")));
  EXPECT_TRUE(DeleteFile(P("c")));
  // The second delete fails because the name is already gone.
  EXPECT_FALSE(DeleteFile(P("c")));
}

TEST_F(FilesTest, ReplaceKeepsPermissionsAndOwnerAndIsNeverWithoutTheTarget) {
  Write(P("shop.mdb"), "old");
  Write(P("kepTemp.mdb"), "new");
  ASSERT_EQ(chmod(P("shop.mdb").c_str(), 0640), 0);
  // The two modes differ, so finding 0640 afterwards proves it came from the old target.
  ASSERT_EQ(chmod(P("kepTemp.mdb").c_str(), 0666), 0);
  // Only root may give a file to an arbitrary owner, so the ownership part is skipped for other
  // users.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(P("shop.mdb").c_str(), 4321, 8765), 0);
  }
  std::string error;
  ASSERT_TRUE(ReplaceFile(P("kepTemp.mdb"), P("shop.mdb"), &error)) << error;
  EXPECT_EQ(Read(P("shop.mdb")), "new");
  EXPECT_FALSE(fs::exists(P("kepTemp.mdb")));
  struct stat st;
  ASSERT_EQ(stat(P("shop.mdb").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
}

TEST_F(FilesTest, ReplaceFailsAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(FilesTest&)> setup;
    const char* mentions;
  };
  // Each case names a fragment of the expected message, which shows that the intended check
  // refused and not some other one.
  const Case cases[] = {
      {"no replacement", [](FilesTest& t) { Write(t.P("shop.mdb"), "old"); }, "cannot open"},
      {"target is a symbolic link",
       [](FilesTest& t) {
         Write(t.P("real.mdb"), "old");
         // The relative link text is resolved from the link's own directory, so it reaches
         // real.mdb beside it.
         fs::create_symlink("real.mdb", t.P("shop.mdb"));
         Write(t.P("kepTemp.mdb"), "new");
       },
       "symbolic link"},
      {"target has two hard links",
       [](FilesTest& t) {
         Write(t.P("real.mdb"), "old");
         fs::create_hard_link(t.P("real.mdb"), t.P("shop.mdb"));
         Write(t.P("kepTemp.mdb"), "new");
       },
       "hard links"},
      {"target is a directory",
       [](FilesTest& t) {
         Write(t.P("kepTemp.mdb"), "new");
         // A directory is neither a link nor a regular file, so it passes those checks and is
         // refused only at the rename.
         fs::create_directory(t.P("shop.mdb"));
       },
       "cannot rename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty directory, since leftover links or files would change which
    // check fires.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.setup(*this);
    std::string error;
    EXPECT_FALSE(ReplaceFile(P("kepTemp.mdb"), P("shop.mdb"), &error));
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(P("shop.mdb")));
    if (fs::exists(P("real.mdb"))) {  // the link and the file it names are as they were
      EXPECT_EQ(Read(P("real.mdb")), "old");
      // Reads through the symbolic link in one case and the second hard link in the other.
      EXPECT_EQ(Read(P("shop.mdb")), "old");
    }
  }
  // Looks at the files of the last case, the directory target, because the loop clears the
  // directory only before a case.
  EXPECT_EQ(Read(P("kepTemp.mdb")), "new");  // the copy stays where it was
}

TEST_F(FilesTest, ReplaceKeepsExtendedAttributes) {
  Write(P("shop.mdb"), "old");
  Write(P("kepTemp.mdb"), "new");
  // Some file systems do not take user attributes, and then there is nothing to test.
  if (setxattr(P("shop.mdb").c_str(), "user.mdbcare", "kept", 4, 0) != 0) GTEST_SKIP() << "no user.* attributes here";
  std::string error;
  ASSERT_TRUE(ReplaceFile(P("kepTemp.mdb"), P("shop.mdb"), &error)) << error;
  // Zero-filled because the attribute is stored as 4 bytes without a terminator, and the array is
  // read as a C string below.
  char value[16] = {};
  EXPECT_EQ(getxattr(P("shop.mdb").c_str(), "user.mdbcare", value, sizeof value), 4);
  EXPECT_EQ(std::string(value), "kept");
}

TEST_F(FilesTest, ReplaceOntoItselfKeepsTheFile) {
  Write(P("kepTemp.mdb"), "same");
  std::string error;
  // Renaming a file to its own name succeeds and does nothing, so the content must survive.
  EXPECT_TRUE(ReplaceFile(P("kepTemp.mdb"), P("kepTemp.mdb"), &error)) << error;
  EXPECT_EQ(Read(P("kepTemp.mdb")), "same");
}

TEST_F(FilesTest, ReplaceWithoutATargetGivesTheName) {
  Write(P("kepTemp.mdb"), "new");
  std::string error;
  // With no target there is no metadata to copy, and the replacement is flushed and renamed as it
  // is.
  EXPECT_TRUE(ReplaceFile(P("kepTemp.mdb"), P("shop.mdb"), &error)) << error;
  EXPECT_EQ(Read(P("shop.mdb")), "new");
}

}  // namespace
}  // namespace platform
