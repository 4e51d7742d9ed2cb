// Calculated columns (ACE) through repair. Access computes their values
// and stores each behind a wrapper, in the row or, for a long calculated
// text, in a long value. The engine decodes only calculated text, and then
// without its wrapper, so comparing decoded rows would not see a wrapper,
// a compression marker or a long value's field header change: these tests
// compare the stored bytes. Each damage leaves the calculated rows' own
// bytes alone; after repair every kept row has the stored bytes it had in
// the original, wrapper and all (a long value: its field header but for
// the page it names, and every byte of the value), and each calculated
// column keeps its descriptor.
//
// The independent readers show calculated values as their stored bytes
// too, and a long calculated text as its field header, page included (a
// page that changes with any copy). So for mdb-same the headers of the
// repaired copy are pointed back at the original's pages first; then both
// readers must see the user tables exactly as in the original.
//
// The one system table that differs after a repair of an ACE file is
// MSysComplexColumns: its rows name tables by their ids, which repair
// renumbers; each must still name the same tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/data_page.h"
#include "jet/format/long_value.h"
#include "jet/format/row.h"
#include "jet/keys/table_keys.h"
#include "jet/read/database.h"
#include "jet/repair/repair.h"
#include "jet/repair/repair_testing.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"

namespace jet::repair_testing {
namespace {

constexpr const char* kCalcFile = "ace/jackcess-calcFieldTestV2010.accdb";
constexpr const char* kCalcTable = "Table1";
constexpr const char* kRecovered = "_Recovered";
// Bytes 4-7 of a long value's field header: the row pointer to its first
// long-value row.
constexpr size_t kLvPointerAt = 4;

// One stored row: where its bytes are, its ID, and the stored bytes of
// its calculated columns in a form that compares exactly.
struct CalcRow {
  RowPointer data;
  int64_t id = 0;
  size_t id_at = 0;  // where the ID lies in the row
  std::string image;
  // Where each long calculated value's pointer lies in the row, and the
  // pointer stored there.
  std::vector<std::pair<size_t, uint32_t>> pointers;
};

// The calculated columns of a table: their descriptors and names as
// stored, and its rows.
struct CalcTable {
  std::string descriptors;
  std::vector<CalcRow> rows;
};

std::map<std::string, CalcTable> ReadCalculated(Database& db) {
  std::map<std::string, CalcTable> out;
  for (const CatalogEntry& e : db.Tables()) {
    const TableDef& def = db.GetTableDef(e.tdef_page());
    std::vector<const ColumnDef*> calc;
    for (const ColumnDef* c : def.ColumnsByNumber())
      if (c->calculated()) calc.push_back(c);
    if (calc.empty()) continue;
    CalcTable& t = out[e.name];
    for (const ColumnDef* c : calc)
      t.descriptors += c->name + "=" + HexString(c->raw_descriptor) + HexString(c->raw_name) + ";";
    const ColumnDef* id = def.FindColumn(std::string("ID"));
    TableScanner scan(db, def);
    RowRecord rec;
    while (scan.Next(&rec)) {
      RowLayout layout;
      std::string err;
      EXPECT_TRUE(ParseRowLayout(db.format(), def, rec.bytes, &layout, &err)) << e.name << ": " << err;
      CalcRow row;
      row.data = rec.data_location;
      if (id) {
        FieldBytes fb;
        if (LocateField(db.format(), *id, layout, rec.bytes, &fb, &err) && fb.bytes.size() == 4) {
          row.id = static_cast<int32_t>(LoadU32(fb.bytes.data()));
          row.id_at = static_cast<size_t>(fb.bytes.data() - rec.bytes.data());
        }
      }
      for (const ColumnDef* c : calc) {
        FieldBytes fb;
        EXPECT_TRUE(LocateField(db.format(), *c, layout, rec.bytes, &fb, &err)) << e.name << ": " << err;
        row.image += c->name + "=";
        if (!fb.present) {
          row.image += "NULL;";
          continue;
        }
        Bytes stored(fb.bytes.begin(), fb.bytes.end());
        LongValueRef ref = c->is_long_value() ? ParseLongValueRef(fb.bytes) : LongValueRef{};
        if (c->is_long_value() && ref.valid && ref.kind != LongValueRef::kInline) {
          const size_t at = static_cast<size_t>(fb.bytes.data() - rec.bytes.data()) + kLvPointerAt;
          row.pointers.emplace_back(at, LoadU32(rec.bytes.data() + at));
          StoreU32(stored.data() + kLvPointerAt, 0);
          LongValueData lv = ReadLongValue(db.pages(), ref);
          EXPECT_EQ(lv.error, "") << e.name << "." << c->name;
          stored.insert(stored.end(), lv.bytes.begin(), lv.bytes.end());
        }
        row.image += HexString(stored) + ";";
      }
      t.rows.push_back(std::move(row));
    }
  }
  return out;
}

std::map<std::string, CalcTable> ReadCalculated(const std::string& path) {
  std::unique_ptr<Database> db = Database::Open(Env::Default(), path, {});
  return ReadCalculated(*db);
}

// The row of the calculated table whose ID is `id`, in the original.
CalcRow RowWithId(Original& o, int64_t id) {
  std::map<std::string, CalcTable> tables = ReadCalculated(o.db());
  for (const CalcRow& r : tables[kCalcTable].rows)
    if (r.id == id) return r;
  ADD_FAILURE() << "no row with ID " << id;
  return {};
}

// Points the long calculated values' headers of `path` back at the pages
// the rows of the same ID name in `original`.
void RestorePointers(const std::string& path, const std::map<std::string, CalcTable>& original) {
  if (!original.count(kCalcTable)) return;
  std::map<int64_t, const CalcRow*> by_id;
  for (const CalcRow& r : original.at(kCalcTable).rows) by_id[r.id] = &r;
  Bytes file = testing::ReadFileBytes(path);
  {
    std::unique_ptr<Database> db = Database::Open(Env::Default(), path, {});
    const size_t ps = db->format().page_size;
    std::map<std::string, CalcTable> now = ReadCalculated(*db);
    for (const CalcRow& r : now[kCalcTable].rows) {
      ASSERT_TRUE(by_id.count(r.id)) << "ID " << r.id;
      const CalcRow& was = *by_id[r.id];
      ASSERT_EQ(r.pointers.size(), was.pointers.size()) << "ID " << r.id;
      DataPage dp = ParseDataPage(db->format(), ByteSpan(file).subspan(r.data.page * ps, ps));
      const size_t row = r.data.page * ps + dp.slots.at(r.data.row).start;
      for (size_t k = 0; k < r.pointers.size(); ++k) StoreU32(&file[row + r.pointers[k].first], was.pointers[k].second);
    }
  }
  testing::WriteFileBytes(path, file);
}

struct CalcDamage {
  const char* name;
  // Damages the original's bytes; returns the row it takes, if any.
  std::function<std::optional<RowPointer>(Original& o)> damage;
  bool recovers = false;  // rows go to a recovery table
};

const CalcDamage kCalcDamages[] = {
    {"primary key root page zeroed",
     [](Original& o) -> std::optional<RowPointer> {
       o.Fill(o.Table(kCalcTable).real_indexes.at(0).root_page, 0);
       return std::nullopt;
     }},
    {"column count of the row with an inline long value overwritten",
     [](Original& o) -> std::optional<RowPointer> {
       // ID 3's long calculated text is short enough to sit in its row;
       // the row claims more columns than it can hold, and only it is lost.
       CalcRow row = RowWithId(o, 3);
       EXPECT_TRUE(row.pointers.empty()) << "its long value is not in the row";
       RowPointer at = row.data;
       StoreU16(&o.bytes()[o.At(at.page, o.Parse(at.page).slots.at(at.row).start)], 0xFFFF);
       return at;
     }},
    {"two rows colliding under the primary key",
     [](Original& o) -> std::optional<RowPointer> {
       // ID 2 takes ID 1: one of them goes to a recovery table.
       CalcRow r = RowWithId(o, 2);
       StoreU32(&o.bytes()[o.At(r.data.page, o.Parse(r.data.page).slots.at(r.data.row).start + r.id_at)], 1);
       return std::nullopt;
     },
     true},
};

class CalculatedRepair : public ::testing::TestWithParam<size_t> {};

TEST_P(CalculatedRepair, KeepsStoredBytes) {
  const CalcDamage& c = kCalcDamages[GetParam()];
  Original o(kCalcFile);
  const std::map<std::string, CalcTable> before = ReadCalculated(o.db());
  ASSERT_EQ(before.count(kCalcTable), 1u);
  std::optional<RowPointer> taken = c.damage(o);
  if (::testing::Test::HasFatalFailure()) return;

  testing::TempDir dir("mdbcare-calc");
  const std::string file = dir / "damaged.accdb";
  testing::WriteFileBytes(file, o.bytes());
  RepairReport r = RepairDatabase(file);
  ASSERT_TRUE(r.repaired) << Describe(r);
  EXPECT_EQ(!r.recovery_tables.empty(), c.recovers) << Describe(r);

  std::map<std::string, CalcTable> after = ReadCalculated(file);
  // Rows moved to a recovery table count as their table's.
  for (const RecoveryTable& rt : r.recovery_tables) {
    ASSERT_EQ(after.count(rt.name), 1u) << rt.name << " lost its calculated columns";
    EXPECT_EQ(rt.name, rt.table + kRecovered);
    EXPECT_EQ(after[rt.name].descriptors, before.at(rt.table).descriptors) << rt.name;
    for (CalcRow& row : after[rt.name].rows) after[rt.table].rows.push_back(std::move(row));
    after.erase(rt.name);
  }
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, was] : before) {
    SCOPED_TRACE(name);
    EXPECT_EQ(after[name].descriptors, was.descriptors);
    std::multiset<std::string> want, have;
    for (const CalcRow& row : was.rows)
      if (!taken || row.data.page != taken->page || row.data.row != taken->row) want.insert(row.image);
    for (const CalcRow& row : after[name].rows) have.insert(row.image);
    EXPECT_EQ(want.size(), was.rows.size() - (taken ? 1 : 0)) << "the damage took a row it did not name";
    EXPECT_TRUE(want == have) << want.size() << " rows expected, " << have.size() << " kept\n" << Describe(r);
  }

  // Both readers, where every row is back in its table.
  if (taken || c.recovers) return;
  RestorePointers(file, before);
  std::string out;
  const int rc = testing::RunCommand("bash '" + testing::OraclePath("mdb-same") + "' '" +
                                         testing::CorpusPath(kCalcFile) + "' '" + file + "' --system none 2>&1",
                                     &out);
  EXPECT_EQ(rc, 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Damage, CalculatedRepair, ::testing::Range<size_t>(0, std::size(kCalcDamages)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return testing::TestName(kCalcDamages[info.param].name);
                         });

// The columns of MSysComplexColumns that hold table ids.
const std::set<std::string> kComplexIdColumns = {"\"ConceptualTableID\"", "\"FlatTableID\"", "\"ComplexTypeObjectID\""};

// What mdb-same prints beyond the rows of MSysComplexColumns that differ
// in their table ids alone; empty when that is all.
std::string BeyondComplexIds(const std::string& out) {
  std::istringstream in(out);
  std::string line, beyond;
  bool in_complex = false;
  while (std::getline(in, line)) {
    if (line.rfind("mdb-same: ", 0) == 0) {
      if (line.find(": DIFFERENT (") == std::string::npos && line.find(": same (") == std::string::npos)
        beyond += line + "\n";
      continue;
    }
    if (line.rfind("    ", 0) == 0) {
      const std::string which = "      which differ in ";
      if (!in_complex) {
        beyond += line + "\n";
      } else if (line.rfind(which, 0) == 0) {
        std::istringstream parts(line.substr(which.size()));
        std::string part;
        while (std::getline(parts, part, ';')) {
          part.erase(0, part.find_first_not_of(' '));
          if (!kComplexIdColumns.count(part.substr(0, part.find(':')))) beyond += line + "\n";
        }
      } else if (line.rfind("    - ", 0) != 0 && line.rfind("    + ", 0) != 0) {
        beyond += line + "\n";
      }
      continue;
    }
    in_complex =
        line.rfind("  table \"MSysComplexColumns\": ", 0) == 0 && line.find("row(s) only in A") != std::string::npos;
    if (!in_complex) beyond += line + "\n";
  }
  return beyond;
}

// The first user table's first index whose keys the encoder makes.
const RealIndexDef* SomeEncodableIndex(Original& o) {
  for (const CatalogEntry& e : o.db().Tables()) {
    if (e.is_system() || e.name.rfind("MSys", 0) == 0) continue;
    const TableDef& d = o.Table(e.name);
    for (const RealIndexDef& ri : d.real_indexes)
      if (!UnsupportedIndexReason(o.f().version, d, ri)) return &ri;
  }
  return nullptr;
}

class AceRepairOracles : public ::testing::TestWithParam<const char*> {};

// A damage that takes no data (an index's root page zeroed): after repair
// both readers see the file as the original, but for MSysComplexColumns's
// table ids, which name the same tables as before.
TEST_P(AceRepairOracles, DifferOnlyInComplexColumnIds) {
  Original o(GetParam());
  const std::map<std::string, CalcTable> before = ReadCalculated(o.db());
  const RealIndexDef* ix = SomeEncodableIndex(o);
  ASSERT_NE(ix, nullptr);
  o.Fill(ix->root_page, 0);

  testing::TempDir dir("mdbcare-ace-oracles");
  const std::string file = dir / "damaged.accdb";
  testing::WriteFileBytes(file, o.bytes());
  RepairReport r = RepairDatabase(file);
  ASSERT_TRUE(r.repaired) << Describe(r);
  EXPECT_TRUE(r.lost.empty()) << Describe(r);
  const auto complex_before = ComplexColumns(testing::CorpusPath(GetParam()));
  EXPECT_FALSE(complex_before.empty());
  EXPECT_EQ(ComplexColumns(file), complex_before);

  RestorePointers(file, before);
  std::string out;
  testing::RunCommand("bash '" + testing::OraclePath("mdb-same") + "' '" + testing::CorpusPath(GetParam()) + "' '" +
                          file + "' --max-diffs 50 2>&1",
                      &out);
  EXPECT_NE(out.find("mdb-same: mdb-reader"), std::string::npos) << out;
  EXPECT_EQ(BeyondComplexIds(out), "") << out;
}

INSTANTIATE_TEST_SUITE_P(Ace, AceRepairOracles, ::testing::Values(kCalcFile, "ace/jackcess-extDateTestV2019.accdb"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return testing::TestName(std::filesystem::path(info.param).stem().string().c_str());
                         });

}  // namespace
}  // namespace jet::repair_testing
