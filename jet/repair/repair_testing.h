// What the repair tests share: the undamaged original with the locators
// the damage is made with, the rows of a database in a form that compares
// exactly, the independent readers' reading of a result, and the check of
// a repaired copy against its original. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jet/base/error.h"
#include "jet/format/data_page.h"
#include "jet/format/index_page.h"
#include "jet/format/long_value.h"
#include "jet/format/row.h"
#include "jet/read/database.h"
#include "jet/repair/repair.h"
#include "jet/testing/files.h"
#include "jet/testing/original.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify.h"
#include "jet/verify/verify_testing.h"

// The helpers live in a namespace of their own (their Original extends
// testing::Original under the same name); the repair tests are written in it.
namespace jet::repair_testing {

// What a repair lost and moved, for the message of a failed expectation.
inline std::string Describe(const RepairReport& r) {
  std::string s = r.repaired ? "repaired" : "not repaired";
  for (const Finding& f : r.lost) s += "\n  lost: " + f.message;
  for (const RecoveryTable& t : r.recovery_tables)
    s += "\n  " + std::to_string(t.reasons.size()) + " row(s) of '" + t.table + "' moved to '" + t.name + "'";
  for (const auto& [page, name] : r.recovered_tables) s += "\n  recovered: " + name;
  for (const Finding& f : r.unrelated) s += "\n  unrelated: " + f.message;
  return s;
}

namespace fs = std::filesystem;
using testing::CorpusPath;
using testing::Describe;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// The undamaged original: its bytes to damage, and a reader on it to find
// where things are.
class Original : public testing::Original {
 public:
  using testing::Original::Original;

  // The leftmost leaf of the index tree at `root`.
  IndexPage FirstLeaf(uint32_t root) {
    IndexPage leaf;
    for (int depth = 0; depth < 8; ++depth) {
      leaf = IndexAt(root);
      if (leaf.leaf()) break;
      root = leaf.entries.empty() ? leaf.tail : leaf.entries.front().child;
    }
    return leaf;
  }
  // Clears the bit for `page` in the map row at `where`, inline or
  // reference.
  void ClearMapBit(RowPointer where, uint32_t page) {
    DataPage dp = Parse(where.page);
    const Slot& s = dp.slots.at(where.row);
    size_t row = At(where.page, s.start);
    size_t at;
    uint32_t bit;
    if (bytes()[row] == 0) {
      bit = page - LoadU32(&bytes()[row + 1]);
      ASSERT_LT(5 + bit / 8, s.length());
      at = row + 5;
    } else {
      const uint32_t per_page = (ps() - 4) * 8;
      ASSERT_LT(1 + 4 * (page / per_page) + 4, s.length());
      uint32_t bitmap = LoadU32(&bytes()[row + 1 + 4 * (page / per_page)]);
      ASSERT_NE(bitmap, 0u);
      bit = page % per_page;
      at = At(bitmap, 4);
    }
    ASSERT_NE(bytes()[at + bit / 8] & (1 << (bit % 8)), 0) << "the map does not list page " << page;
    bytes()[at + bit / 8] &= static_cast<uint8_t>(~(1 << (bit % 8)));
  }
  void SetMapBit(RowPointer where, uint32_t page) {
    DataPage dp = Parse(where.page);
    const Slot& s = dp.slots.at(where.row);
    size_t row = At(where.page, s.start);
    ASSERT_EQ(bytes()[row], 0) << "not an inline map";
    uint32_t bit = page - LoadU32(&bytes()[row + 1]);
    ASSERT_LT(5 + bit / 8, s.length());
    bytes()[row + 5 + bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
  }
  // The first row of `table` with a multi-page value in `column`: the
  // rows of its chain.
  std::vector<RowPointer> FirstChain(const std::string& table, const std::string& column) {
    const TableDef& d = Table(table);
    std::vector<const ColumnDef*> cols = d.ColumnsByNumber();
    TableScanner scan(db(), d);
    RowRecord rec;
    while (scan.Next(&rec)) {
      std::vector<Value> v = db().DecodeRow(d, rec.bytes, false);
      for (size_t k = 0; k < cols.size(); ++k)
        if (cols[k]->name == column && !v[k].null && v[k].lv.kind == LongValueRef::kChain) {
          LongValueData data = ReadLongValue(db().pages(), v[k].lv);
          if (data.rows.size() >= 2) return data.rows;
        }
    }
    throw std::runtime_error("no chained long value");
  }
};

// One row for comparison: its values in a form that compares exactly, and
// every page it touched in the original.
struct RowImage {
  bool system = false;
  std::string values;
  RowPointer location;
  RowPointer data;  // where its bytes are (its moved-to copy, if moved)
  std::set<uint32_t> pages;
};

inline std::string ValueImage(const Value& v) {
  if (v.null) return "N;";
  std::string s = std::to_string(v.integer) + "|";
  uint64_t bits;
  std::memcpy(&bits, &v.real, 8);
  s += std::to_string(bits) + "|" + v.text + "|";
  s.append(v.bytes.begin(), v.bytes.end());
  return std::to_string(s.size()) + ":" + s;
}

// The rows of every table, by table name.
inline std::map<std::string, std::vector<RowImage>> AllRows(const std::string& path) {
  std::unique_ptr<Database> db = Database::Open(Env::Default(), path, {});
  std::map<std::string, std::vector<RowImage>> out;
  for (const CatalogEntry& e : db->Tables()) {
    bool system = e.is_system() || e.name.rfind("MSys", 0) == 0;
    const TableDef& d = db->GetTableDef(e.tdef_page());
    auto& rows = out[e.name];
    TableScanner scan(*db, d);
    RowRecord rec;
    while (scan.Next(&rec)) {
      RowImage r;
      r.system = system;
      r.location = rec.location;
      r.data = rec.data_location;
      // A moved row's bytes are at its copy: the page of its pointer is not
      // needed to bring it back.
      r.pages = {rec.data_location.page};
      for (const Value& v : db->DecodeRow(d, rec.bytes, true)) {
        r.values += ValueImage(v);
        if (!v.null && (v.type == kTypeMemo || v.type == kTypeOle) && v.lv.kind != LongValueRef::kInline)
          for (RowPointer p : ReadLongValue(db->pages(), v.lv).rows) r.pages.insert(p.page);
      }
      rows.push_back(std::move(r));
    }
  }
  return out;
}

// Every user row of `before`, with its values, is in `after` once, and
// `after` has no new table.
inline void ExpectSameUserRows(const std::string& before_path, const std::string& after_path) {
  auto before = AllRows(before_path);
  auto now = AllRows(after_path);
  for (const auto& [name, rows] : before) {
    if (!rows.empty() && rows.front().system) continue;
    std::multiset<std::string> want, have;
    for (const RowImage& row : rows) want.insert(row.values);
    for (const RowImage& row : now[name]) have.insert(row.values);
    EXPECT_TRUE(want == have) << "table '" << name << "': " << rows.size() << " rows before, " << now[name].size()
                              << " after";
  }
  for (const auto& [name, rows] : now) EXPECT_TRUE(before.count(name)) << "a new table: " << name;
}

// The tables a reader reports it cannot read ("error" in its table line).
inline std::set<std::string> OracleErrors(const fs::path& file, const char* reader, int* rc, std::string* out);

// Both independent readers read the file: mdb-canon succeeds and reports
// no table it could not read, beyond those it cannot read in the undamaged
// original either (mdb-reader does not know every system column type).
inline void ExpectOraclesRead(const fs::path& file, const fs::path& original) {
  for (const char* reader : {"mdbtools", "mdb-reader"}) {
    int rc = 0, orc = 0;
    std::string out, oout;
    std::set<std::string> errors = OracleErrors(file, reader, &rc, &out);
    // What the readers make of an original does not change: read once.
    static std::map<std::string, std::set<std::string>> originals;
    auto it = originals.find(original.string() + "\n" + reader);
    if (it == originals.end())
      it = originals.emplace(original.string() + "\n" + reader, OracleErrors(original, reader, &orc, &oout)).first;
    const std::set<std::string>& known = it->second;
    EXPECT_EQ(rc, 0) << reader << " cannot read " << file << ":\n" << out.substr(0, 2000);
    for (const std::string& t : errors) EXPECT_TRUE(known.count(t)) << reader << ": " << t;
  }
}

inline std::set<std::string> OracleErrors(const fs::path& file, const char* reader, int* rc_out,
                                          std::string* out_text) {
  std::set<std::string> errors;
  {
    std::string out;
    *rc_out = testing::RunCommand(
        "bash '" + testing::OraclePath("mdb-canon") + "' '" + file.string() + "' --reader " + reader + " 2>&1", &out);
    if (*rc_out == -1) return errors;
    size_t at = 0;
    while ((at = out.find("{\"table\":", at)) != std::string::npos) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at);
      if (line.find("\"error\":") != std::string::npos) errors.insert(line.substr(0, line.find(",\"system\"")));
      at = end;
    }
    *out_text = std::move(out);
  }
  return errors;
}

// What a damage did: the pages it damaged (rows that touched them may be
// lost), whether it destroyed data (so the report must list losses), and
// whether everything from a page on is gone (truncation).
struct Damage {
  std::set<uint32_t> pages;
  bool loses = true;
  uint32_t cut = UINT32_MAX;
  // Rows must move to a recovery table (a unique key repeated).
  bool moves = false;
  // Rows must stay although their foreign key names no row (their parent
  // was lost); unset: either.
  std::optional<bool> unrelated = false;
  // Repair may refuse instead, with a kNeedsRepair message holding this
  // text, and change nothing (a structure it must extend but cannot encode).
  std::string refusal = {};
  bool Touches(const std::set<uint32_t>& ps) const {
    for (uint32_t p : ps)
      if (pages.count(p) || p >= cut) return true;
    return false;
  }
};

// The rows of the user tables as mdb-reader shows them, one JSON line
// each: a complex column's value is the list of its attachments, read
// through MSysComplexColumns and the hidden table.
inline std::multiset<std::string> MdbReaderRows(const fs::path& file) {
  std::multiset<std::string> rows;
  std::string cmd = "bash '" + testing::SharedDir() + "/oracle/mdb-canon' '" + file.string() +
                    "' --reader mdb-reader --system none --full-binary 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return rows;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  for (size_t at = 0, end; at < out.size(); at = end + 1) {
    end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (out.compare(at, 5, "{\"t\":") == 0) rows.insert(out.substr(at, end - at));
  }
  return rows;
}

// ACE: each row of MSysComplexColumns ties a complex column to its hidden
// table and its complex type by their table ids, which repair renumbers.
// The rows of a file by name: (table, column) -> "hidden table / type
// table", a name "#<id>" where the id names no table; a table of `renamed`
// (by definition page) under its new name.
inline std::map<std::pair<std::string, std::string>, std::string> ComplexColumns(
    const std::string& path, const std::vector<std::pair<uint32_t, std::string>>& renamed = {}) {
  std::unique_ptr<Database> db = Database::Open(Env::Default(), path, {});
  std::map<uint32_t, std::string> names;
  for (const CatalogEntry& e : db->Tables()) names[e.tdef_page()] = e.name;
  for (const auto& [page, name] : renamed) names[page] = name;
  auto name = [&](int64_t id) {
    auto it = names.find(static_cast<uint32_t>(id));
    return it != names.end() ? it->second : "#" + std::to_string(id);
  };
  std::map<std::pair<std::string, std::string>, std::string> out;
  const CatalogEntry* cc = db->FindTable("MSysComplexColumns");
  if (!cc) return out;
  const TableDef& d = db->GetTableDef(cc->tdef_page());
  std::vector<const ColumnDef*> cols = d.ColumnsByNumber();
  TableScanner scan(*db, d);
  RowRecord rec;
  while (scan.Next(&rec)) {
    std::map<std::string, Value> v;
    std::vector<Value> values = db->DecodeRow(d, rec.bytes);
    for (size_t k = 0; k < cols.size(); ++k) v[cols[k]->name] = values[k];
    out[{name(v["ConceptualTableID"].integer), v["ColumnName"].text}] =
        name(v["FlatTableID"].integer) + " / " + name(v["ComplexTypeObjectID"].integer);
  }
  return out;
}

// After a repair every row of MSysComplexColumns names the tables it named
// before; a row is gone only with its table or its hidden table; and every
// complex column of a table has its row (else no reader finds the values).
inline void ExpectComplexColumnsConsistent(const std::string& original, const std::string& repaired,
                                           const RepairReport& r, const Damage& d) {
  auto before = ComplexColumns(original, r.recovered_tables);
  auto now = ComplexColumns(repaired);
  std::unique_ptr<Database> db = Database::Open(Env::Default(), repaired, {});
  for (const auto& [column, tables] : now) {
    auto it = before.find(column);
    EXPECT_TRUE(it != before.end() && it->second == tables)
        << column.first << "." << column.second << ": " << tables << ", before "
        << (it != before.end() ? it->second : "no row");
  }
  for (const auto& [column, tables] : before) {
    const std::string flat = tables.substr(0, tables.find(" / "));
    if (db->FindTable(column.first) && db->FindTable(flat)) {
      EXPECT_TRUE(now.count(column)) << column.first << "." << column.second << ": its row is lost";
    }
  }
  for (const CatalogEntry& e : db->Tables())
    for (const ColumnDef& c : db->GetTableDef(e.tdef_page()).columns)
      if (c.type == kTypeComplex) {
        EXPECT_TRUE(now.count({e.name, c.name})) << e.name << "." << c.name << " has no row in MSysComplexColumns";
      }
  // A kept row of a table with complex columns reads under mdb-reader as
  // before, attachments included, where the damage took no page of a
  // hidden table (rows of tables under a new name left out). Other tables
  // are not compared here: mdb-reader shows a long calculated text as its
  // field header, which names a page.
  std::unique_ptr<Database> odb = Database::Open(Env::Default(), original, {});
  std::vector<std::string> complex;  // the start of their row lines
  for (const CatalogEntry& e : odb->Tables()) {
    const TableDef& def = odb->GetTableDef(e.tdef_page());
    if (std::any_of(def.columns.begin(), def.columns.end(), [](const ColumnDef& c) { return c.type == kTypeComplex; }))
      complex.push_back("{\"t\":\"" + e.name + "\"");
    if (e.name.rfind("f_", 0) != 0) continue;
    std::set<uint32_t> pages(def.pages.begin(), def.pages.end());
    for (uint32_t p : ReadUsageMap(odb->pages(), def.usage_map).pages) pages.insert(p);
    if (d.Touches(pages)) return;
  }
  auto compared = [&](const std::string& row) {
    return std::any_of(complex.begin(), complex.end(), [&](const std::string& c) { return row.rfind(c, 0) == 0; });
  };
  // A table recovered under a new name is compared under its old one.
  std::map<std::string, std::string> old_names;
  for (const auto& [page, name] : r.recovered_tables)
    for (const CatalogEntry& e : odb->Tables())
      if (e.tdef_page() == page) old_names["{\"t\":\"" + name + "\""] = "{\"t\":\"" + e.name + "\"";
  std::multiset<std::string> was = MdbReaderRows(original);
  for (std::string row : MdbReaderRows(repaired)) {
    for (const auto& [now_start, was_start] : old_names)
      if (row.rfind(now_start, 0) == 0) row = was_start + row.substr(now_start.size());
    if (!compared(row)) continue;
    auto it = was.find(row);
    EXPECT_TRUE(it != was.end()) << "a row mdb-reader did not read so from the original: " << row.substr(0, 400);
    if (it != was.end()) was.erase(it);
  }
}

// Repairs `o`'s damaged bytes (damage `d`, made on corpus file `rel`) in a
// fresh folder and checks everything the catalogue promises.
inline void RepairAndCheck(const std::string& rel, const Original& o, const Damage& d, const std::string& tag) {
  TempDir dir("mdbcare-repair-" + tag);
  const std::string ext = fs::path(rel).extension().string();  // .mdb or .accdb
  fs::path file = dir.path() / ("damaged" + ext);
  WriteFileBytes(file, o.bytes());

  RepairReport r;
  try {
    r = RepairDatabase(file.string());
  } catch (const Error& e) {
    if (d.refusal.empty() || e.code() != ErrorCode::kNeedsRepair ||
        std::string(e.what()).find(d.refusal) == std::string::npos)
      throw;
    EXPECT_TRUE(ReadFileBytes(file) == o.bytes()) << "the file was changed";
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"damaged" + ext});
    return;
  }
  ASSERT_TRUE(r.repaired) << Describe(r);
  EXPECT_FALSE(r.damage.empty());

  // Sound, with nothing left that check says repair fixes, and readable
  // by both independent readers.
  VerifyReport after = VerifyDatabase(Env::Default(), file.string());
  EXPECT_TRUE(after.clean()) << Describe(after);
  for (const Finding& f : after.findings)
    EXPECT_FALSE(f.severity == Severity::kWarning && f.repairable) << FormatFinding(f);
  ExpectOraclesRead(file, CorpusPath(rel));
  if (ext == ".accdb") ExpectComplexColumnsConsistent(CorpusPath(rel), file.string(), r, d);

  // The damaged original kept beside it, byte for byte.
  ASSERT_FALSE(r.damaged_copy.empty());
  EXPECT_TRUE(ReadFileBytes(r.damaged_copy) == o.bytes()) << "the kept original differs";
  std::vector<std::string> names = {"damaged.damaged" + ext, "damaged" + ext};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(dir.Names(), names);

  // Every row that touched no damaged page is there, with its values.
  auto before = AllRows(CorpusPath(rel));
  auto now = AllRows(file.string());
  std::unique_ptr<Database> odb = Database::Open(Env::Default(), CorpusPath(rel), {});
  std::set<std::pair<uint32_t, int>> damaged_rows;  // (page, slot) of rows that may be lost
  std::set<std::string> allowed;                    // tables the result may have
  for (const auto& [table, rows] : before) {
    const TableDef& def = odb->GetTableDef(odb->FindTable(table)->tdef_page());
    bool table_damaged = d.Touches({def.pages.begin(), def.pages.end()});
    std::string name = table;
    for (const auto& [page, renamed] : r.recovered_tables)
      if (page == def.page) name = renamed;
    allowed.insert(name);
    // Rows that could not go back are in the table's recovery table.
    std::multiset<std::string> have;
    for (const RowImage& r2 : now[name]) have.insert(r2.values);
    for (const RecoveryTable& rt : r.recovery_tables) {
      if (rt.table != name) continue;
      allowed.insert(rt.name);
      EXPECT_EQ(rt.name, name + "_Recovered");
      EXPECT_EQ(now[rt.name].size(), rt.reasons.size()) << rt.name;
      for (const RowImage& r2 : now[rt.name]) have.insert(r2.values);
    }
    if (!rows.empty() && !rows.front().system) {
      EXPECT_LE(have.size(), rows.size()) << table;
    }
    size_t missing = 0;
    for (const RowImage& row : rows) {
      // A row whose pointer slot was damaged may be named as lost (a
      // deleted pointer deletes a catalog row), but one whose bytes are
      // intact on its moved-to copy must come back.
      if (table_damaged || d.Touches(row.pages) || d.Touches({row.location.page}))
        damaged_rows.insert({row.location.page, row.location.row});
      if (table_damaged || d.Touches(row.pages)) continue;
      // System rows hold table ids, which the writer renumbers: only
      // user rows are compared value by value.
      if (row.system) continue;
      auto it = have.find(row.values);
      if (it != have.end()) {
        have.erase(it);
        continue;
      }
      // The one loss of an intact row: one that came back from its moved-to
      // copy in a table whose index keeps stored entries (they name the
      // lost pointer), named as such.
      bool named = std::any_of(r.lost.begin(), r.lost.end(), [&](const Finding& f) {
        return f.page == row.data.page && f.row == row.data.row &&
               f.message.find("cannot be rebuilt to name it") != std::string::npos;
      });
      if (named)
        damaged_rows.insert({row.data.page, row.data.row});
      else
        ++missing;
    }
    EXPECT_EQ(missing, 0u) << "table '" << table << "' lost rows that were on no damaged page\n" << Describe(r);
  }
  // No table the original did not have, but recovery tables.
  for (const auto& [table, rows] : now) EXPECT_TRUE(allowed.count(table)) << "a new table: " << table;

  EXPECT_EQ(!r.recovery_tables.empty(), d.moves) << Describe(r);
  if (d.unrelated) {
    EXPECT_EQ(!r.unrelated.empty(), *d.unrelated) << Describe(r);
  }
  // Rows kept though they refer to no row are in their table.
  for (const Finding& f : r.unrelated) {
    EXPECT_TRUE(now.count(f.table) && !now[f.table].empty()) << FormatFinding(f);
    EXPECT_NE(f.message.find("refers to no row of table"), std::string::npos) << f.message;
  }

  // The report lists what was lost, and nothing else.
  if (!d.loses && d.cut == UINT32_MAX) {
    EXPECT_TRUE(r.lost.empty()) << Describe(r);
  } else {
    EXPECT_FALSE(r.lost.empty()) << Describe(r);
  }
  for (const Finding& f : r.lost) {
    if (f.kind == FindingKind::kCatalog && f.page != kNoPage) {
      // A table recovered without its catalog row: that row was damaged.
      bool recovered = false;
      for (const CatalogEntry& e : odb->Tables())
        if (e.tdef_page() == f.page) recovered = damaged_rows.count({e.location.page, e.location.row}) > 0;
      EXPECT_TRUE(recovered) << "a loss away from the damage: " << FormatFinding(f);
      continue;
    }
    bool where = f.page == kNoPage ? d.cut != UINT32_MAX
                                   : d.pages.count(f.page) || f.page >= d.cut || damaged_rows.count({f.page, f.row});
    EXPECT_TRUE(where) << "a loss away from the damage: " << FormatFinding(f);
  }
}

}  // namespace jet::repair_testing
