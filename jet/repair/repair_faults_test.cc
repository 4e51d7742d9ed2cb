// Repair under faults: a fault injected at every step of the way, and the
// repair process killed at random moments, never lose the original.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jet/base/env.h"
#include "jet/base/error.h"
#include "jet/base/posix_env.h"
#include "jet/repair/repair.h"
#include "jet/repair/repair_testing.h"
#include "jet/repair/salvage.h"
#include "jet/testing/fault_env.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify.h"
#include "jet/verify/verify_testing.h"

namespace jet::repair_testing {
namespace {

// A fault at every step of the way: the call fails with the fault, the
// original is byte for byte unchanged and nothing of the attempt is left
// behind; a fault after the rename (the directory flush) leaves the
// repaired database in place with the kept original beside it.
TEST(Repair, FaultsAtEveryStepNeverLoseTheOriginal) {
  TempDir dir("mdbcare-repair-faults");
  Original o("jet4/jackcess-indexTestV2000.mdb");
  StoreU16(&o.bytes()[o.SlotEntry(o.DataPages("Table1").at(0), 0)], 0x1FFF);
  fs::path file = dir.path() / "db.mdb";
  int steps = 0;
  for (int n = 1; n < 10000; ++n) {
    SCOPED_TRACE("fault at step " + std::to_string(n));
    dir.Clear();
    WriteFileBytes(file, o.bytes());
    // The n-th call that changes something on disk (create, write, sync,
    // close, permissions, rename, directory sync) fails with a full disk.
    testing::FaultEnv env;
    env.Fail(testing::FaultEnv::kStep, n, ErrorCode::kDiskFull);
    RepairOptions options;
    options.env = &env;
    bool renamed = false;
    try {
      RepairDatabase(file.string(), options);
      steps = n;
      break;
    } catch (const Error& e) {
      ASSERT_EQ(e.code(), ErrorCode::kDiskFull) << e.what();
      renamed = std::string(e.what()).find("sync dir") != std::string::npos && !dir.Names().empty() &&
                ReadFileBytes(file) != o.bytes();
    }
    if (renamed) {
      EXPECT_EQ(dir.Names(), (std::vector<std::string>{"db.damaged.mdb", "db.mdb"}));
      EXPECT_TRUE(VerifyDatabase(Env::Default(), file.string()).clean());
    } else {
      EXPECT_TRUE(ReadFileBytes(file) == o.bytes()) << "the file was changed";
    }
  }
  EXPECT_GT(steps, 5) << "the faults reached too few steps";
}

// The scratch files of a repair: the one that holds the pages salvage
// appends to its image, and the one that holds the index entries salvage
// keeps beyond its memory budget. When one cannot be made, or the disk
// fills while it is written (the compactor reading the rebuilt trees makes
// the image's write; reading the entries back, the entries'), the repair
// or the salvage fails with a full disk, the original is unchanged and
// nothing is left beside it.
TEST(Repair, AScratchFileThatFailsLeavesNothingBehind) {
  TempDir dir("mdbcare-repair-scratch");
  Original o("jet4/jackcess-indexTestV2000.mdb");
  StoreU16(&o.bytes()[o.SlotEntry(o.DataPages("Table1").at(0), 0)], 0x1FFF);
  const fs::path file = dir.path() / "db.mdb";
  for (bool entries : {false, true})
    for (bool at_creation : {true, false}) {
      SCOPED_TRACE(std::string(entries ? "index entries: " : "image: ") +
                   (at_creation ? "the scratch file cannot be made" : "the disk fills while it is written"));
      dir.Clear();
      WriteFileBytes(file, o.bytes());
      testing::FaultEnv faults;
      // The first scratch file cannot be made, or every write to one finds
      // the disk full.
      if (at_creation)
        faults.Fail(testing::FaultEnv::kScratch, 1, ErrorCode::kDiskFull);
      else
        faults.LimitScratch(0);
      try {
        if (entries) {
          // Every run of entries goes to the scratch file, the first the
          // salvage makes (the image's pages come after the rows).
          SalvageOptions options;
          options.scratch = &faults;
          options.scratch_near = file.string();
          options.memory_budget = 1;
          Salvage(o.bytes(), file.string(), options);
        } else {
          RepairOptions options;
          options.env = &faults;
          RepairDatabase(file.string(), options);
        }
        ADD_FAILURE() << "it did not fail";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::kDiskFull) << e.what();
      }
      EXPECT_EQ(faults.calls(testing::FaultEnv::kScratch), 1);
      EXPECT_TRUE(ReadFileBytes(file) == o.bytes());
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"db.mdb"});
    }
}

// The repair process killed at random moments: the original name always
// holds either the damaged original, byte for byte, or a sound repaired
// database - never neither.
TEST(Repair, KilledAtRandomMomentsNeverLosesTheOriginal) {
  const std::string tool = testing::BuildDir() + "/cli/jet_repair";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  TempDir dir("mdbcare-repair-kill");
  Original o("jet3/mdbtestdata-nwind.mdb");
  o.Fill(o.DataPages("Orders").at(2), 0);
  fs::path file = dir.path() / "db.mdb";
  std::mt19937 rng(42);
  int repaired = 0, original = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    dir.Clear();
    WriteFileBytes(file, o.bytes());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(tool.c_str(), tool.c_str(), file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(fs::exists(file));
    if (ReadFileBytes(file) == o.bytes()) {
      ++original;
    } else {
      ++repaired;
      VerifyReport v = VerifyDatabase(Env::Default(), file.string());
      EXPECT_TRUE(v.clean()) << Describe(v);
    }
  }
  std::printf("killed repairs: %d left the original, %d the repaired database\n", original, repaired);
}

// Kernel copy calls of a file system without clones, and of one without
// in-kernel copies either; and a kernel that copies half the file, then
// finds the disk full.
int NoClone(int, int) {
  errno = EOPNOTSUPP;
  return -1;
}
ssize_t NoCopyRange(int, off_t*, int, off_t*, size_t) {
  errno = ENOSYS;
  return -1;
}
ssize_t HalfThenDiskFull(int src, off_t* in, int dst, off_t* out, size_t n) {
  if (*in > 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::copy_file_range(src, in, dst, out, n / 2, 0);
}

// The damaged original is kept byte for byte by every means of copying it;
// a disk that fills in the middle of the copy fails the repair, leaves the
// original as it was and nothing of the attempt beside it.
TEST(Repair, KeepsTheOriginalByEveryMeansOfCopy) {
  TempDir dir("mdbcare-repair-copy");
  Original o("jet4/jackcess-indexTestV2000.mdb");
  StoreU16(&o.bytes()[o.SlotEntry(o.DataPages("Table1").at(0), 0)], 0x1FFF);
  fs::path file = dir.path() / "db.mdb";
  const KernelFileCopy real = RealKernelFileCopy();
  struct Case {
    const char* name;
    KernelFileCopy calls;
    bool disk_fills;
  };
  const Case cases[] = {
      {"the file system's own means", real, false},
      {"an in-kernel copy", {&NoClone, real.copy_range}, false},
      {"large writes", {&NoClone, &NoCopyRange}, false},
      {"the disk fills midway", {&NoClone, &HalfThenDiskFull}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : dir.Names()) fs::remove(dir.path() / name);
    WriteFileBytes(file, o.bytes());
    std::unique_ptr<Env> env = NewPosixEnv(c.calls);
    RepairOptions options;
    options.env = env.get();
    if (c.disk_fills) {
      try {
        RepairDatabase(file.string(), options);
        ADD_FAILURE() << "the repair did not fail";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::kDiskFull) << e.what();
      }
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"db.mdb"});
      EXPECT_TRUE(ReadFileBytes(file) == o.bytes()) << "the file was changed";
      continue;
    }
    RepairReport r = RepairDatabase(file.string(), options);
    ASSERT_TRUE(r.repaired);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"db.damaged.mdb", "db.mdb"}));
    EXPECT_TRUE(ReadFileBytes(dir.path() / "db.damaged.mdb") == o.bytes());
    EXPECT_TRUE(VerifyDatabase(Env::Default(), file.string()).clean());
  }
}

}  // namespace
}  // namespace jet::repair_testing
