// Stopping a compaction or a repair on request: at whatever point the
// request is seen, the operation fails with kCancelled, the file it was
// writing is gone and the database is byte for byte as it was.
#include "jet/base/cancel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "jet/write/compact.h"
#include "jet/base/error.h"
#include "jet/repair/repair.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"

namespace jet {
namespace {

namespace fs = std::filesystem;

using testing::ReadFileText;

class CancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = testing::CorpusPath("jet3/mdbtestdata-nwind.mdb");
    db_ = tmp_.CopyFromCorpus("jet3/mdbtestdata-nwind.mdb", "shop.mdb");
    if (db_.empty()) GTEST_SKIP() << "no shared corpus beside the checkout";
    dir_ = tmp_.path();
  }

  // The files in the scratch folder besides the database.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path() != db_) names.push_back(e.path().filename().string());
    return names;
  }

  testing::TempDir tmp_{"jet_cancel"};
  fs::path src_, dir_, db_;
};

// Where in the run the request is made: before it starts, when the first
// table is being copied, when the copy is being read back, or from another
// thread at the first progress report.
enum class When { kBefore, kCopying, kVerifying, kOtherThread };

class CompactCancel : public CancelTest, public ::testing::WithParamInterface<When> {};

TEST_P(CompactCancel, FailsCleanlyAndRemovesTheCopy) {
  const std::string before = ReadFileText(db_);
  CancelFlag cancel;
  CompactOptions options;
  options.cancel = &cancel;
  bool raised_on_thread = false;
  options.progress = [&](const CompactProgress& p) {
    if (GetParam() == When::kCopying && p.stage == Stage::kCopying) cancel.Request();
    if (GetParam() == When::kVerifying && p.stage == Stage::kVerifying) cancel.Request();
    if (GetParam() == When::kOtherThread && !raised_on_thread) {
      raised_on_thread = true;
      std::thread([&] { cancel.Request(); }).join();
    }
  };
  if (GetParam() == When::kBefore) cancel.Request();
  try {
    CompactDatabase(db_.string(), (dir_ / "kepTemp.mdb").string(), options);
    FAIL() << "the compaction ran to its end";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kCancelled) << e.what();
  }
  EXPECT_TRUE(Others().empty()) << Others().front();
  EXPECT_EQ(ReadFileText(db_), before);
  // Without a request the same call goes through.
  cancel.Reset();
  options.progress = nullptr;
  CompactDatabase(db_.string(), (dir_ / "kepTemp.mdb").string(), options);
  EXPECT_TRUE(fs::exists(dir_ / "kepTemp.mdb"));
}

INSTANTIATE_TEST_SUITE_P(Points, CompactCancel,
                         ::testing::Values(When::kBefore, When::kCopying, When::kVerifying, When::kOtherThread),
                         [](const auto& info) {
                           switch (info.param) {
                             case When::kBefore: return "Before";
                             case When::kCopying: return "Copying";
                             case When::kVerifying: return "Verifying";
                             case When::kOtherThread: return "OtherThread";
                           }
                           return "Unknown";
                         });

TEST_F(CancelTest, RepairOfADamagedFileStopsWithTheOriginalInPlace) {
  fs::resize_file(db_, fs::file_size(src_) * 3 / 4);
  const std::string damaged = ReadFileText(db_);
  CancelFlag cancel;
  RepairOptions options;
  options.cancel = &cancel;
  options.progress = [&](const CompactProgress&) { cancel.Request(); };
  try {
    RepairDatabase(db_.string(), options);
    FAIL() << "the repair ran to its end";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kCancelled) << e.what();
  }
  EXPECT_TRUE(Others().empty()) << Others().front();
  EXPECT_EQ(ReadFileText(db_), damaged);
}

}  // namespace
}  // namespace jet
