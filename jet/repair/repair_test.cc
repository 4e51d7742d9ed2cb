// Repair tests: particular damage (a map that lost a page, a catalog cut
// short), every undamaged corpus file left as check says, nothing
// salvageable refused unchanged, the names beside the database, a repair in
// memory, indexes in orders the key encoder does not know. The catalogue of
// damage is repair_catalogue_test.cc; faults and interruptions are
// repair_faults_test.cc.
#include "jet/repair/repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/format.h"
#include "jet/format/index_page.h"
#include "jet/format/usage_map.h"
#include "jet/keys/table_keys.h"
#include "jet/read/database.h"
#include "jet/repair/repair_testing.h"
#include "jet/repair/salvage.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify.h"
#include "jet/verify/verify_testing.h"
#include "jet/write/compact.h"

namespace jet::repair_testing {
namespace {

using testing::CorpusFiles;

// One bit of a table's owned-pages map cleared, so that a data page with
// live rows drops out of the table: check calls it damage, compaction
// refuses it, and repair brings every row back into its table, none
// twice and none from the pages Access left behind (the stored row count
// tells which unlisted pages the table still counts).
TEST(Repair, AClearedMapBitLosesNothing) {
  struct Case {
    const char* name;
    const char* file;
    const char* table;
    size_t page;  // which of its data pages with rows, in map order (the last, when beyond)
  };
  const Case cases[] = {
      {"a page of a table of many pages", "jet3/mdbtestdata-nwind.mdb", "Products", 1},
      {"the only page of a one-row table", "jet4/real-06f94069-data.mdb", "temp_bill", 0},
      {"a page of a Jet 3 file Access saved", "jet3/real-8d2d6fb9-nwind.mdb", "Orders", 3},
      {"the only listed page of a table with pages left behind", "jet4/real-a6b8bd5e-northwind.mdb", "jqcalendar", 0},
      {"the last page of a table checked in parts", "generated/mixed-v2003.mdb", "Customers", SIZE_MAX},
      {"the page of a table whose row count Access left stale", "jet4/real-2ef8c796-sample.mdb", "Login", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.file);
    Original o(c.file);
    const std::string table = c.table;
    std::vector<uint32_t> pages = o.DataPages(table);
    std::erase_if(pages, [&](uint32_t p) { return CountedRows(o.f(), ByteSpan(*o.db().pages().Page(p))) == 0; });
    ASSERT_FALSE(pages.empty());
    const uint32_t hidden = pages.at(std::min(c.page, pages.size() - 1));
    o.ClearMapBit(o.Table(table).usage_map, hidden);
    if (::testing::Test::HasFailure()) return;
    TempDir dir("mdbcare-repair-bit");
    fs::path file = dir.path() / "damaged.mdb";
    WriteFileBytes(file, o.bytes());

    VerifyReport damage = VerifyDatabase(Env::Default(), file.string());
    EXPECT_TRUE(std::any_of(damage.findings.begin(), damage.findings.end(), [&](const Finding& f) {
      return f.kind == FindingKind::kUsageMap && f.severity == Severity::kError && f.table == table && f.page == hidden;
    })) << Describe(damage);
    try {
      CompactDatabase(file.string(), (dir.path() / "compacted.mdb").string());
      ADD_FAILURE() << "compaction took a file whose map lost a page";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kNeedsRepair) << e.what();
    }

    RepairReport r = RepairDatabase(file.string());
    ASSERT_TRUE(r.repaired) << Describe(r);
    EXPECT_TRUE(r.lost.empty()) << Describe(r);
    EXPECT_TRUE(r.recovery_tables.empty()) << Describe(r);
    EXPECT_TRUE(r.recovered_tables.empty()) << Describe(r);
    VerifyReport after = VerifyDatabase(Env::Default(), file.string());
    EXPECT_TRUE(after.clean()) << Describe(after);
    ExpectOraclesRead(file, CorpusPath(c.file));
    ExpectSameUserRows(CorpusPath(c.file), file.string());
  }
}

// Repair rewrites the catalog and every definition, and a linked ODBC
// table comes out as it went in: its row keeps type 4 and names the
// definition the link keeps (the row is no damaged table row to be given
// type 1 back, the definition no orphan to be recovered).
TEST(Repair, ALinkedOdbcTableStaysLinked) {
  const char* rel = "ace/jackcess-odbcLinkerTestV2007.accdb";
  Original o(rel);
  const std::vector<uint32_t> pages = o.DataPages("Lokal");
  ASSERT_FALSE(pages.empty());
  o.ClearMapBit(o.Table("Lokal").usage_map, pages.front());
  if (::testing::Test::HasFailure()) return;
  TempDir dir("mdbcare-repair-odbc");
  fs::path file = dir.path() / "damaged.accdb";
  WriteFileBytes(file, o.bytes());
  ASSERT_GT(VerifyDatabase(Env::Default(), file.string()).errors(), 0u);

  RepairReport r = RepairDatabase(file.string());
  ASSERT_TRUE(r.repaired) << Describe(r);
  EXPECT_TRUE(r.lost.empty()) << Describe(r);
  EXPECT_TRUE(r.recovered_tables.empty()) << Describe(r);
  VerifyReport after = VerifyDatabase(Env::Default(), file.string());
  EXPECT_TRUE(after.clean()) << Describe(after);
  auto db = Database::Open(Env::Default(), file.string(), {});
  EXPECT_EQ(db->FindTable("Ordrar"), nullptr) << "the link became a local table";
  size_t links = 0;
  for (const CatalogEntry& e : db->catalog()) {
    if (!e.is_linked_odbc()) continue;
    ++links;
    EXPECT_EQ(e.name, "Ordrar");
    ASSERT_TRUE(e.names_definition());
    EXPECT_EQ(db->GetTableDef(e.tdef_page()).columns.size(), 20u);
  }
  EXPECT_EQ(links, 1u);
  EXPECT_EQ(db->Tables().size(), o.db().Tables().size());
}

// A real file Access left with pages of two states of MSysAccessStorage:
// the table's usage map, indexes, row count and MSysObjects' long values
// describe one (rows 18-22 on page 43, its moved rows on pages 44, 51, 52,
// 58 and 62), while page 43, the pages its moved rows lead to (47, 48, 55,
// 57, 59) and the free-page map hold the other. Check names each
// disagreement by what the pages hold; repair keeps what one state holds
// whole, and names each loss by where its pointer leads.
TEST(Repair, PagesOfTwoStatesOfATableAreNamedAndRepaired) {
  const char* rel = "ace/real-ab8a7ac5-moviedatabase.accdb";
  const std::string src = CorpusPath(rel);
  VerifyReport check = VerifyDatabase(Env::Default(), src);
  auto count = [&](FindingKind kind, const std::string& text) {
    return std::count_if(check.findings.begin(), check.findings.end(), [&](const Finding& f) {
      return f.kind == kind && f.severity == Severity::kError && f.message.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(count(FindingKind::kMovedRow,
                  "a page whose header names this table but which the table's usage map does not list"),
            5);
  EXPECT_EQ(count(FindingKind::kIndexEntryDangling, "which is no live row of the table (page 43 has 18 row slots)"),
            15);
  EXPECT_EQ(count(FindingKind::kPageType, "which is not a data page: an old long-value page (type 9)"), 4);
  EXPECT_EQ(count(FindingKind::kUsageMap, "lists page 51, which is not a page of the table: a long-value page"), 1);
  EXPECT_EQ(count(FindingKind::kLongValue, "(a data page of table 'MSysAccessStorage')"), 1);

  TempDir dir("mdbcare-repair-states");
  fs::path file = dir.path() / "movies.accdb";
  fs::copy_file(src, file);
  RepairReport r = RepairDatabase(file.string());
  ASSERT_TRUE(r.repaired) << Describe(r);
  VerifyReport after = VerifyDatabase(Env::Default(), file.string());
  EXPECT_TRUE(after.clean()) << Describe(after);
  std::vector<std::string> lost;
  for (const Finding& f : r.lost) lost.push_back(f.message);
  ASSERT_EQ(lost.size(), 7u) << Describe(r);
  EXPECT_NE(
      lost[1].find("(row 0 of page 48 is no long-value row: page 48 holds rows of the table defined on page 130)"),
      std::string::npos)
      << lost[1];
  const uint32_t copies[] = {59, 48, 47, 55, 57};
  for (unsigned i = 0; i < 5; ++i)
    EXPECT_EQ(lost[2 + i], "row " + std::to_string(13 + i) +
                               " on page 43 of table 'MSysAccessStorage' is lost: its moved-row pointer leads to row 0 "
                               "of page " +
                               std::to_string(copies[i]) +
                               ", a page whose header names the table but which is none of its pages");
  EXPECT_EQ(AllRows(file.string())["MSysAccessStorage"].size(), 26u);
  ExpectSameUserRows(src, file.string());
}

// A file cut short where a table's usage map has its bitmap page: the
// table's pages before the cut are found by their owner field, and the
// report says how many of its rows did not come back.
TEST(Repair, AMapWhoseBitmapPageIsLostFindsThePagesByTheirOwner) {
  const char* source = "generated/memo-ole-v2003.mdb";
  Original o(source);
  const TableDef& def = o.Table("Order Lines");
  UsageMap map = ReadUsageMap(o.db().pages(), def.usage_map);
  ASSERT_EQ(map.kind, UsageMap::kReference);
  ASSERT_FALSE(map.bitmap_pages.empty());
  const uint32_t bitmap = map.bitmap_pages.front();
  // Cut inside the bitmap page; keep the table's data pages before it.
  std::set<uint32_t> kept_pages;
  for (uint32_t p : o.DataPages("Order Lines"))
    if (p < bitmap) kept_pages.insert(p);
  ASSERT_FALSE(kept_pages.empty());
  o.bytes().resize(o.At(bitmap, 126));
  TempDir dir("mdbcare-repair-bitmap");
  fs::path file = dir.path() / "cut.mdb";
  WriteFileBytes(file, o.bytes());
  RepairReport r = RepairDatabase(file.string());
  ASSERT_TRUE(r.repaired) << Describe(r);
  VerifyReport after = VerifyDatabase(Env::Default(), file.string());
  EXPECT_TRUE(after.clean()) << Describe(after);

  // Every row on those pages is back: in its table, or in the recovery
  // table of the rows that cannot go back.
  std::multiset<std::string> want, have;
  size_t stored = 0;
  auto before = AllRows(CorpusPath(source));
  for (const RowImage& row : before["Order Lines"]) {
    ++stored;
    if (kept_pages.count(row.location.page)) want.insert(row.values);
  }
  auto now = AllRows(file.string());
  for (const RowImage& row : now["Order Lines"]) have.insert(row.values);
  for (const RecoveryTable& rt : r.recovery_tables)
    if (rt.table == "Order Lines")
      for (const RowImage& row : now[rt.name]) have.insert(row.values);
  std::string diff;
  for (const std::string& v : want)
    if (!have.count(v)) diff += "\n  missing: " + v;
  for (const std::string& v : have)
    if (!want.count(v)) diff += "\n  new: " + v;
  EXPECT_TRUE(want == have) << want.size() << " rows on the pages before the cut, " << have.size() << " back" << diff;
  // The rest is named as lost, with its number.
  const std::string lost = std::to_string(stored - want.size());
  EXPECT_TRUE(std::any_of(r.lost.begin(), r.lost.end(), [&](const Finding& f) {
    return f.table == "Order Lines" && f.message.find(lost) != std::string::npos;
  })) << Describe(r);
}

// A file cut where a catalog page lay: every table of the original comes
// back under its name, is recovered under a new one, or is named in the
// report by its id (here: tables whose definitions were past the cut).
TEST(Repair, TablesLostWithTheirCatalogRowsAreNamed) {
  const char* source = "jet3/mdbtestdata-nwind.mdb";
  Original o(source);
  std::vector<uint32_t> catalog = o.DataPages("MSysObjects");
  ASSERT_GE(catalog.size(), 2u);
  const uint32_t cut = catalog.back() - 13;  // some definitions lie past it too
  o.bytes().resize(o.At(cut, 100));
  TempDir dir("mdbcare-repair-catalog");
  fs::path file = dir.path() / "cut.mdb";
  WriteFileBytes(file, o.bytes());
  RepairReport r = RepairDatabase(file.string());
  ASSERT_TRUE(r.repaired) << Describe(r);
  std::unique_ptr<Database> now = Database::Open(Env::Default(), file.string(), {});
  size_t named = 0;
  for (const CatalogEntry& e : o.db().Tables()) {
    SCOPED_TRACE(e.name);
    if (now->FindTable(e.name)) continue;
    bool recovered = std::any_of(r.recovered_tables.begin(), r.recovered_tables.end(),
                                 [&](const auto& t) { return t.first == e.tdef_page(); });
    bool reported = std::any_of(r.lost.begin(), r.lost.end(), [&](const Finding& f) {
      return f.message.find("object with id " + std::to_string(e.id) + " ") != std::string::npos;
    });
    EXPECT_TRUE(recovered || reported) << Describe(r);
    named += reported;
  }
  EXPECT_GT(named, 0u) << "no table's definition lay past the cut";
}

// Repair does what check says: a database with no finding that repair
// fixes is left byte for byte as it was, with nothing created beside it;
// one with warnings that repair fixes (stale counts, leaked pages) is
// copied as it is: nothing lost, every such warning gone, the same content
// under both independent readers. (Files with error-level findings are the
// verifier's corpus test's business.)
TEST(Repair, DoesWhatCheckSaysOnEveryUndamagedCorpusFile) {
  std::vector<std::string> files = CorpusFiles();
  ASSERT_FALSE(files.empty()) << "no corpus";
  TempDir dir("mdbcare-repair-clean");
  size_t untouched = 0, repaired = 0;
  for (const std::string& rel : files) {
    SCOPED_TRACE(rel);
    dir.Clear();
    std::optional<std::string> password = testing::CorpusPassword(rel);
    VerifyOptions vo;
    if (password) vo.password = *password;
    VerifyReport check;
    try {
      check = VerifyDatabase(Env::Default(), CorpusPath(rel), vo);
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kInvalidPassword) << e.what();
      continue;  // a password this test does not know
    }
    if (!check.clean()) continue;
    fs::path file = dir.path() / "db.mdb";
    fs::copy_file(CorpusPath(rel), file, fs::copy_options::overwrite_existing);
    RepairOptions options;
    options.password = password;
    RepairReport r = RepairDatabase(file.string(), options);
    EXPECT_TRUE(r.lost.empty()) << Describe(r);
    EXPECT_TRUE(r.recovery_tables.empty() && r.recovered_tables.empty()) << Describe(r);
    if (!RepairNeeded(check.findings, check.suppressed_errors)) {
      ++untouched;
      EXPECT_FALSE(r.repaired) << Describe(r);
      EXPECT_TRUE(ReadFileBytes(file) == ReadFileBytes(CorpusPath(rel))) << "the file was changed";
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"db.mdb"});
      continue;
    }
    ++repaired;
    ASSERT_TRUE(r.repaired) << Describe(r);
    EXPECT_EQ(r.warnings, check.Count(Severity::kWarning));
    VerifyReport after = VerifyDatabase(Env::Default(), file.string(), vo);
    EXPECT_TRUE(after.clean()) << Describe(after);
    for (const Finding& f : after.findings)
      EXPECT_FALSE(f.severity == Severity::kWarning && f.repairable) << FormatFinding(f);
    EXPECT_TRUE(ReadFileBytes(r.damaged_copy) == ReadFileBytes(CorpusPath(rel))) << "the kept original differs";
    if (!password) {
      std::string out;
      EXPECT_TRUE(testing::OraclesSame(CorpusPath(rel), file.string(), &out)) << out;
    }
  }
  EXPECT_GT(untouched, 0u);
  EXPECT_GT(repaired, 0u);
}

// Nothing can be salvaged: the call fails with a reason and changes nothing.
TEST(Repair, NothingSalvageableFailsAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(Original&)> damage;
    ErrorCode code;
  };
  const Case cases[] = {
      {"header zeroed", [](Original& o) { o.Fill(0, 0); }, ErrorCode::kUnrecognizedFormat},
      {"catalog definition zeroed", [](Original& o) { o.Fill(kCatalogPage, 0); }, ErrorCode::kCorrupt},
      {"half a header", [](Original& o) { o.bytes().resize(100); }, ErrorCode::kUnrecognizedFormat},
  };
  TempDir dir("mdbcare-repair-nothing");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Original o("jet3/mdbtestdata-nwind.mdb");
    c.damage(o);
    fs::path file = dir.path() / "db.mdb";
    WriteFileBytes(file, o.bytes());
    try {
      RepairDatabase(file.string());
      ADD_FAILURE() << "repair succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_FALSE(std::string(e.what()).empty());
    }
    EXPECT_TRUE(ReadFileBytes(file) == o.bytes()) << "the file was changed";
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"db.mdb"});
  }
}

// Names beside the database are never overwritten: a file already called
// like the kept original makes the next free name be used. Permissions
// follow the original.
TEST(Repair, KeepsTheOriginalUnderAFreeName) {
  TempDir dir("mdbcare-repair-names");
  Original o("jet3/mdbtestdata-nwind.mdb");
  o.Fill(o.Table("Orders").real_indexes.at(0).root_page, 0);
  fs::path file = dir.path() / "shop.mdb";
  WriteFileBytes(file, o.bytes());
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  WriteFileBytes(dir.path() / "shop.damaged.mdb", Bytes{1, 2, 3});
  WriteFileBytes(dir.path() / "shop.repairing.mdb", Bytes{4, 5, 6});
  RepairReport r = RepairDatabase(file.string());
  ASSERT_TRUE(r.repaired);
  EXPECT_EQ(r.damaged_copy, (dir.path() / "shop.damaged-2.mdb").string());
  EXPECT_EQ(ReadFileBytes(dir.path() / "shop.damaged.mdb"), (Bytes{1, 2, 3}));
  EXPECT_EQ(ReadFileBytes(dir.path() / "shop.repairing.mdb"), (Bytes{4, 5, 6}));
  EXPECT_EQ(r.leftovers, std::vector<std::string>{(dir.path() / "shop.repairing.mdb").string()});
  EXPECT_TRUE(ReadFileBytes(r.damaged_copy) == o.bytes()) << "the kept original differs";
  EXPECT_TRUE(VerifyDatabase(Env::Default(), file.string()).clean());
  // Neither the repaired file nor the kept copy is more open than the
  // original was.
  const fs::perms want = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  EXPECT_EQ(fs::status(file).permissions(), want);
  EXPECT_EQ(fs::status(r.damaged_copy).permissions(), want);
}

// The whole repair runs on any Env: here in memory, where nothing has
// permissions and nothing touches the disk.
TEST(Repair, RunsInAMemoryEnv) {
  Original o("jet3/mdbtestdata-nwind.mdb");
  o.Fill(o.DataPages("Orders").at(2), 0);
  MemoryEnv env;
  env.Put("mem/db.mdb", o.bytes());
  RepairOptions options;
  options.env = &env;
  RepairReport r = RepairDatabase("mem/db.mdb", options);
  ASSERT_TRUE(r.repaired);
  EXPECT_EQ(r.damaged_copy, "mem/db.damaged.mdb");
  EXPECT_EQ(env.Names(), (std::vector<std::string>{"mem/db.damaged.mdb", "mem/db.mdb"}));
  EXPECT_TRUE(env.Get("mem/db.damaged.mdb") == o.bytes());
  VerifyReport v = VerifyDatabase(&env, "mem/db.mdb");
  EXPECT_TRUE(v.clean()) << Describe(v);
  EXPECT_FALSE(RepairDatabase("mem/db.mdb", options).repaired);
}

// Salvage reads rows and sorts index entries on several threads, one batch
// of rows while it meets the next, and holds the entries within a memory
// budget (beyond it, in a scratch file): its image and what it reports are
// the same on one thread as on many, in batches of any size, whether the
// entries stay in memory or go to disk run by run, on damage that loses
// pages, rows and long values in the middle of tables with many indexes,
// and that moves rows out under a unique key and leaves rows that refer to
// none.
TEST(Salvage, TheResultIsTheSameOnAnyNumberOfThreads) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(Original&)> damage;
  };
  auto middle = [](const std::vector<uint32_t>& pages) { return pages.at(pages.size() / 2); };
  const Case cases[] = {
      {"a data page of a table of thirty indexes", "generated/many-indexes-v2000.mdb",
       [&](Original& o) { o.Fill(middle(o.DataPages("Customers")), 0x5A); }},
      {"a data page and every long-value page", "generated/mixed-v2003.mdb",
       [&](Original& o) {
         o.Fill(middle(o.DataPages("Order Lines")), 0x5A);
         for (uint32_t p = 3; p < o.bytes().size() / o.ps(); ++p)
           if (o.bytes()[o.At(p)] == kPageData && LoadU32(&o.bytes()[o.At(p, kPageOwner)]) == kLvalOwner) o.Fill(p, 0);
       }},
      {"two rows under one unique key", "jet3/mdbtestdata-nwind.mdb",
       [&](Original& o) {
         const ColumnDef* id = o.Table("Shippers").FindColumn(std::string("ShipperID"));
         const uint32_t p = o.DataPages("Shippers").at(0);
         const DataPage dp = o.Parse(p);
         std::copy_n(o.bytes().begin() + o.At(p, dp.slots.at(0).start + 1 + id->fixed_offset), 4,
                     o.bytes().begin() + o.At(p, dp.slots.at(1).start + 1 + id->fixed_offset));
       }},
      {"rows out of their page or not fitting the table in a Jet 3 file", "jet3/mdbtestdata-nwind.mdb",
       [&](Original& o) {
         for (uint32_t p : o.DataPages("Order Details")) {
           StoreU16(&o.bytes()[o.SlotEntry(p, 1)], 0x0FFF);
           // The column count of another row.
           o.bytes()[o.At(p, LoadU16(&o.bytes()[o.SlotEntry(p, 3)]) & 0x1FFF)] = 0xFF;
         }
       }},
  };
  auto image_of = [](const SalvageResult& r) {
    std::string s(r.image->Size(), '\0');
    EXPECT_EQ(r.image->Read(0, s.size(), reinterpret_cast<uint8_t*>(s.data())), s.size());
    for (const auto* list : {&r.lost, &r.fixed, &r.unrelated})
      for (const Finding& f : *list) s += "\n" + FormatFinding(f);
    for (const RecoveryTable& t : r.recovery_tables)
      for (const std::string& why : t.reasons) s += "\n" + t.name + ": " + why;
    return s;
  };
  TempDir dir("mdbcare-salvage-threads");
  const std::string near = (dir.path() / "db.mdb").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Original o(c.file);
    c.damage(o);
    std::string one;
    for (unsigned threads : {1u, 2u, 3u, 8u})
      for (size_t batch : {size_t{0}, size_t{1}, size_t{7}})
        // No scratch file (everything in memory), or one with a budget
        // that spills every run of entries as it comes.
        for (bool spill : {false, true}) {
          SalvageOptions options;
          options.threads = threads;
          options.row_batch = batch;
          if (spill) {
            options.scratch = Env::Default();
            options.scratch_near = near;
            options.memory_budget = 1;
          }
          SalvageResult r = Salvage(o.bytes(), c.file, options);
          EXPECT_FALSE(r.lost.empty() && r.recovery_tables.empty()) << threads;
          EXPECT_GT(r.rows, 0u);
          if (threads == 1 && batch == 0 && !spill)
            one = image_of(r);
          else
            EXPECT_TRUE(image_of(r) == one)
                << threads << " threads, batches of " << batch << (spill ? ", spilled" : "");
        }
  }
  EXPECT_TRUE(dir.Names().empty());
}

// A fixture for a sort order the key encoder has no tables for: a copy of
// an Access-saved Jet 4 file in which every text column of every one-page
// table definition (the catalog's included) is relabelled Turkish (LCID
// 1055 at byte 11 of its descriptor). The stored keys stay the General keys
// Access wrote; what the fixture shows is that repair keeps an index it
// cannot encode as stored, or refuses, never that Turkish keys are right.
constexpr uint16_t kTurkish = 1055;
const char* const kTurkishSource = "jet4/real-1161212d-northwind.mdb";

std::set<std::string> RelabelTurkish(Original& o) {
  std::set<std::string> tables;
  for (const CatalogEntry& e : o.db().Tables()) {
    const TableDef& d = o.db().GetTableDef(e.tdef_page());
    if (d.pages.size() != 1) continue;
    for (const ColumnDef& c : d.columns) {
      if (c.type != kTypeText && c.type != kTypeMemo) continue;
      StoreU16(&o.bytes()[o.At(d.page, c.descriptor_offset + 11)], kTurkish);
      tables.insert(e.name);
    }
  }
  return tables;
}

// The keys (entries without their row pointer) of every index of `path`
// with a Turkish key column, by table and index number; entries naming a
// page of `gone` left out.
std::map<std::string, std::multiset<Bytes>> TurkishKeys(const std::string& path, const std::set<uint32_t>& gone) {
  std::map<std::string, std::multiset<Bytes>> out;
  auto db = Database::Open(Env::Default(), path, {});
  for (const CatalogEntry& e : db->Tables()) {
    const TableDef& d = db->GetTableDef(e.tdef_page());
    for (const RealIndexDef& ri : d.real_indexes) {
      bool turkish = false;
      for (const IndexColumn& ic : ri.columns)
        if (const ColumnDef* c = d.FindColumn(ic.col_num)) turkish |= c->sort_order == kTurkish;
      if (!turkish) continue;
      std::multiset<Bytes>& keys = out[e.name + " #" + std::to_string(ri.number)];
      IndexWalker walker(db->pages(), ri.root_page);
      IndexEntry x;
      while (walker.Next(&x))
        if (!gone.count(x.row.page)) keys.insert(x.key);
      EXPECT_EQ(walker.error(), "") << path << " " << e.name;
    }
  }
  return out;
}

// Repair keeps the stored entries of a sound index it cannot encode, the
// catalog's own included, with the rows they name moved; it refuses, and
// changes nothing, when such an index is damaged.
TEST(Repair, KeepsTheEntriesOfIndexesInAnOrderItCannotEncode) {
  TempDir dir("mdbcare-repair-turkish");
  {
    Original o(kTurkishSource);
    std::set<std::string> relabelled = RelabelTurkish(o);
    ASSERT_TRUE(relabelled.count("MSysObjects") && relabelled.count("Customers")) << relabelled.size();
    fs::path file = dir.path() / "sound.mdb";
    WriteFileBytes(file, o.bytes());
    VerifyReport check = VerifyDatabase(Env::Default(), file.string());
    EXPECT_EQ(check.errors(), 0u) << Describe(check);
    size_t unencodable = 0;
    for (const Finding& f : check.findings)
      unencodable += f.kind == FindingKind::kIndexKeyMismatch && f.severity == Severity::kInfo &&
                     f.message.find("sort order 1055") != std::string::npos;
    EXPECT_GT(unencodable, 0u) << Describe(check);
    const auto before = TurkishKeys(file.string(), {});

    // A data page of a table no other table refers to, zeroed: its rows
    // are lost, every other row stays.
    std::vector<uint32_t> pages = o.DataPages("Order Details");
    ASSERT_GE(pages.size(), 2u);
    o.Fill(pages[1], 0);
    fs::path damaged = dir.path() / "damaged.mdb";
    WriteFileBytes(damaged, o.bytes());
    RepairReport r = RepairDatabase(damaged.string());
    ASSERT_TRUE(r.repaired);
    VerifyReport after = VerifyDatabase(Env::Default(), damaged.string());
    EXPECT_EQ(after.errors(), 0u) << Describe(after);
    // The keys Access wrote, as they were: our encoder makes none in this order.
    const auto kept = TurkishKeys(damaged.string(), {});
    EXPECT_EQ(kept.size(), before.size());
    for (const auto& [index, keys] : before) {
      auto it = kept.find(index);
      ASSERT_NE(it, kept.end()) << index;
      EXPECT_TRUE(it->second == keys) << index << ": " << it->second.size() << " keys, " << keys.size() << " before";
    }
  }
  {
    // The root page of a Turkish index zeroed: it cannot be rebuilt.
    Original o(kTurkishSource);
    RelabelTurkish(o);
    o.Fill(o.Table("Customers").real_indexes.at(3).root_page, 0);
    fs::path file = dir.path() / "index.mdb";
    WriteFileBytes(file, o.bytes());
    try {
      RepairDatabase(file.string());
      ADD_FAILURE() << "repair succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kNeedsRepair) << e.what();
      EXPECT_NE(std::string(e.what()).find("sort order 1055"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Customers"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(ReadFileBytes(file) == o.bytes()) << "the file was changed";
  }
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"damaged.damaged.mdb", "damaged.mdb", "index.mdb", "sound.mdb"}));
}

// Entries another program wrote in its key form come out of a repair in
// Access's form (the file's other damage is what makes it repair).
TEST(Repair, ReencodesEntriesInAnotherProgramsKeyForm) {
  TempDir dir("mdbcare-repair-other-form");
  Original o("generated/many-indexes-v2000.mdb");
  auto other_form = [](const VerifyReport& r) {
    return std::count_if(r.findings.begin(), r.findings.end(), [](const Finding& f) {
      return f.kind == FindingKind::kIndexKeyMismatch && f.severity == Severity::kWarning;
    });
  };
  EXPECT_GT(other_form(VerifyDatabase(Env::Default(), CorpusPath("generated/many-indexes-v2000.mdb"))), 0);
  o.Fill(o.Table("Orders").real_indexes.at(0).root_page, 0);
  fs::path file = dir.path() / "db.mdb";
  WriteFileBytes(file, o.bytes());
  RepairReport r = RepairDatabase(file.string());
  ASSERT_TRUE(r.repaired);
  VerifyReport after = VerifyDatabase(Env::Default(), file.string());
  EXPECT_TRUE(after.clean()) << Describe(after);
  EXPECT_EQ(other_form(after), 0) << Describe(after);
}

}  // namespace
}  // namespace jet::repair_testing
