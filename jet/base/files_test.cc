// The file-handle layer under the engine's operations: every handle of an
// operation reads the one file it opened, even when another file is
// renamed over its name meanwhile (as a compaction elsewhere does), and a
// name that is not a regular file is refused at once.
#include "jet/testing/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "jet/base/env.h"
#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/row.h"
#include "jet/read/database.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify.h"
#include "jet/write/compact.h"

namespace jet {
namespace {

namespace fs = std::filesystem;

using testing::CorpusPath;
using testing::TempDir;

// Each user table with its number of live rows: what tells two databases
// apart here.
std::vector<std::pair<std::string, size_t>> Contents(const std::string& path) {
  std::unique_ptr<Database> db = Database::Open(Env::Default(), path, {});
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& t : db->Tables()) {
    if (t.is_system()) continue;
    TableScanner scan(*db, db->GetTableDef(t.tdef_page()));
    RowRecord rec;
    size_t n = 0;
    while (scan.Next(&rec)) ++n;
    out.emplace_back(t.name, n);
  }
  return out;
}

// Renames `other` over `name` at the moment given: after the first open
// of `name` (a reader has begun), or when the destination is created (a
// compaction has begun).
class RenameOverEnv final : public ForwardingEnv {
 public:
  enum class When { kFirstOpen, kCreate };
  RenameOverEnv(When when, std::string name, std::string other)
      : ForwardingEnv(Env::Default()), when_(when), name_(std::move(name)), other_(std::move(other)) {}
  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path, bool lock_shared) override {
    std::unique_ptr<RandomAccessFile> f = ForwardingEnv::OpenForRead(path, lock_shared);
    if (when_ == When::kFirstOpen && path == name_) Swap();
    return f;
  }
  std::unique_ptr<WritableFile> CreateExclusive(const std::string& path, unsigned mode) override {
    if (when_ == When::kCreate) Swap();
    return ForwardingEnv::CreateExclusive(path, mode);
  }
  bool swapped() const { return swapped_; }

 private:
  void Swap() {
    if (swapped_) return;
    swapped_ = true;
    fs::rename(other_, name_);
  }
  When when_;
  std::string name_, other_;
  bool swapped_ = false;
};

TEST(Files, EveryThreadOfAnOperationReadsTheFileItOpened) {
  TempDir dir;
  const std::string a = CorpusPath("generated/mixed-v2003.mdb"), b = CorpusPath("generated/memo-ole-v2003.mdb");
  const auto expected = Contents(a);
  ASSERT_NE(expected, Contents(b));

  {
    SCOPED_TRACE("a compaction");
    fs::copy_file(a, dir / "src.mdb");
    fs::copy_file(b, dir / "other.mdb");
    RenameOverEnv env(RenameOverEnv::When::kCreate, dir / "src.mdb", dir / "other.mdb");
    CompactOptions options;
    options.env = &env;
    CompactDatabase(dir / "src.mdb", dir / "out.mdb", options);
    EXPECT_TRUE(env.swapped());
    EXPECT_EQ(Contents(dir / "out.mdb"), expected);
  }
  {
    SCOPED_TRACE("a verification on several threads");
    fs::remove(dir / "src.mdb");
    fs::copy_file(a, dir / "src.mdb");
    fs::copy_file(b, dir / "other.mdb");
    RenameOverEnv env(RenameOverEnv::When::kFirstOpen, dir / "src.mdb", dir / "other.mdb");
    VerifyOptions options;
    options.threads = 4;
    options.split_pages = 8;  // the tables in parts too, on more handles
    VerifyReport on_opened = VerifyDatabase(&env, dir / "src.mdb", options);
    EXPECT_TRUE(env.swapped());
    VerifyReport expected_report = VerifyDatabase(Env::Default(), a, options);
    EXPECT_EQ(on_opened.findings.size(), expected_report.findings.size());
    EXPECT_EQ(on_opened.space.tables.size(), expected_report.space.tables.size());
    EXPECT_EQ(on_opened.space.total_pages, expected_report.space.total_pages);
  }
}

TEST(Files, DuplicatesShareTheOpenFileAndItsLock) {
  TempDir dir;
  fs::copy_file(CorpusPath("generated/mixed-v2003.mdb"), dir / "db.mdb");
  std::unique_ptr<RandomAccessFile> dup;
  {
    std::unique_ptr<RandomAccessFile> first = Env::Default()->OpenForRead(dir / "db.mdb", /*lock_shared=*/true);
    dup = first->Duplicate();
    ASSERT_NE(dup, nullptr);
  }
  fs::remove(dir / "db.mdb");  // the handle still reads the file it opened
  uint8_t head[4];
  EXPECT_EQ(dup->Read(0, 4, head), 4u);
  EXPECT_EQ(head[0], 0);
  EXPECT_EQ(head[1], 1);
  fs::copy_file(CorpusPath("generated/mixed-v2003.mdb"), dir / "db2.mdb");
  std::unique_ptr<RandomAccessFile> locked = Env::Default()->OpenForRead(dir / "db2.mdb", true);
  std::unique_ptr<RandomAccessFile> other = locked->Duplicate();
  locked.reset();
  int fd = ::open((dir / "db2.mdb").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the shared lock went with the first handle";
  other.reset();
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// A read into parts gives each part the bytes one Read of the whole
// stretch gives, and the same count, whether the file reads into the parts
// itself (a file on disk, with more parts than one call takes) or through
// one Read (a file in memory); a stretch cut by the end of the file too.
TEST(Files, ReadPartsReadsWhatOneReadDoes) {
  TempDir dir;
  constexpr size_t kEach = 256;
  Bytes content(80 * kEach + 100);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31 + i / 7);
  {
    std::unique_ptr<WritableFile> w = Env::Default()->CreateExclusive(dir / "f.bin");
    w->Write(0, content.data(), content.size());
    w->Close();
  }
  std::unique_ptr<RandomAccessFile> disk = Env::Default()->OpenForRead(dir / "f.bin");
  MemoryFile memory(content);
  struct Case {
    uint64_t offset;
    size_t count;
  };
  const Case cases[] = {{0, 4}, {76 * kEach, 8}, {80 * kEach + 100, 2}, {0, 80}, {100, 81}, {kEach, 1}};
  for (RandomAccessFile* file : {disk.get(), static_cast<RandomAccessFile*>(&memory)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (file == disk.get() ? "disk" : "memory") << ", offset " << c.offset << ", "
                                        << c.count << " parts");
      Bytes whole(kEach * c.count);
      const size_t want = file->Read(c.offset, whole.size(), whole.data());
      std::vector<Bytes> parts(c.count, Bytes(kEach, 0xEE));
      std::vector<uint8_t*> bufs;
      for (Bytes& p : parts) bufs.push_back(p.data());
      EXPECT_EQ(file->ReadParts(c.offset, kEach, bufs.data(), c.count), want);
      for (size_t k = 0; k < c.count && k * kEach < want; ++k) {
        const size_t n = std::min(kEach, want - k * kEach);
        EXPECT_TRUE(std::equal(parts[k].begin(), parts[k].begin() + n, whole.begin() + k * kEach)) << "part " << k;
      }
    }
  }
}

TEST(Files, ANameThatIsNotARegularFileIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.mdb").c_str(), 0644), 0);
  fs::create_directory(dir / "dir.mdb");
  struct Case {
    std::string name;
    const char* says;
  };
  const Case cases[] = {{dir / "pipe.mdb", "named pipe"}, {dir / "dir.mdb", "directory"}, {"/dev/null", "device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Env::Default()->OpenForRead(c.name, false);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kFileNotFound);
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace jet
