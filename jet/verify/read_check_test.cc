// The full logical read of a database on several threads: a sound file
// passes, and a damaged one fails with what a check of one table after the
// other, on one thread, meets first, whatever the threads and the parts a
// table's rows are read in.
#include "jet/verify/read_check.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/format.h"
#include "jet/read/database.h"
#include "jet/testing/original.h"

namespace jet {
namespace {

using testing::Original;

// What the check raises on `bytes` (kNeedsRepair's message), or nullopt
// when it passes.
std::optional<std::string> Check(const Bytes& bytes, size_t threads, size_t part_pages) {
  std::unique_ptr<Database> db = Database::OpenFile(std::make_unique<MemoryFile>(bytes), "db.mdb", {});
  ReadCheckOptions options;
  options.threads = threads;
  options.part_pages = part_pages;
  try {
    CheckFullyReadable(*db, options);
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kNeedsRepair) << e.what();
    return std::string(e.what());
  }
  return std::nullopt;
}

// One thread, every table's rows in one part: the check of one table after
// the other.
constexpr size_t kWhole = std::numeric_limits<size_t>::max();
// Threads and part sizes the answer must not depend on.
constexpr std::pair<size_t, size_t> kSplits[] = {{2, 1}, {3, 2}, {8, 1}, {8, kWhole}};

TEST(ReadCheck, SoundFilesPassOnEveryNumberOfThreads) {
  for (const char* file : {"jet3/mdbtestdata-nwind.mdb", "jet4/jackcess-indexTestV2000.mdb"}) {
    SCOPED_TRACE(file);
    Original o(file);
    EXPECT_EQ(Check(o.bytes(), 1, kWhole), std::nullopt);
    for (auto [threads, part] : kSplits) EXPECT_EQ(Check(o.bytes(), threads, part), std::nullopt);
  }
}

// A slot whose offset lies outside its page: a moved row that cannot be
// followed, which the scan passes by.
void BreakSlot(Original& o, uint32_t page, unsigned slot) { StoreU16(&o.bytes()[o.SlotEntry(page, slot)], 0x1FFF); }
// A row of 0xFF bytes: its layout does not fit the table,
// and reading it fails at once.
void GarbleRow(Original& o, uint32_t page, unsigned slot) {
  const DataPage dp = o.Parse(page);
  ASSERT_LT(slot, dp.slots.size());
  for (size_t k = dp.slots[slot].start; k < dp.slots[slot].end; ++k) o.bytes()[o.At(page, k)] = 0xFF;
}

TEST(ReadCheck, RaisesWhatTheCheckOfOneTableAfterTheOtherMeetsFirst) {
  // Two tables of the file, in catalog order, each of several data pages.
  struct Case {
    const char* name;
    std::function<void(Original&, const std::vector<uint32_t>& first, const std::vector<uint32_t>& second)> damage;
    int table;         // 0 or 1: the table the message must name
    const char* what;  // a part of the message
  };
  const Case cases[] = {
      {"a row that cannot be read comes before a moved row in an earlier part",
       [](Original& o, auto& a, auto&) {
         BreakSlot(o, a.front(), 0);
         GarbleRow(o, a.back(), 0);
       },
       0, "cannot hold"},
      {"a moved row that cannot be followed, in the first part that has one",
       [](Original& o, auto& a, auto&) {
         BreakSlot(o, a[1], 1);
         BreakSlot(o, a.back(), 0);
       },
       0, "moved row cannot be followed"},
      {"the earlier table's damage before the later table's",
       [](Original& o, auto& a, auto& b) {
         GarbleRow(o, b.front(), 0);
         BreakSlot(o, a.back(), 0);
       },
       0, "moved row cannot be followed"},
      {"an index that misses a row, before a later table's damage",
       [](Original& o, auto& a, auto& b) {
         StoreU16(&o.bytes()[o.SlotEntry(a.back(), 0)], 0xC000 | o.Parse(a.back()).slots[0].start);
         GarbleRow(o, b.back(), 0);
       },
       0, "index"},
      {"the later table alone", [](Original& o, auto&, auto& b) { GarbleRow(o, b[b.size() / 2], 0); }, 1,
       "cannot hold"},
  };
  Original sound("jet3/mdbtestdata-nwind.mdb");
  // The first two user tables in catalog order with three data pages or more.
  std::vector<std::string> names;
  for (const CatalogEntry& e : sound.db().catalog())
    if (e.names_definition() && !e.is_system() && sound.DataPages(e.name).size() >= 3 &&
        !sound.Table(e.name).real_indexes.empty() && names.size() < 2)
      names.push_back(e.name);
  ASSERT_EQ(names.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Original o("jet3/mdbtestdata-nwind.mdb");
    c.damage(o, o.DataPages(names[0]), o.DataPages(names[1]));
    const std::optional<std::string> one = Check(o.bytes(), 1, kWhole);
    ASSERT_TRUE(one.has_value()) << "the damage was not found";
    EXPECT_NE(one->find("table '" + names[c.table] + "'"), std::string::npos) << *one;
    EXPECT_NE(one->find(c.what), std::string::npos) << *one;
    for (auto [threads, part] : kSplits) EXPECT_EQ(Check(o.bytes(), threads, part), one) << threads << "/" << part;
  }
}

// What reading every row whole, table after table in catalog order, meets
// first: a row that does not decode, or a value that cannot be read.
std::optional<std::string> FirstRowProblem(const Bytes& bytes) {
  std::unique_ptr<Database> db = Database::OpenFile(std::make_unique<MemoryFile>(bytes), "db.mdb", {});
  for (const CatalogEntry& e : db->catalog()) {
    if (!e.names_definition()) continue;
    const TableDef& def = db->GetTableDef(e.tdef_page());
    TableScanner scan(*db, def);
    RowRecord rec;
    while (scan.Next(&rec)) {
      try {
        for (const Value& v : db->DecodeRow(def, rec.bytes))
          if (!v.error.empty()) return "table '" + e.name + "': a long value cannot be read (" + v.error + ")";
      } catch (const Error& x) {
        return "table '" + e.name + "': " + x.what();
      }
    }
  }
  return std::nullopt;
}

// The check proves rows readable without keeping their values: what it
// raises on rows that do not decode and long values that cannot be read is
// what decoding them meets first.
TEST(ReadCheck, RaisesWhatDecodingTheRowsMeetsFirst) {
  auto long_value_pages = [](Original& o, uint8_t fill) {
    for (uint32_t p = 3; p < o.bytes().size() / o.ps(); ++p)
      if (o.bytes()[o.At(p)] == kPageData && LoadU32(&o.bytes()[o.At(p, kPageOwner)]) == kLvalOwner) o.Fill(p, fill);
  };
  const std::pair<const char*, std::function<void(Original&)>> cases[] = {
      {"every long-value page zeroed", [&](Original& o) { long_value_pages(o, 0); }},
      {"every long-value page garbage", [&](Original& o) { long_value_pages(o, 0x5A); }},
      {"long values lost and rows that do not decode",
       [&](Original& o) {
         long_value_pages(o, 0);
         for (const CatalogEntry& e : o.db().catalog())
           if (e.names_definition() && !e.is_system()) {
             const std::vector<uint32_t> pages = o.DataPages(e.name);
             for (size_t k = 1; k < pages.size(); k += 2) GarbleRow(o, pages[k], 0);
           }
       }},
  };
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    Original o("generated/mixed-v2003.mdb");
    damage(o);
    const std::optional<std::string> expected = FirstRowProblem(o.bytes());
    ASSERT_TRUE(expected.has_value()) << "the damage was not met";
    const std::optional<std::string> one = Check(o.bytes(), 1, kWhole);
    ASSERT_TRUE(one.has_value()) << "the damage was not found";
    EXPECT_NE(one->find(*expected), std::string::npos) << *one << "\nexpected: " << *expected;
    for (auto [threads, part] : kSplits) EXPECT_EQ(Check(o.bytes(), threads, part), one) << threads << "/" << part;
  }
}

}  // namespace
}  // namespace jet
