// The spill store: records beyond a memory budget in a scratch file, and
// the external sort over it, against an in-memory sort, with the disk
// failing in each way, and the file given back on every way out.
#include "jet/base/spill_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/cancel.h"
#include "jet/base/error.h"
#include "jet/base/memory_env.h"

namespace jet {
namespace {

namespace fs = std::filesystem;

// Records of a key (few values, so that many are equal) and the number of
// the record, in variable or fixed size; ordered by the key alone.
Bytes Record(uint16_t key, uint32_t number, size_t size) {
  Bytes r(size);
  StoreU16(r.data(), key);
  StoreU32(r.data() + 2, number);
  for (size_t i = 6; i < size; ++i) r[i] = static_cast<uint8_t>(number * 31 + i);
  return r;
}
bool ByKey(std::span<const uint8_t> a, std::span<const uint8_t> b) { return LoadU16(a.data()) < LoadU16(b.data()); }

std::vector<Bytes> RandomRecords(size_t n, size_t fixed, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> v;
  for (size_t i = 0; i < n; ++i) {
    size_t size = fixed ? fixed : 6 + rng() % 90;
    v.push_back(Record(static_cast<uint16_t>(rng() % 500), static_cast<uint32_t>(i), size));
  }
  return v;
}

std::vector<Bytes> SortAll(ExternalSorter& s, const std::vector<Bytes>& in) {
  for (const Bytes& r : in) s.Add(r);
  s.Finish();
  std::vector<Bytes> out;
  std::span<const uint8_t> r;
  while (s.Next(&r)) out.emplace_back(r.begin(), r.end());
  return out;
}

// The order of a stable in-memory sort, record for record, whether the
// records fit the budget, spill in runs merged in one pass, or spill so
// many runs that they are merged in several.
TEST(ExternalSorter, GivesTheOrderOfAStableSortInEveryRegime) {
  struct Case {
    const char* name;
    size_t records, fixed, budget;
    bool spills, passes;
  };
  const Case cases[] = {
      {"in memory", 5000, 0, size_t{64} << 20, false, false},
      {"nothing at all", 0, 0, 1024, false, false},
      {"one run merged with itself", 300, 16, 8192, true, false},
      {"runs merged in one pass", 40000, 0, size_t{1} << 20, true, false},
      {"fixed-size runs merged in one pass", 40000, 12, size_t{512} << 10, true, false},
      {"a tiny budget: many passes", 20000, 0, 2048, true, true},
      {"fixed size, tiny budget", 20000, 24, 4096, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryEnv env;
    std::vector<Bytes> in = RandomRecords(c.records, c.fixed, 3);
    ExternalSorter::Options o;
    o.memory_budget = c.budget;
    o.record_size = c.fixed;
    ExternalSorter s(&env, "out.mdb", ByKey, o);
    std::vector<Bytes> out = SortAll(s, in);
    std::vector<Bytes> want = in;
    std::stable_sort(want.begin(), want.end(), [](const Bytes& a, const Bytes& b) { return ByKey(a, b); });
    EXPECT_TRUE(out == want);
    EXPECT_EQ(s.records(), c.records);
    EXPECT_EQ(s.runs_spilled() > 0, c.spills) << s.runs_spilled();
    EXPECT_EQ(s.merge_passes() > 0, c.passes) << s.merge_passes();
    // Given back as soon as the last record was read.
    EXPECT_EQ(env.scratch_files(), 0);
    std::span<const uint8_t> r;
    EXPECT_FALSE(s.Next(&r));
  }
}

TEST(ExternalSorter, ARecordLargerThanTheBudgetTakesARunOfItsOwn) {
  MemoryEnv env;
  std::vector<Bytes> in = {Record(5, 0, 100), Record(2, 1, 5000), Record(9, 2, 10), Record(2, 3, 7000)};
  ExternalSorter::Options o;
  o.memory_budget = 1024;
  ExternalSorter s(&env, "out.mdb", ByKey, o);
  std::vector<Bytes> out = SortAll(s, in);
  EXPECT_TRUE(out == (std::vector<Bytes>{in[1], in[3], in[0], in[2]}));
}

// An Env whose scratch files cannot be created, or fill the disk after a
// number of bytes; on the memory Env, which counts the files open.
class ScratchFaultEnv final : public ForwardingEnv {
 public:
  ScratchFaultEnv(Env* base, bool fail_create, uint64_t room) : ForwardingEnv(base), fail_(fail_create), room_(room) {}
  std::unique_ptr<ScratchFile> CreateScratchFile(const std::string& near) override {
    ++created_;
    if (fail_) throw Error(ErrorCode::kWriteFailed, "injected: cannot create a scratch file beside " + near);
    return std::make_unique<Full>(ForwardingEnv::CreateScratchFile(near), room_);
  }
  int created() const { return created_; }

 private:
  class Full final : public ScratchFile {
   public:
    Full(std::unique_ptr<ScratchFile> f, uint64_t room) : f_(std::move(f)), room_(room) {}
    void Write(uint64_t offset, const uint8_t* data, size_t n) override {
      if (offset + n > room_) throw Error(ErrorCode::kDiskFull, "injected: no space left on device");
      f_->Write(offset, data, n);
    }
    size_t Read(uint64_t offset, size_t n, uint8_t* buf) override { return f_->Read(offset, n, buf); }

   private:
    std::unique_ptr<ScratchFile> f_;
    uint64_t room_;
  };
  bool fail_;
  uint64_t room_;
  int created_ = 0;
};

// Every failure raises its own error out of Add or Finish, and the scratch
// file is gone once the sorter is; a sorter that never spills never
// creates one.
TEST(ExternalSorter, FailuresRaiseAndGiveTheFileBack) {
  struct Case {
    const char* name;
    bool fail_create;
    uint64_t room;
    bool cancel;
    ErrorCode code;
  };
  const Case cases[] = {
      {"the file cannot be created", true, 0, false, ErrorCode::kWriteFailed},
      {"the disk fills in the first run", false, 1000, false, ErrorCode::kDiskFull},
      {"the disk fills while merging", false, 1500000, false, ErrorCode::kDiskFull},
      {"cancelled", false, UINT64_MAX, true, ErrorCode::kCancelled},
  };
  // About 1.2 MB of records: runs of 32 KiB, more than one pass merges.
  std::vector<Bytes> in = RandomRecords(20000, 0, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryEnv mem;
    ScratchFaultEnv env(&mem, c.fail_create, c.room);
    CancelFlag flag;
    ExternalSorter::Options o;
    o.memory_budget = size_t{32} << 10;
    o.cancel = &flag;
    try {
      auto s = std::make_unique<ExternalSorter>(&env, "out.mdb", ByKey, o);
      for (size_t i = 0; i < in.size(); ++i) {
        if (c.cancel && i == in.size() / 2) flag.Request();
        s->Add(in[i]);
      }
      s->Finish();
      std::span<const uint8_t> r;
      while (s->Next(&r)) {
      }
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
    EXPECT_EQ(env.created(), 1);
    EXPECT_EQ(mem.scratch_files(), 0);
  }
  MemoryEnv mem;
  ScratchFaultEnv env(&mem, true, 0);
  ExternalSorter s(&env, "out.mdb", ByKey);
  EXPECT_EQ(SortAll(s, in).size(), in.size());
  EXPECT_EQ(env.created(), 0);
}

TEST(SpillFile, ReadsBackWhatWasAppendedFromBufferOrFile) {
  MemoryEnv env;
  SpillFile f(&env, "out.mdb");
  EXPECT_FALSE(f.created());
  std::vector<Bytes> parts;
  std::vector<uint64_t> offsets;
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    // Sizes around the write buffer's too, so some parts straddle it.
    size_t n = i % 50 == 7 ? (size_t{1} << 20) + 3 : rng() % 20000;
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    offsets.push_back(f.Append(b));
    parts.push_back(std::move(b));
    // The latest part, still in the buffer, and an early one, in the file.
    Bytes back(parts.back().size());
    f.Read(offsets.back(), back.size(), back.data());
    EXPECT_TRUE(back == parts.back());
  }
  for (size_t i = 0; i < parts.size(); i += 7) {
    Bytes back(parts[i].size());
    f.Read(offsets[i], back.size(), back.data());
    EXPECT_TRUE(back == parts[i]) << i;
  }
  uint8_t b[2];
  EXPECT_THROW(f.Read(f.size() - 1, 2, b), Error);
  EXPECT_EQ(env.scratch_files(), 1);
  f.Clear();
  EXPECT_EQ(env.scratch_files(), 0);
  EXPECT_EQ(f.size(), 0u);
}

// A process killed while its spill file holds runs leaves nothing in the
// directory: the file never had a name there.
TEST(SpillFile, AKilledProcessLeavesNothingBehind) {
  std::string tmpl = (fs::temp_directory_path() / "spill_test.XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ExternalSorter::Options o;
    o.memory_budget = 4096;
    ExternalSorter s(Env::Default(), dir + "/out.mdb", ByKey, o);
    for (const Bytes& r : RandomRecords(5000, 0, 6)) s.Add(r);
    if (s.runs_spilled() > 0) ::kill(::getpid(), SIGKILL);
    ::_exit(2);  // nothing spilled: the test shows nothing
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace jet
