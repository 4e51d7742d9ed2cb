// The verifier within a small memory budget: the rows' index entries of
// every table go through sorters that spill to scratch files, and the
// report must be the one the default budget gives. A scratch file that
// cannot be made, or a disk that fills while it is written, must make the
// check fail with that error (or, beside it, fall back), never pass a file
// it did not check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "jet/base/env.h"
#include "jet/base/error.h"
#include "jet/testing/fault_env.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify.h"
#include "jet/verify/verify_testing.h"

namespace jet {
namespace {

using testing::CorpusPath;
using testing::Describe;

constexpr size_t kTinyBudget = size_t{16} << 10;

// What two reports must share: the findings in order, and the space.
std::string Summary(const VerifyReport& r) {
  const SpaceReport& s = r.space;
  return Describe(r) + "errors " + std::to_string(r.errors()) + ", pages " + std::to_string(s.total_pages) + "/" +
         std::to_string(s.free_pages) + "/" + std::to_string(s.leaked_pages) + ", estimate " +
         std::to_string(s.estimated_pages());
}

TEST(VerifySpill, EveryCorpusFileGivesTheSameReportWithinATinyBudget) {
  testing::FaultEnv scratch;  // counts the scratch files
  for (const std::string& f : testing::CorpusFiles()) {
    SCOPED_TRACE(f);
    VerifyOptions o;
    o.password = testing::CorpusPassword(f).value_or("");
    const VerifyReport whole = VerifyDatabase(Env::Default(), CorpusPath(f), o);
    o.memory_budget = kTinyBudget;
    o.scratch_env = &scratch;
    EXPECT_EQ(Summary(VerifyDatabase(Env::Default(), CorpusPath(f), o)), Summary(whole));
    o.threads = 4;
    o.split_pages = 1;  // every table scanned in parts, adding to shared sorters
    EXPECT_EQ(Summary(VerifyDatabase(Env::Default(), CorpusPath(f), o)), Summary(whole));
  }
  EXPECT_GT(scratch.calls(testing::FaultEnv::kScratch), 10) << "the budget never made a sorter spill";
}

struct ScratchFault {
  const char* name;
  bool read_only_folder;            // the file's folder takes no scratch file
  int scratch_fails;                // which scratch file cannot be made (from 1), 0 none, -1 every one
  uint64_t room;                    // bytes the scratch files may hold, 0: no limit
  std::optional<ErrorCode> raised;  // none: the check reports as with memory
};

class VerifySpillFault : public ::testing::TestWithParam<ScratchFault> {};

TEST_P(VerifySpillFault, FailsWithTheErrorOrReportsAsWithMemory) {
  const ScratchFault& c = GetParam();
  const std::string file = CorpusPath("generated/mixed-v2003.mdb");
  const VerifyReport whole = VerifyDatabase(Env::Default(), file);
  ASSERT_TRUE(whole.clean());
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    testing::FaultEnv faults;
    if (c.scratch_fails)
      faults.Fail(testing::FaultEnv::kScratch, std::max(c.scratch_fails, 0), ErrorCode::kWriteFailed);
    if (c.room) faults.LimitScratch(c.room);
    if (c.read_only_folder) faults.RefuseScratchIn(std::filesystem::path(file).parent_path().string());
    VerifyOptions o;
    o.memory_budget = kTinyBudget;
    o.scratch_env = &faults;
    o.threads = threads;
    o.split_pages = 1;
    std::optional<ErrorCode> raised;
    VerifyReport r;
    try {
      r = VerifyDatabase(Env::Default(), file, o);
    } catch (const Error& e) {
      raised = e.code();
    }
    EXPECT_GT(faults.calls(testing::FaultEnv::kScratch), 0);
    if (threads == 1 || raised) {
      // One thread has nowhere to fall back to; beside it, a helper whose
      // sorter failed leaves its index to the worker, which reads the rows'
      // keys again instead.
      EXPECT_EQ(raised, c.raised);
    }
    if (!raised) {
      EXPECT_EQ(Summary(r), Summary(whole));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, VerifySpillFault,
                         ::testing::Values(
                             // The system's temporary folder takes the scratch
                             // files the file's folder refuses.
                             ScratchFault{"TheFileFolderIsReadOnly", true, 0, 0, std::nullopt},
                             ScratchFault{"NoFolderTakesAScratchFile", false, -1, 0, ErrorCode::kWriteFailed},
                             ScratchFault{"TheDiskIsFullAtOnce", false, 0, 1, ErrorCode::kDiskFull},
                             ScratchFault{"TheDiskFillsMidway", false, 0, 32 << 10, ErrorCode::kDiskFull}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jet
