// Copies of whole files (the damaged original a repair keeps) and scratch
// files (the spill of large working sets), through the POSIX Env with its
// kernel calls replaced to take every path, and through the memory Env.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/env.h"
#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/base/posix_env.h"

namespace jet {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "file_copy_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(path_)) v.push_back(e.path().filename().string());
    return v;
  }

 private:
  std::string path_;
};

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void WriteAll(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Open descriptors of this process: a scratch file given back closes its
// own, and only then is its space free.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Kernel calls that answer as a file system without them would.
int NoClone(int, int) {
  errno = EOPNOTSUPP;
  return -1;
}
ssize_t NoCopyRange(int, off_t*, int, off_t*, size_t) {
  errno = EXDEV;
  return -1;
}
ssize_t NothingCopied(int, off_t*, int, off_t*, size_t) { return 0; }
// A clone done by copying, so that the clone path is taken on any file
// system; and one that copies only half, as if the file shrank meanwhile.
int CloneByCopy(int src, int dst) {
  off_t in = 0, out = 0;
  while (::copy_file_range(src, &in, dst, &out, 1 << 30, 0) > 0) {
  }
  return 0;
}
int CloneHalf(int src, int dst) {
  off_t in = 0, out = 0;
  off_t size = ::lseek(src, 0, SEEK_END);
  return ::copy_file_range(src, &in, dst, &out, static_cast<size_t>(size / 2), 0) >= 0 ? 0 : -1;
}
// The kernel copies the first MiB, then answers `err`.
template <int err>
ssize_t FailAfterOneMiB(int src, off_t* in, int dst, off_t* out, size_t n) {
  if (*in >= (1 << 20)) {
    errno = err;
    return -1;
  }
  return ::copy_file_range(src, in, dst, out, std::min<size_t>(n, size_t{1} << 20), 0);
}

// Larger than the sequential copy's chunk, and not a multiple of a page.
const size_t kSize = (size_t{17} << 20) + 4097;

// Each path copies the whole file; a failure midway raises with the
// disk's reason and leaves the source as it was.
TEST(FileCopy, EveryPathCopiesTheWholeFileOrRaises) {
  struct Case {
    const char* name;
    KernelFileCopy calls;
    std::optional<FileCopyMethod> method;  // none: whatever this file system offers
    std::optional<ErrorCode> error;
  };
  const KernelFileCopy real = RealKernelFileCopy();
  const Case cases[] = {
      {"the real calls", real, std::nullopt, std::nullopt},
      {"a clone", {&CloneByCopy, real.copy_range}, FileCopyMethod::kClone, std::nullopt},
      {"no clone: the kernel copies", {&NoClone, real.copy_range}, FileCopyMethod::kCopyRange, std::nullopt},
      {"neither: large writes", {&NoClone, &NoCopyRange}, FileCopyMethod::kSequential, std::nullopt},
      {"a kernel that copies nothing", {&NoClone, &NothingCopied}, FileCopyMethod::kSequential, std::nullopt},
      {"the kernel stops after a MiB: the rest by writes",
       {&NoClone, &FailAfterOneMiB<ENOSYS>},
       FileCopyMethod::kSequential,
       std::nullopt},
      {"disk full after a MiB", {&NoClone, &FailAfterOneMiB<ENOSPC>}, std::nullopt, ErrorCode::kDiskFull},
      {"an I/O error after a MiB", {&NoClone, &FailAfterOneMiB<EIO>}, std::nullopt, ErrorCode::kWriteFailed},
      {"a clone of less than the file", {&CloneHalf, &NoCopyRange}, std::nullopt, ErrorCode::kReadFailed},
  };
  TempDir dir;
  const Bytes data = RandomBytes(kSize, 7);
  WriteAll(dir / "src", data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Env> env = NewPosixEnv(c.calls);
    auto from = env->OpenForRead(dir / "src");
    auto to = env->CreateExclusive(dir / "copy");
    try {
      FileCopyMethod m = env->CopyFileContents(*from, *to);
      to->Sync();
      to->Close();
      EXPECT_FALSE(c.error) << "no error";
      if (c.method) {
        EXPECT_EQ(m, *c.method);
      }
      EXPECT_TRUE(ReadAll(dir / "copy") == data);
    } catch (const Error& e) {
      EXPECT_EQ(c.error, e.code()) << e.what();
    }
    EXPECT_TRUE(ReadAll(dir / "src") == data);
    fs::remove(dir / "copy");
  }
}

// A wrapper between the engine and the file (a fault Env, the memory Env)
// sees every byte: the copy goes through its handles.
TEST(FileCopy, HandlesOfAnotherKindAreCopiedThroughTheirOwnCalls) {
  TempDir dir;
  const Bytes data = RandomBytes(kSize, 9);
  {
    MemoryFile from(data);
    auto to = Env::Default()->CreateExclusive(dir / "copy");
    EXPECT_EQ(Env::Default()->CopyFileContents(from, *to), FileCopyMethod::kSequential);
    to->Close();
    EXPECT_TRUE(ReadAll(dir / "copy") == data);
  }
  MemoryEnv mem;
  mem.Put("a.mdb", data);
  auto from = mem.OpenForRead("a.mdb", false);
  auto to = mem.CreateExclusive("b.mdb", 0600);
  mem.CopyFileContents(*from, *to);
  EXPECT_TRUE(mem.Get("b.mdb") == data);
  // A source shorter than it said it was: it changed meanwhile.
  class Shrunk final : public RandomAccessFile {
   public:
    size_t Read(uint64_t offset, size_t n, uint8_t* buf) override {
      if (offset >= 100) return 0;
      size_t k = std::min<size_t>(n, 100 - offset);
      std::fill(buf, buf + k, 1);
      return k;
    }
    uint64_t Size() const override { return 1000; }
  } shrunk;
  auto to2 = mem.CreateExclusive("c.mdb", 0600);
  EXPECT_THROW(mem.CopyFileContents(shrunk, *to2), Error);
  auto to3 = Env::Default()->CreateExclusive(dir / "copy2");
  EXPECT_THROW(Env::Default()->CopyFileContents(shrunk, *to3), Error);
}

TEST(ScratchFile, HasNoNameAndIsGoneWithItsHandle) {
  TempDir dir;
  const size_t fds = OpenDescriptors();
  const Bytes data = RandomBytes(3 << 20, 10);
  {
    auto f = Env::Default()->CreateScratchFile(dir / "out.mdb");
    f->Write(0, data.data(), data.size());
    f->Write(data.size(), data.data(), 10);
    EXPECT_TRUE(dir.Names().empty());
    Bytes back(data.size() + 20);
    EXPECT_EQ(f->Read(0, back.size(), back.data()), data.size() + 10);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 10, back.begin() + static_cast<long>(data.size())));
  }
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_TRUE(dir.Names().empty());
  EXPECT_THROW(Env::Default()->CreateScratchFile(dir / "no-such-dir/out.mdb"), Error);

  MemoryEnv mem;
  {
    auto f = mem.CreateScratchFile("out.mdb");
    f->Write(5, data.data(), 100);
    uint8_t b[200];
    EXPECT_EQ(f->Read(0, sizeof b, b), 105u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, b + 5));
    EXPECT_EQ(mem.scratch_files(), 1);
    EXPECT_TRUE(mem.Names().empty());
  }
  EXPECT_EQ(mem.scratch_files(), 0);
}

}  // namespace
}  // namespace jet
