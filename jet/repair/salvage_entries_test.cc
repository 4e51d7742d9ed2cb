// The store of salvage's index entries: entries given in sorted runs come
// back in order, as often as asked and by several cursors at once, whether
// they stay in memory or go to the scratch file run by run; a scratch file
// that fails raises the failure.
#include "jet/repair/salvage_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jet/base/env.h"
#include "jet/base/error.h"
#include "jet/testing/fault_env.h"
#include "jet/testing/files.h"

namespace jet::salvage_internal {
namespace {

using testing::TempDir;

// Distinct entries of few byte values (zeros among them), so that many
// share their first 8 bytes or are a prefix of another; a third of them
// long, so that spilled runs cross the cursors' read buffers.
std::vector<Bytes> MakeEntries(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::set<Bytes> seen;
  std::vector<Bytes> out;
  while (out.size() < n) {
    Bytes e(rng() % 3 == 0 ? 1 + rng() % 3000 : 1 + rng() % 12);
    for (uint8_t& b : e) b = static_cast<uint8_t>(rng() % 3);
    if (seen.insert(e).second) out.push_back(std::move(e));
  }
  return out;
}

std::vector<Bytes> ReadAll(EntryStore::Cursor& c) {
  std::vector<Bytes> out;
  ByteSpan e;
  while (c.Next(&e)) out.emplace_back(e.begin(), e.end());
  return out;
}

bool ByEntry(const Bytes& a, const Bytes& b) { return EntryBefore(a, b); }

TEST(EntryStore, GivesEveryListInOrderWhereverItsRunsAre) {
  TempDir dir("mdbcare-salvage-entries");
  const std::string near = (dir.path() / "db.mdb").string();
  struct Case {
    const char* name;
    bool scratch;
    size_t budget;
    bool spills;
  };
  const Case cases[] = {
      {"in memory", false, 0, false},
      {"every run spilled as it comes", true, 0, true},
      {"runs merged into larger ones on the way out", true, 200 << 10, true},
      {"within the budget", true, 64 << 20, false},
  };
  const std::vector<Bytes> entries = MakeEntries(3000, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryStore store(c.scratch ? Env::Default() : nullptr, near, c.budget, 3);
    const size_t lists = 3;
    for (size_t l = 0; l < lists; ++l) EXPECT_EQ(store.AddList(), l);
    // The entries shuffled, dealt to the lists, and given in runs of a few
    // to a few dozen, each sorted, the lists' runs interleaved.
    std::mt19937 rng(11);
    std::vector<Bytes> shuffled = entries;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<std::vector<Bytes>> expected(lists);
    for (size_t at = 0; at < shuffled.size();) {
      const size_t l = rng() % lists;
      const size_t n = std::min<size_t>(1 + rng() % 40, shuffled.size() - at);
      EntryList run;
      for (size_t k = at; k < at + n; ++k) {
        run.Append(shuffled[k]);
        expected[l].push_back(shuffled[k]);
      }
      store.AddRun(l, SortedRun(std::move(run)));
      at += n;
    }
    store.Compact();
    EXPECT_EQ(store.runs_spilled() > 0, c.spills);
    for (size_t l = 0; l < lists; ++l) {
      std::sort(expected[l].begin(), expected[l].end(), ByEntry);
      EXPECT_EQ(store.entries(l), expected[l].size());
      // Two cursors read side by side, then a third alone.
      std::unique_ptr<EntryStore::Cursor> a = store.Read(l), b = store.Read(l);
      std::vector<Bytes> got_a, got_b;
      ByteSpan e;
      for (bool more = true; more;) {
        more = false;
        if (a->Next(&e)) {
          got_a.emplace_back(e.begin(), e.end());
          more = true;
        }
        if (b->Next(&e)) {
          got_b.emplace_back(e.begin(), e.end());
          more = true;
        }
      }
      EXPECT_TRUE(got_a == expected[l]) << "list " << l;
      EXPECT_TRUE(got_b == expected[l]) << "list " << l;
      EXPECT_TRUE(ReadAll(*store.Read(l)) == expected[l]) << "list " << l;
      store.Drop(l);
      EXPECT_TRUE(ReadAll(*store.Read(l)).empty());
    }
  }
  EXPECT_TRUE(dir.Names().empty());
}

// A scratch file that cannot be made, or a disk that fills while runs are
// written, raises kDiskFull from the adding or the reading that meets it;
// nothing is left beside the database.
TEST(EntryStore, AScratchFileThatFailsRaisesTheFailure) {
  TempDir dir("mdbcare-salvage-entries-fault");
  const std::string near = (dir.path() / "db.mdb").string();
  const std::vector<Bytes> entries = MakeEntries(2000, 3);
  const std::pair<const char*, std::function<void(testing::FaultEnv&)>> faults_of[] = {
      {"the scratch file cannot be made", [](testing::FaultEnv& f) { f.Fail(testing::FaultEnv::kScratch, 1); }},
      {"the disk fills while it is written", [](testing::FaultEnv& f) { f.LimitScratch(64 << 10); }},
  };
  for (const auto& [name, fault] : faults_of) {
    SCOPED_TRACE(name);
    testing::FaultEnv faults;
    fault(faults);
    try {
      EntryStore store(&faults, near, 16 << 10, 2);
      store.AddList();
      for (size_t at = 0; at < entries.size(); at += 50) {
        EntryList run;
        for (size_t k = at; k < at + 50 && k < entries.size(); ++k) run.Append(entries[k]);
        store.AddRun(0, SortedRun(std::move(run)));
      }
      ReadAll(*store.Read(0));
      ADD_FAILURE() << "the failure was not raised";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kDiskFull) << e.what();
    }
    EXPECT_EQ(faults.calls(testing::FaultEnv::kScratch), 1);
    EXPECT_TRUE(dir.Names().empty());
  }
}

}  // namespace
}  // namespace jet::salvage_internal
