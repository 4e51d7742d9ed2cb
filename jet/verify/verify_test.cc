// The verifier on undamaged real files: every corpus database must verify
// without an error-level finding, the oddities known of particular files
// must show up as the warnings they are, and the space accounting must add
// up.
#include "jet/verify/verify.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/page_source.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify_testing.h"

namespace jet {
namespace {

using testing::CorpusFiles;
using testing::CorpusPath;
using testing::Describe;

VerifyReport VerifyCorpus(const std::string& relative, const std::string& password = "") {
  VerifyOptions o;
  o.password = password;
  return VerifyDatabase(Env::Default(), CorpusPath(relative), o);
}

size_t CountKind(const VerifyReport& r, FindingKind k, const std::string& table = "") {
  size_t n = 0;
  for (const Finding& f : r.findings) n += f.kind == k && (table.empty() || f.table == table);
  return n;
}

TEST(VerifyCorpus, EveryFileIsCleanAtErrorLevel) {
  std::vector<std::string> files = CorpusFiles();
  ASSERT_GE(files.size(), 40u) << "corpus not found under " << testing::SharedDir();
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    std::string password = testing::CorpusPassword(f).value_or("");
    VerifyReport r = VerifyCorpus(f, password);
    EXPECT_EQ(r.errors(), 0u) << Describe(r);
    EXPECT_TRUE(r.clean());
    // Pages are accounted for exactly once: header and maps, table
    // structures, free pages and leaked pages make up the file.
    const SpaceReport& s = r.space;
    uint64_t sum = s.structure_pages + s.free_pages + s.leaked_pages;
    for (const TableSpace& t : s.tables) sum += t.pages();
    EXPECT_EQ(sum, s.total_pages);
    EXPECT_LE(s.estimated_pages(), s.total_pages);
  }
}

TEST(VerifyCorpus, PasswordFileIsRefusedWithoutItsPasswordAndCleanWithIt) {
  for (const std::string& wrong : {std::string(), std::string("Password"), std::string("wrong")}) {
    SCOPED_TRACE("password '" + wrong + "'");
    try {
      VerifyCorpus(testing::kPasswordFile, wrong);
      ADD_FAILURE() << "opened without its password";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kInvalidPassword);
      EXPECT_STREQ(e.what(), "Not a valid password.");
    }
  }
  VerifyReport r = VerifyCorpus(testing::kPasswordFile, testing::kCorpusPassword);
  EXPECT_TRUE(r.clean()) << Describe(r);
}

// Oddities known of particular real files (stale counts, leftover pages).
// They must be reported, and only as warnings.
TEST(VerifyCorpus, KnownOdditiesAreWarnings) {
  {
    // 663 LVAL pages referenced by nothing, 2 junk tdef pages, 27 zero pages.
    VerifyReport r = VerifyCorpus("jet4/jackcess-testV2000.mdb");
    EXPECT_GE(r.space.leaked_pages, 663u + 2 + 27);
    EXPECT_GT(CountKind(r, FindingKind::kPageLeaked), 0u);
    // The stored row count of MSysACEs is stale in this file.
    EXPECT_EQ(CountKind(r, FindingKind::kRowCount, "MSysACEs"), 1u) << Describe(r);
  }
  {
    // 11 all-zero pages in use and owned by nothing.
    VerifyReport r = VerifyCorpus("jet4/mdbtestdata-DateTestDatabase.mdb");
    EXPECT_EQ(r.space.leaked_pages, 11u) << Describe(r);
  }
  {
    // 17 freed index pages still listed by their index's map; 22 pages
    // marked free; the dropped table's pages outside the map window leak.
    VerifyReport r = VerifyCorpus("generated/heavy-deletes-v2000.mdb");
    EXPECT_EQ(CountKind(r, FindingKind::kIndexMapPage), 17u) << Describe(r);
    EXPECT_EQ(r.space.free_pages, 22u);
    EXPECT_GE(r.space.leaked_pages, 59u);
    // The dropped AuditLog's definition is still there, named by no row.
    EXPECT_EQ(CountKind(r, FindingKind::kOrphanTable), 1u) << Describe(r);
  }
  {
    // The global map is an artificial reference map whose last pointer
    // slot holds leftover bitmap bytes: a page number far past the end.
    VerifyReport r = VerifyCorpus("jet4/jackcess-testRefGlobalV2000.mdb");
    EXPECT_EQ(CountKind(r, FindingKind::kUsageMapFormat), 1u) << Describe(r);
  }
  {
    // Access left two old data pages of jqcalendar in use (pages 478 and
    // 536, 2 and 11 rows that the table no longer has): their header names
    // the table, its map lists only page 468, whose 12 rows its stored
    // row count counts, and its index names none of theirs.
    VerifyReport r = VerifyCorpus("jet4/real-a6b8bd5e-northwind.mdb");
    std::vector<uint32_t> left;
    for (const Finding& f : r.findings) {
      EXPECT_FALSE(f.table == "jqcalendar" && f.severity == Severity::kError) << FormatFinding(f);
      if (f.kind == FindingKind::kPageLeaked && f.table == "jqcalendar") {
        EXPECT_EQ(f.severity, Severity::kWarning);
        EXPECT_NE(f.message.find("left behind"), std::string::npos) << f.message;
        left.push_back(f.page);
      }
    }
    EXPECT_EQ(left, (std::vector<uint32_t>{478, 536})) << Describe(r);
  }
}

// Who owns each page is judged alike on every file: no corpus file, real
// ones included, has an error-level finding about page ownership or maps.
TEST(VerifyCorpus, NoFileHasPageOwnershipDamage) {
  const FindingKind ownership[] = {FindingKind::kUsageMap,       FindingKind::kUsageMapFormat,
                                   FindingKind::kPageOutOfRange, FindingKind::kPageClaimedTwice,
                                   FindingKind::kPageType,       FindingKind::kOrphanTable};
  for (const std::string& f : CorpusFiles()) {
    SCOPED_TRACE(f);
    VerifyReport r = VerifyCorpus(f, testing::CorpusPassword(f).value_or(""));
    for (const Finding& fd : r.findings) {
      if (fd.severity != Severity::kError) continue;
      for (FindingKind k : ownership) {
        EXPECT_NE(fd.kind, k) << FormatFinding(fd);
      }
    }
  }
}

// Live rows found per table equal the row counts the manifests give.
TEST(VerifyCorpus, LiveRowsMatchTheManifests) {
  struct Case {
    const char* file;
    std::map<std::string, uint64_t> rows;
  };
  const Case cases[] = {
      {"generated/heavy-deletes-v2000.mdb",
       {{"Customers", 61}, {"Documents", 6}, {"Order Lines", 196}, {"Orders", 110}, {"Regions", 12}}},
      {"jet3/mdbtestdata-nwind.mdb",
       {{"Categories", 8},
        {"Customers", 91},
        {"Employees", 9},
        {"Order Details", 2155},
        {"Orders", 830},
        {"Products", 77},
        {"Shippers", 3},
        {"Suppliers", 29},
        {"Umsätze", 830}}},
      {"jet4/jackcess-testIndexPropertiesV2000.mdb",
       {{"TableIgnoreNulls1", 10}, {"TableIgnoreNulls2", 11}, {"TableUnique1_temp", 10}, {"TableUnique2_temp", 11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    VerifyReport r = VerifyCorpus(c.file);
    std::map<std::string, uint64_t> found;
    for (const TableSpace& t : r.space.tables) found[t.table] = t.live_rows;
    for (const auto& [table, rows] : c.rows) EXPECT_EQ(found[table], rows) << table;
  }
}

TEST(VerifySpace, BloatedFileReclaimsMostOfItsPages) {
  // A fresh copy of this file's live content takes 503,808 bytes (123
  // pages). The estimate must not promise more than that gives back, and
  // must see most of the 650 pages as reclaimable.
  VerifyReport r = VerifyCorpus("generated/heavy-deletes-v2000.mdb");
  EXPECT_GE(r.space.estimated_pages(), 123u);
  EXPECT_LE(r.space.estimated_pages(), 200u);
  EXPECT_EQ(r.space.reclaimable_bytes(), uint64_t{r.space.reclaimable_pages()} * 4096);
  // Compacted Northwind has little to give back.
  VerifyReport n = VerifyCorpus("jet3/mdbtestdata-nwind.mdb");
  EXPECT_LT(n.space.reclaimable_pages(), n.space.total_pages / 3);
}

// Tables are checked on several threads, large ones in parts; the report
// must not depend on how many, nor on their timing. Damage that crosses
// tables (a page two tables claim) is found when the claims are merged.
TEST(VerifyCorpus, ReportDoesNotDependOnThreads) {
  for (const char* file :
       {"jet3/mdbtestdata-nwind.mdb", "generated/heavy-deletes-v2000.mdb", "generated/many-indexes-v2000.mdb",
        "generated/memo-ole-v2003.mdb", "jet4/jackcess-testV2000.mdb"}) {
    SCOPED_TRACE(file);
    VerifyOptions one, many;
    one.threads = 1;
    many.threads = 6;
    many.split_pages = 2;
    VerifyReport a = VerifyDatabase(Env::Default(), CorpusPath(file), one);
    VerifyReport b = VerifyDatabase(Env::Default(), CorpusPath(file), many);
    EXPECT_EQ(Describe(a), Describe(b));
    ASSERT_EQ(a.space.tables.size(), b.space.tables.size());
    for (size_t i = 0; i < a.space.tables.size(); ++i) {
      EXPECT_EQ(a.space.tables[i].table, b.space.tables[i].table);
      EXPECT_EQ(a.space.tables[i].live_rows, b.space.tables[i].live_rows);
      EXPECT_EQ(a.space.tables[i].estimated_pages, b.space.tables[i].estimated_pages);
      EXPECT_EQ(a.space.tables[i].live_row_bytes, b.space.tables[i].live_row_bytes);
      EXPECT_EQ(a.space.tables[i].live_long_value_bytes, b.space.tables[i].live_long_value_bytes);
      EXPECT_EQ(a.space.tables[i].index_entry_bytes, b.space.tables[i].index_entry_bytes);
    }
    EXPECT_EQ(a.space.leaked_pages, b.space.leaked_pages);
  }
}

TEST(VerifyFiles, UnreadableFilesRaiseErrors) {
  try {
    VerifyDatabase(Env::Default(), CorpusPath("no-such-file.mdb"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kFileNotFound);
  }
  const std::string text = "This is not a database at all, just some text.\n";
  try {
    VerifyFile(std::make_unique<MemoryFile>(Bytes(text.begin(), text.end())), "text.mdb");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kUnrecognizedFormat);
  }
}

}  // namespace
}  // namespace jet
