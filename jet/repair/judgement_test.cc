// One judgement across check, compaction and repair (jet/repair/judgement_testing.h).
//
// Each case copies a corpus file, damages the copy in one way on which the
// three could disagree, and checks that they agree: what
// compaction refuses is an error of the verifier that repair fixes, and
// what the verifier passes compacts to a file that every reader reads as
// the source. A bounded run of random damage checks the same on cases
// nobody picked (jet_judge runs many more by hand).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "jet/base/memory_env.h"
#include "jet/format/data_page.h"
#include "jet/format/long_value.h"
#include "jet/format/row.h"
#include "jet/read/database.h"
#include "jet/repair/judgement_testing.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify_testing.h"

namespace jet {
namespace {

using testing::CorpusPath;
using testing::Judge;
using testing::Judgement;

Bytes ReadCorpus(const std::string& relative) { return testing::ReadFileBytes(CorpusPath(relative)); }

std::unique_ptr<Database> OpenBytes(const Bytes& b) {
  return Database::OpenFile(std::make_unique<MemoryFile>(b), "judged.mdb", {});
}

// Where a row's bytes are in the file, and its layout.
struct RowAt {
  size_t offset = 0;  // file offset of the row's first byte
  Bytes bytes;
  RowLayout layout;
};
RowAt LocateRow(Database& db, const TableDef& def, RowPointer where) {
  PageRef page = db.pages().Page(where.page);
  DataPage dp = ParseDataPage(db.format(), *page);
  const Slot& s = dp.slots.at(where.row);
  RowAt r;
  r.offset = size_t{where.page} * db.format().page_size + s.start;
  r.bytes.assign(page->begin() + s.start, page->begin() + s.end);
  std::string err;
  EXPECT_TRUE(ParseRowLayout(db.format(), def, r.bytes, &r.layout, &err)) << err;
  return r;
}

// The first live row of `table` for which `pick` holds.
std::optional<RowAt> FindRow(Database& db, const std::string& table,
                             const std::function<bool(const TableDef&, const RowAt&)>& pick) {
  const TableDef& def = db.GetTableDef(db.FindTable(table)->tdef_page());
  TableScanner scan(db, def);
  RowRecord rec;
  while (scan.Next(&rec)) {
    RowAt r = LocateRow(db, def, rec.data_location);
    if (pick(def, r)) return r;
  }
  return std::nullopt;
}

// The 4 bytes of variable column `c` in a row, as the independent readers
// take them (by the row's variable-slot count alone), or SIZE_MAX.
size_t VarValueOffset(const ColumnDef& c, const RowLayout& l) {
  if (c.fixed() || c.var_index >= l.var_count) return SIZE_MAX;
  return l.var_offsets[c.var_index + 1] - l.var_offsets[c.var_index] == 4 ? l.var_offsets[c.var_index] : SIZE_MAX;
}

// A Jet 3 file whose catalog holds property values in chains of several
// long-value rows.
constexpr const char* kPropertyFile = "jet3/jackcess-testV1997.mdb";

// The file offset of the offset entry of the first or last row of the
// first chain of three or more rows in MSysObjects.LvProp.
size_t PropertyChainEntry(Database& db, bool last) {
  const TableDef& cat = db.GetTableDef(kCatalogPage);
  const ColumnDef* prop = cat.FindColumn(std::string("LvProp"));
  std::vector<RowPointer> rows;
  FindRow(db, "MSysObjects", [&](const TableDef&, const RowAt& r) {
    FieldBytes fb;
    std::string err;
    if (!LocateField(db.format(), *prop, r.layout, r.bytes, &fb, &err) || !fb.present) return false;
    LongValueRef ref = ParseLongValueRef(fb.bytes);
    if (ref.kind == LongValueRef::kChain) rows = ReadLongValue(db.pages(), ref).rows;
    return rows.size() >= 3;
  });
  EXPECT_GE(rows.size(), 3u);
  if (rows.empty()) return 0;
  RowPointer at = last ? rows.back() : rows.front();
  return size_t{at.page} * db.format().page_size + db.format().data_header_length + 2 * size_t{at.row};
}

struct Expectation {
  bool clean;                       // the verifier finds no error
  std::optional<FindingKind> kind;  // an error of this kind (when not clean)
  std::string table;                // ... on this table
};

struct JudgementCase {
  const char* name;
  const char* file;
  // Damages `b` (the original's bytes, `db` open on them) and returns
  // what the verifier must say.
  std::function<Expectation(Bytes& b, Database& db)> damage;
  // Checks more of the outcome (the judged file, what the three did).
  std::function<void(const Bytes& damaged, const Judgement& j)> check = nullptr;
};

const JudgementCase kCases[] = {
    {"a table's catalog row given another type", "jet3/jackcess-overflowTestV1997.mdb",
     [](Bytes& b, Database& db) {
       // The high bit of MSysQueries' Type: the row is no table's any more,
       // while its id still names the table's definition. A copy would
       // leave the definition out and give the id to another table.
       const CatalogEntry* e = db.FindTable("MSysQueries");
       const TableDef& cat = db.GetTableDef(kCatalogPage);
       const ColumnDef* type = cat.FindColumn(std::string("Type"));
       RowAt r = LocateRow(db, cat, e->location);
       b.at(r.offset + r.layout.fixed_start + type->fixed_offset + 1) ^= 0x80;
       return Expectation{false, FindingKind::kCatalog, "MSysObjects"};
     },
     [](const Bytes&, const Judgement& j) {
       // MSysQueries is a table again: the repaired file reads as the
       // undamaged one.
       EXPECT_EQ(j.repaired_content, j.original_content);
     }},
    {"a definition's stored length far too large", "jet4/jackcess-bigIndexTestV2000.mdb",
     [](Bytes& b, Database& db) {
       b.at(size_t{db.FindTable("MSysACEs")->tdef_page()} * db.format().page_size + 10) ^= 0x01;
       return Expectation{false, FindingKind::kTableDefinition, "MSysACEs"};
     }},
    {"a definition's stored length one byte short", "jet3/mdbtestdata-nwind.mdb",
     [](Bytes& b, Database& db) {
       const size_t at = size_t{db.FindTable("Orders")->tdef_page()} * db.format().page_size + 8;
       StoreU32(&b.at(at), LoadU32(&b.at(at)) - 1);
       return Expectation{false, FindingKind::kTableDefinition, "Orders"};
     }},
    {"a foreign key naming no table", "jet3/mdbtestdata-nwind.mdb",
     [](Bytes& b, Database& db) {
       const TableDef& d = db.GetTableDef(db.FindTable("Orders")->tdef_page());
       for (const LogicalIndexDef& li : d.logical_indexes) {
         if (li.related_table == 0) continue;
         // The related table's id made a page that holds no definition.
         const size_t at = size_t{d.page} * db.format().page_size + li.record_offset + 13;
         EXPECT_EQ(LoadU32(&b.at(at)), li.related_table);
         StoreU32(&b.at(at), 1);
         return Expectation{false, FindingKind::kTableDefinition, "Orders"};
       }
       ADD_FAILURE() << "no foreign key";
       return Expectation{true, std::nullopt, {}};
     }},
    {"a row's column count below the id it still holds", "jet4/mdbtestdata-DateTestDatabase.mdb",
     [](Bytes& b, Database& db) {
       // A MSysNavPaneGroups row naming a table in ObjectID, its column
       // count made 3: our reader then takes ObjectID for NULL, the
       // independent readers (by the variable-slot count) for the id.
       // Rows older than their columns are legal, so nothing is wrong.
       std::set<uint32_t> tables;
       for (const CatalogEntry& e : db.Tables()) tables.insert(e.tdef_page());
       auto row = FindRow(db, "MSysNavPaneGroups", [&](const TableDef& def, const RowAt& r) {
         size_t off = VarValueOffset(*def.FindColumn(std::string("ObjectID")), r.layout);
         return off != SIZE_MAX && tables.count(LoadU32(&r.bytes[off]));
       });
       EXPECT_TRUE(row.has_value());
       if (row) StoreU16(&b.at(row->offset), 3);
       return Expectation{true, std::nullopt, {}};
     },
     [](const Bytes& damaged, const Judgement& j) {
       ASSERT_TRUE(j.compacted) << j.compact_error;
       // The bytes the other readers see name the same table after the
       // copy as before it.
       auto names = [](Database& db, const Bytes& file) {
         std::map<uint32_t, std::string> by_id;
         for (const CatalogEntry& e : db.Tables()) by_id[e.tdef_page()] = e.name;
         std::multiset<std::string> seen;
         const TableDef& def = db.GetTableDef(db.FindTable("MSysNavPaneGroups")->tdef_page());
         const ColumnDef* c = def.FindColumn(std::string("ObjectID"));
         TableScanner scan(db, def);
         RowRecord rec;
         while (scan.Next(&rec)) {
           RowLayout l;
           std::string err;
           if (!ParseRowLayout(db.format(), def, rec.bytes, &l, &err)) continue;
           size_t off = VarValueOffset(*c, l);
           if (off == SIZE_MAX) continue;
           auto it = by_id.find(LoadU32(&rec.bytes[off]));
           seen.insert(it == by_id.end() ? "none" : it->second);
         }
         (void)file;
         return seen;
       };
       auto before = OpenBytes(damaged);
       auto after = OpenBytes(j.compacted_bytes);
       EXPECT_EQ(names(*before, damaged), names(*after, j.compacted_bytes));
     }},
    {"a long-value row's offset entry given the high byte 0x40", kPropertyFile,
     [](Bytes& b, Database& db) {
       // The last row of a chained property value of MSysObjects: its
       // entry's high byte (the flags and the offset's high bits) set to
       // 0x40, so that the row seems to start 256 bytes early. mdbtools
       // loops on what it then reads as the table's properties; repair
       // loses the value, which cannot be read.
       const size_t entry = PropertyChainEntry(db, /*last=*/true);
       EXPECT_EQ(b.at(entry + 1) & 0xE0, 0);
       EXPECT_NE(b.at(entry + 1), 0);  // the row starts at 256 or later
       b.at(entry + 1) = 0x40;
       return Expectation{false, FindingKind::kLongValue, "MSysObjects"};
     }},
    {"a long-value row's offset entry given a flag bit", kPropertyFile,
     [](Bytes& b, Database& db) {
       // The offset stays right: our reader masks the flags off, the
       // independent readers do not and read other bytes. Repair writes
       // the row without them and loses nothing.
       b.at(PropertyChainEntry(db, /*last=*/false) + 1) ^= 0x20;
       return Expectation{false, FindingKind::kLongValue, "MSysObjects"};
     },
     [](const Bytes&, const Judgement& j) { EXPECT_EQ(j.repaired_content, j.original_content); }},
};

class JudgementTest : public ::testing::TestWithParam<size_t> {};

TEST_P(JudgementTest, CheckCompactionAndRepairAgree) {
  const JudgementCase& c = kCases[GetParam()];
  SCOPED_TRACE(std::string(c.name) + " in " + c.file);
  Bytes b = ReadCorpus(c.file);
  ASSERT_FALSE(b.empty());
  Expectation want;
  {
    auto db = OpenBytes(b);
    want = c.damage(b, *db);
  }
  Judgement j = Judge(b);
  ASSERT_FALSE(j.unreadable) << j.first_error;
  if (j.repaired) {
    MemoryEnv env;
    env.Put("judged.mdb", j.repaired_bytes);
    env.Put("original.mdb", ReadCorpus(c.file));
    j.repaired_content = testing::ReadContent(&env, "judged.mdb", std::nullopt);
    j.original_content = testing::ReadContent(&env, "original.mdb", std::nullopt);
  }
  for (const std::string& d : j.disagreements) ADD_FAILURE() << d;
  EXPECT_EQ(j.errors == 0, want.clean) << j.first_error;
  if (want.kind) {
    VerifyOptions one;
    one.threads = 1;
    VerifyReport r = VerifyFile(std::make_unique<MemoryFile>(b), "judged.mdb", one);
    bool found = false;
    for (const Finding& f : r.findings)
      if (f.severity == Severity::kError && f.kind == *want.kind && f.table == want.table) {
        found = true;
        EXPECT_TRUE(f.repairable) << FormatFinding(f);
      }
    EXPECT_TRUE(found) << "no error " << FindingKindName(*want.kind) << " of table '" << want.table << "':\n"
                       << testing::Describe(r);
    EXPECT_FALSE(j.compacted);
    EXPECT_TRUE(j.repaired) << j.repair_error;
  }
  if (c.check) c.check(b, j);
}

INSTANTIATE_TEST_SUITE_P(Cases, JudgementTest, ::testing::Range<size_t>(0, std::size(kCases)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return testing::TestName(kCases[info.param].name);
                         });

// A repaired long value must not make the independent readers loop or
// read otherwise than they read the original: the value whose bounds are
// lost is dropped (mdbtools ends on the result), the value whose entry
// only carried flags reads as in the undamaged file under both readers.
TEST(JudgementTest, IndependentReadersReadTheRepairedLongValues) {
  const std::string same = testing::OraclePath("mdb-same");
  if (std::system("command -v mdb-export >/dev/null 2>&1 && command -v timeout >/dev/null 2>&1") != 0 ||
      !std::filesystem::exists(same))
    GTEST_SKIP() << "mdbtools or the oracle is not installed";
  testing::TempDir dir("mdbcare-judgement");
  const std::string original = CorpusPath(kPropertyFile);
  for (const JudgementCase& c : kCases) {
    if (std::string(c.file) != kPropertyFile) continue;
    SCOPED_TRACE(c.name);
    Bytes b = ReadCorpus(c.file);
    {
      auto db = OpenBytes(b);
      c.damage(b, *db);
    }
    std::unique_ptr<testing::Outcome> r = testing::RunInMemory(b, std::nullopt, /*repair=*/true);
    ASSERT_TRUE(r->done) << r->error;
    const std::string repaired = dir / "repaired.mdb";
    testing::WriteFileBytes(repaired, *r->env.Get("judged.mdb"));
    EXPECT_EQ(std::system(("timeout 60 mdb-export '" + repaired + "' MSysObjects >/dev/null 2>&1").c_str()), 0)
        << "mdb-export failed or did not end on the repaired file";
    if (c.check) {
      EXPECT_EQ(
          std::system(("timeout 120 bash '" + same + "' --quiet '" + original + "' '" + repaired + "' >/dev/null 2>&1")
                          .c_str()),
          0)
          << "the repaired file does not read as the undamaged one";
    }
  }
}

// Random damage (a few bytes, a page zeroed, the file cut) on small corpus
// files of both formats: a bounded, deterministic run.
TEST(JudgementRandom, CheckCompactionAndRepairAgree) {
  const char* files[] = {"jet3/jackcess-overflowTestV1997.mdb", "jet3/jackcess-indexTestV1997.mdb",
                         "jet4/jackcess-bigIndexTestV2000.mdb", "jet4/mdbtestdata-DateTestDatabase.mdb",
                         "generated/heavy-deletes-v2000.mdb"};
  constexpr uint64_t kCasesPerFile = 12;
  for (const char* file : files) {
    const Bytes original = ReadCorpus(file);
    const uint32_t ps = OpenBytes(original)->format().page_size;
    for (uint64_t seed = 1; seed <= kCasesPerFile; ++seed) {
      std::vector<testing::Edit> edits = testing::RandomEdits(original, ps, seed);
      Judgement j = Judge(testing::ApplyEdits(original, edits, ps));
      for (const std::string& d : j.disagreements)
        ADD_FAILURE() << file << " with " << testing::EditsText(edits) << ": " << d;
    }
  }
}

}  // namespace
}  // namespace jet
