// Repair tests.
//
// The catalogue of damage: each case copies a corpus file, damages the copy
// in one precise way (the bytes are located through the reader's decoders
// on the undamaged original), repairs it, and checks that
//  * the repaired file verifies clean and both independent readers read it;
//  * every row of a user table that touched no damaged page (its own page,
//    the page its data moved to, its long-value pages) is present with
//    identical values - compared with the undamaged original;
//  * the report lists losses only where the damage was, and none when the
//    damage took no data (indexes, maps, counts);
//  * the damaged original was kept beside it, byte for byte.
// Then: every undamaged corpus file is left byte for byte as it was;
// nothing salvageable fails and changes nothing; injected faults and a
// killed process never lose the original.
#include "jet/repair/repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "jet/write/compact.h"
#include "jet/format/data_page.h"
#include "jet/read/database.h"
#include "jet/base/error.h"
#include "jet/format/index_page.h"
#include "jet/format/long_value.h"
#include "jet/base/memory_env.h"
#include "jet/format/row.h"
#include "jet/keys/table_keys.h"
#include "jet/format/usage_map.h"
#include "jet/verify/verify.h"
#include "jet/verify/verify_testing.h"

namespace jet {
namespace {

using testing::CorpusFiles;
using testing::CorpusPath;
using testing::Describe;
namespace fs = std::filesystem;

Bytes ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteAll(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A fresh folder for one test, removed afterwards.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    path_ = fs::temp_directory_path() / ("mdbcare-repair-" + std::to_string(::getpid()) + "-" + tag);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::vector<std::string> Names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(path_)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

 private:
  fs::path path_;
};

// The undamaged original: its bytes to damage, and a reader on it to find
// where things are.
class Original {
 public:
  explicit Original(const std::string& relative)
      : db_(Database::Open(Env::Default(), CorpusPath(relative), {})), bytes_(ReadAll(CorpusPath(relative))) {}
  Database& db() { return *db_; }
  const Format& f() const { return db_->format(); }
  uint32_t ps() const { return f().page_size; }
  Bytes& bytes() { return bytes_; }
  const Bytes& bytes() const { return bytes_; }
  size_t At(uint32_t page, size_t offset = 0) const { return size_t{page} * ps() + offset; }
  const TableDef& Table(const std::string& name) {
    const CatalogEntry* e = db_->FindTable(name);
    if (!e) throw std::runtime_error("no table " + name);
    return db_->GetTableDef(e->tdef_page());
  }
  std::vector<uint32_t> DataPages(const std::string& name) {
    const TableDef& d = Table(name);
    std::vector<uint32_t> out;
    for (uint32_t p : ReadUsageMap(db_->pages(), d.usage_map).pages) {
      ByteSpan page(*db_->pages().Page(p));
      if (page[0] == 0x01 && LoadU32(page.data() + 4) == d.page) out.push_back(p);
    }
    return out;
  }
  DataPage Parse(uint32_t page) { return ParseDataPage(f(), ByteSpan(*db_->pages().Page(page))); }
  // The leftmost leaf of the index tree at `root`.
  IndexPage FirstLeaf(uint32_t root) {
    IndexPage leaf;
    for (int depth = 0; depth < 8; ++depth) {
      leaf = ParseIndexPage(f(), root, ByteSpan(*db_->pages().Page(root)));
      if (leaf.leaf()) break;
      root = leaf.entries.empty() ? leaf.tail : leaf.entries.front().child;
    }
    return leaf;
  }
  size_t SlotEntry(uint32_t page, unsigned slot) const { return At(page, f().data_header_length + 2 * slot); }
  void Fill(uint32_t page, uint8_t v) { std::fill_n(bytes_.begin() + At(page), ps(), v); }
  // Clears the bit for `page` in the map row at `where`, inline or
  // reference.
  void ClearMapBit(RowPointer where, uint32_t page) {
    DataPage dp = Parse(where.page);
    const Slot& s = dp.slots.at(where.row);
    size_t row = At(where.page, s.start);
    size_t at;
    uint32_t bit;
    if (bytes_[row] == 0) {
      bit = page - LoadU32(&bytes_[row + 1]);
      ASSERT_LT(5 + bit / 8, s.length());
      at = row + 5;
    } else {
      const uint32_t per_page = (ps() - 4) * 8;
      ASSERT_LT(1 + 4 * (page / per_page) + 4, s.length());
      uint32_t bitmap = LoadU32(&bytes_[row + 1 + 4 * (page / per_page)]);
      ASSERT_NE(bitmap, 0u);
      bit = page % per_page;
      at = At(bitmap, 4);
    }
    ASSERT_NE(bytes_[at + bit / 8] & (1 << (bit % 8)), 0) << "the map does not list page " << page;
    bytes_[at + bit / 8] &= static_cast<uint8_t>(~(1 << (bit % 8)));
  }
  void SetMapBit(RowPointer where, uint32_t page) {
    DataPage dp = Parse(where.page);
    const Slot& s = dp.slots.at(where.row);
    size_t row = At(where.page, s.start);
    ASSERT_EQ(bytes_[row], 0) << "not an inline map";
    uint32_t bit = page - LoadU32(&bytes_[row + 1]);
    ASSERT_LT(5 + bit / 8, s.length());
    bytes_[row + 5 + bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
  }
  // The first row of `table` with a multi-page value in `column`: the
  // rows of its chain.
  std::vector<RowPointer> FirstChain(const std::string& table, const std::string& column) {
    const TableDef& d = Table(table);
    std::vector<const ColumnDef*> cols = d.ColumnsByNumber();
    TableScanner scan(*db_, d);
    RowRecord rec;
    while (scan.Next(&rec)) {
      std::vector<Value> v = db_->DecodeRow(d, rec.bytes, false);
      for (size_t k = 0; k < cols.size(); ++k)
        if (cols[k]->name == column && !v[k].null && v[k].lv.kind == LongValueRef::kChain) {
          LongValueData data = ReadLongValue(db_->pages(), v[k].lv);
          if (data.rows.size() >= 2) return data.rows;
        }
    }
    throw std::runtime_error("no chained long value");
  }

 private:
  std::unique_ptr<Database> db_;
  Bytes bytes_;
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

std::string ValueImage(const Value& v) {
  if (v.null) return "N;";
  std::string s = std::to_string(v.integer) + "|";
  uint64_t bits;
  std::memcpy(&bits, &v.real, 8);
  s += std::to_string(bits) + "|" + v.text + "|";
  s.append(v.bytes.begin(), v.bytes.end());
  return std::to_string(s.size()) + ":" + s;
}

// The rows of every table, by table name.
std::map<std::string, std::vector<RowImage>> AllRows(const std::string& path) {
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
void ExpectSameUserRows(const std::string& before_path, const std::string& after_path) {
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
std::set<std::string> OracleErrors(const fs::path& file, const char* reader, int* rc, std::string* out);

// Both independent readers read the file: mdb-canon succeeds and reports
// no table it could not read, beyond those it cannot read in the undamaged
// original either (mdb-reader does not know every system column type).
void ExpectOraclesRead(const fs::path& file, const fs::path& original) {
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

std::set<std::string> OracleErrors(const fs::path& file, const char* reader, int* rc_out, std::string* out_text) {
  std::set<std::string> errors;
  {
    std::string cmd =
        "bash '" + testing::SharedDir() + "/oracle/mdb-canon' '" + file.string() + "' --reader " + reader + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
      *rc_out = -1;
      return errors;
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *rc_out = ::pclose(p);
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

struct RepairCase {
  const char* name;
  const char* file;
  std::function<Damage(Original& o)> damage;
};

const RepairCase kCatalogue[] = {
    {"data page overwritten with garbage", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       uint32_t p = o.DataPages("Customers").at(1);
       std::mt19937 rng(18122026);
       for (size_t i = 0; i < o.ps(); ++i) o.bytes()[o.At(p, i)] = static_cast<uint8_t>(rng());
       // The orders of the lost customers refer to rows that are gone;
       // they stay in their table.
       Damage d{{p}};
       d.unrelated = true;
       return d;
     }},
    {"data page zeroed", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       uint32_t p = o.DataPages("Orders").at(2);
       o.Fill(p, 0);
       Damage d{{p}};
       d.unrelated = true;  // the details of the lost orders
       return d;
     }},
    {"table definition page zeroed", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       uint32_t p = o.Table("Suppliers").page;
       o.Fill(p, 0);
       return Damage{{p}};
     }},
    {"table definition continuation page lost", "jet4/jackcess-testV2000.mdb",
     [](Original& o) {
       for (const CatalogEntry& e : o.db().Tables()) {
         const TableDef& d = o.db().GetTableDef(e.tdef_page());
         if (d.pages.size() < 2 || e.is_system()) continue;
         o.Fill(d.pages[1], 0);
         return Damage{{d.pages.begin(), d.pages.end()}};
       }
       ADD_FAILURE() << "no multi-page definition";
       return Damage{};
     }},
    {"index root page zeroed", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       uint32_t p = o.Table("Orders").real_indexes.at(0).root_page;
       o.Fill(p, 0);
       size_t at = o.At(o.Table("Orders").page, o.f().tdef_num_rows);
       StoreU32(&o.bytes()[at], LoadU32(&o.bytes()[at]) - 3);
       return Damage{{p}, false};
     }},
    {"index entries out of order", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       IndexPage leaf = o.FirstLeaf(o.Table("Customers").real_indexes.at(0).root_page);
       for (size_t k = 1; k + 1 < leaf.entries.size(); ++k) {
         const IndexEntry& a = leaf.entries[k];
         const IndexEntry& b = leaf.entries[k + 1];
         if (a.stored_end - a.stored_start != b.stored_end - b.stored_start) continue;
         size_t area = o.At(leaf.number, o.f().index_entry_area);
         std::swap_ranges(o.bytes().begin() + area + a.stored_start, o.bytes().begin() + area + a.stored_end,
                          o.bytes().begin() + area + b.stored_start);
         return Damage{{leaf.number}, false};
       }
       ADD_FAILURE() << "no two neighbouring entries of equal stored length";
       return Damage{};
     }},
    {"long-value page zeroed", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       uint32_t p = o.FirstChain("Categories", "Picture").at(1).page;
       o.Fill(p, 0);
       return Damage{{p}};
     }},
    {"long-value chain cut", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       RowPointer first = o.FirstChain("Categories", "Picture").at(0);
       StoreU32(&o.bytes()[o.At(first.page, o.Parse(first.page).slots.at(first.row).start)], 0);
       return Damage{{first.page}};
     }},
    {"row offset out of range", "jet4/jackcess-indexTestV2000.mdb",
     [](Original& o) {
       uint32_t p = o.DataPages("Table1").at(0);
       StoreU16(&o.bytes()[o.SlotEntry(p, 0)], 0x1FFF);
       return Damage{{p}};
     }},
    {"overlapping rows", "jet4/jackcess-indexTestV2000.mdb",
     [](Original& o) {
       uint32_t p = o.DataPages("Table1").at(0);
       DataPage dp = o.Parse(p);
       StoreU16(&o.bytes()[o.SlotEntry(p, 1)], static_cast<uint16_t>(dp.slots.at(0).start + 2));
       return Damage{{p}};
     }},
    {"usage map pointing at another table's pages", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       // A table with an inline map whose window covers a data page of
       // another table.
       for (const CatalogEntry& a : o.db().Tables()) {
         if (a.is_system()) continue;
         const TableDef& da = o.Table(a.name);
         UsageMap m = ReadUsageMap(o.db().pages(), da.usage_map);
         if (m.kind != UsageMap::kInline) continue;
         for (const CatalogEntry& b : o.db().Tables()) {
           if (b.is_system() || b.name == a.name) continue;
           for (uint32_t p : o.DataPages(b.name))
             if (p >= m.start_page && p < m.start_page + m.bitmap_bits) {
               o.SetMapBit(da.usage_map, p);
               return Damage{{}, false};
             }
         }
       }
       ADD_FAILURE() << "no two tables to cross";
       return Damage{};
     }},
    {"wrong stored row count", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       // Access itself leaves stale counts: a warning, not damage, but one
       // that check says repair fixes - and so it does, losing nothing.
       size_t at = o.At(o.Table("Shippers").page, o.f().tdef_num_rows);
       StoreU32(&o.bytes()[at], LoadU32(&o.bytes()[at]) + 7);
       return Damage{{}, false};
     }},
    {"two rows colliding under a unique key", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       // Shipper 2 takes the key of shipper 1: it cannot go back beside it,
       // and the orders it shipped refer to a shipper that is no more.
       const TableDef& d = o.Table("Shippers");
       const ColumnDef* id = d.FindColumn(std::string("ShipperID"));
       uint32_t p = o.DataPages("Shippers").at(0);
       DataPage dp = o.Parse(p);
       size_t a = o.At(p, dp.slots.at(0).start + 1 + id->fixed_offset);
       size_t b = o.At(p, dp.slots.at(1).start + 1 + id->fixed_offset);
       std::copy_n(o.bytes().begin() + a, 4, o.bytes().begin() + b);
       // The index is untouched: the verifier sees that shipper 2's entry
       // is no longer the key of its row.
       Damage dmg{{p}, false};
       dmg.moves = true;
       dmg.unrelated = true;
       return dmg;
     }},
    {"page of moved-row pointers zeroed", "jet4/real-be5fe179-db1.mdb",
     [](Original& o) {
       // Every row of 'meses' was moved to other pages: their data survive
       // the loss of the page that points to them.
       for (uint32_t p : o.DataPages("meses")) {
         DataPage dp = o.Parse(p);
         if (std::none_of(dp.slots.begin(), dp.slots.end(), [](const Slot& s) { return s.valid && s.moved(); }))
           continue;
         o.Fill(p, 0);
         return Damage{{p}};
       }
       ADD_FAILURE() << "no page of moved-row pointers";
       return Damage{};
     }},
    {"data page zeroed beside a dropped table's leftover definition", "generated/mixed-v2003.mdb",
     [](Original& o) {
       // The file holds a definition no catalog row names, its pages still
       // in use: it stays out of the result (no "Recovered<page>").
       uint32_t p = o.DataPages("Customers").at(1);
       o.Fill(p, 0);
       Damage d{{p}};
       d.unrelated.reset();
       return d;
     }},
    {"catalog row lost", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       RowPointer at = o.db().FindTable("Shippers")->location;
       size_t entry = o.SlotEntry(at.page, at.row);
       StoreU16(&o.bytes()[entry], LoadU16(&o.bytes()[entry]) | 0xC000);
       return Damage{{at.page}};
     }},
    {"file truncated in the middle of a table", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       std::vector<uint32_t> pages = o.DataPages("Orders");
       uint32_t cut = pages.at(pages.size() / 2);
       o.bytes().resize(o.At(cut, o.ps() / 2));
       Damage d;
       d.cut = cut;
       d.unrelated = true;
       return d;
     }},
};

// Repairs `o`'s damaged bytes (damage `d`, made on corpus file `rel`) in a
// fresh folder and checks everything the catalogue promises.
void RepairAndCheck(const std::string& rel, const Original& o, const Damage& d, const std::string& tag) {
  TempDir dir(tag);
  fs::path file = dir.path() / "damaged.mdb";
  WriteAll(file, o.bytes());

  RepairReport r;
  try {
    r = RepairDatabase(file.string());
  } catch (const Error& e) {
    if (d.refusal.empty() || e.code() != ErrorCode::kNeedsRepair ||
        std::string(e.what()).find(d.refusal) == std::string::npos)
      throw;
    EXPECT_TRUE(ReadAll(file) == o.bytes()) << "the file was changed";
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"damaged.mdb"});
    return;
  }
  ASSERT_TRUE(r.repaired) << FormatRepairReport(r);
  EXPECT_FALSE(r.damage.empty());

  // Sound, with nothing left that check says repair fixes, and readable
  // by both independent readers.
  VerifyReport after = VerifyDatabase(Env::Default(), file.string());
  EXPECT_TRUE(after.clean()) << Describe(after);
  for (const Finding& f : after.findings)
    EXPECT_FALSE(f.severity == Severity::kWarning && f.repairable) << FormatFinding(f);
  ExpectOraclesRead(file, CorpusPath(rel));

  // The damaged original kept beside it, byte for byte.
  ASSERT_FALSE(r.damaged_copy.empty());
  EXPECT_TRUE(ReadAll(r.damaged_copy) == o.bytes()) << "the kept original differs";
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"damaged.damaged.mdb", "damaged.mdb"}));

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
    EXPECT_EQ(missing, 0u) << "table '" << table << "' lost rows that were on no damaged page\n"
                           << FormatRepairReport(r);
  }
  // No table the original did not have, but recovery tables.
  for (const auto& [table, rows] : now) EXPECT_TRUE(allowed.count(table)) << "a new table: " << table;

  EXPECT_EQ(!r.recovery_tables.empty(), d.moves) << FormatRepairReport(r);
  if (d.unrelated) {
    EXPECT_EQ(!r.unrelated.empty(), *d.unrelated) << FormatRepairReport(r);
  }
  // Rows kept though they refer to no row are in their table.
  for (const Finding& f : r.unrelated) {
    EXPECT_TRUE(now.count(f.table) && !now[f.table].empty()) << FormatFinding(f);
    EXPECT_NE(f.message.find("refers to no row of table"), std::string::npos) << f.message;
  }

  // The report lists what was lost, and nothing else.
  if (!d.loses && d.cut == UINT32_MAX) {
    EXPECT_TRUE(r.lost.empty()) << FormatRepairReport(r);
  } else {
    EXPECT_FALSE(r.lost.empty()) << FormatRepairReport(r);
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

class RepairCatalogue : public ::testing::TestWithParam<size_t> {};

TEST_P(RepairCatalogue, RepairsAndListsExactlyWhatWasLost) {
  const RepairCase& c = kCatalogue[GetParam()];
  SCOPED_TRACE(std::string(c.name) + " in " + c.file);
  Original o(c.file);
  Damage d = c.damage(o);
  if (::testing::Test::HasFailure()) return;
  RepairAndCheck(c.file, o, d, "cat" + std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Damage, RepairCatalogue, ::testing::Range<size_t>(0, std::size(kCatalogue)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return testing::TestName(kCatalogue[info.param].name);
                         });


// The same damage kinds on the databases Access itself saved: each kind
// finds its target in each file (the first user table that offers one) and
// runs on every file that has one.
std::vector<std::string> RealFiles() {
  std::vector<std::string> out;
  for (const std::string& rel : CorpusFiles())
    if (fs::path(rel).filename().string().rfind("real-", 0) == 0 && rel.find("with-password") == std::string::npos)
      out.push_back(rel);
  return out;
}

std::vector<const CatalogEntry*> UserTables(Original& o) {
  std::vector<const CatalogEntry*> out;
  for (const CatalogEntry& e : o.db().catalog())
    if (e.is_table() && !e.is_system() && e.name.rfind("MSys", 0) != 0) out.push_back(&e);
  return out;
}

// A row's live slots on page p that hold plain rows (no pointer, no copy).
std::vector<unsigned> PlainSlots(Original& o, uint32_t p) {
  std::vector<unsigned> out;
  DataPage dp = o.Parse(p);
  for (unsigned i = 0; i < dp.slots.size(); ++i) {
    const Slot& s = dp.slots[i];
    if (s.valid && !s.deleted() && !s.moved() && !s.moved_copy() && s.length() > 0) out.push_back(i);
  }
  return out;
}

struct GenericKind {
  const char* name;
  std::function<std::optional<Damage>(Original& o)> damage;
};

// The middle data page of the first user table that has one.
std::optional<uint32_t> SomeDataPage(Original& o) {
  for (const CatalogEntry* e : UserTables(o)) {
    std::vector<uint32_t> pages = o.DataPages(e->name);
    if (!pages.empty()) return pages[pages.size() / 2];
  }
  return std::nullopt;
}

// The first leaf of an index whose keys the encoder makes (a damaged index
// of any other order cannot be rebuilt, and repair rightly refuses it).
std::optional<std::pair<const TableDef*, const RealIndexDef*>> SomeEncodableIndex(Original& o) {
  for (const CatalogEntry* e : UserTables(o)) {
    const TableDef& d = o.Table(e->name);
    if (d.num_rows < 2) continue;
    for (const RealIndexDef& ri : d.real_indexes)
      if (!UnsupportedIndexReason(o.f().version, d, ri)) return std::make_pair(&d, &ri);
  }
  return std::nullopt;
}

const GenericKind kGenericKinds[] = {
    {"data page overwritten with garbage",
     [](Original& o) -> std::optional<Damage> {
       std::optional<uint32_t> p = SomeDataPage(o);
       if (!p) return std::nullopt;
       std::mt19937 rng(*p);
       for (size_t i = 0; i < o.ps(); ++i) o.bytes()[o.At(*p, i)] = static_cast<uint8_t>(rng());
       Damage d{{*p}};
       d.unrelated.reset();
       return d;
     }},
    {"data page zeroed",
     [](Original& o) -> std::optional<Damage> {
       std::optional<uint32_t> p = SomeDataPage(o);
       if (!p) return std::nullopt;
       o.Fill(*p, 0);
       Damage d{{*p}};
       d.unrelated.reset();
       return d;
     }},
    {"table definition page zeroed",
     [](Original& o) -> std::optional<Damage> {
       std::vector<const CatalogEntry*> t = UserTables(o);
       if (t.empty()) return std::nullopt;
       const TableDef& d = o.Table(t.front()->name);
       o.Fill(d.page, 0);
       Damage dmg{{d.pages.begin(), d.pages.end()}};
       dmg.unrelated.reset();
       return dmg;
     }},
    {"table definition continuation page lost",
     [](Original& o) -> std::optional<Damage> {
       for (const CatalogEntry* e : UserTables(o)) {
         const TableDef& d = o.Table(e->name);
         if (d.pages.size() < 2) continue;
         o.Fill(d.pages[1], 0);
         Damage dmg{{d.pages.begin(), d.pages.end()}};
         dmg.unrelated.reset();
         return dmg;
       }
       return std::nullopt;
     }},
    {"index root page zeroed",
     [](Original& o) -> std::optional<Damage> {
       auto ix = SomeEncodableIndex(o);
       if (!ix) return std::nullopt;
       o.Fill(ix->second->root_page, 0);
       return Damage{{ix->second->root_page}, false};
     }},
    {"index entries out of order",
     [](Original& o) -> std::optional<Damage> {
       auto ix = SomeEncodableIndex(o);
       if (!ix) return std::nullopt;
       IndexPage leaf = o.FirstLeaf(ix->second->root_page);
       for (size_t k = 0; k + 1 < leaf.entries.size(); ++k) {
         const IndexEntry& a = leaf.entries[k];
         const IndexEntry& b = leaf.entries[k + 1];
         if (a.stored_end - a.stored_start != b.stored_end - b.stored_start || a.key == b.key) continue;
         size_t area = o.At(leaf.number, o.f().index_entry_area);
         std::swap_ranges(o.bytes().begin() + area + a.stored_start, o.bytes().begin() + area + a.stored_end,
                          o.bytes().begin() + area + b.stored_start);
         return Damage{{leaf.number}, false};
       }
       return std::nullopt;
     }},
    {"long-value page zeroed",
     [](Original& o) -> std::optional<Damage> {
       for (const CatalogEntry* e : UserTables(o))
         for (const ColumnDef& c : o.Table(e->name).columns) {
           if (c.type != kTypeMemo && c.type != kTypeOle) continue;
           try {
             uint32_t p = o.FirstChain(e->name, c.name).at(1).page;
             o.Fill(p, 0);
             return Damage{{p}};
           } catch (const std::runtime_error&) {
           }
         }
       return std::nullopt;
     }},
    {"long-value chain cut",
     [](Original& o) -> std::optional<Damage> {
       for (const CatalogEntry* e : UserTables(o))
         for (const ColumnDef& c : o.Table(e->name).columns) {
           if (c.type != kTypeMemo && c.type != kTypeOle) continue;
           try {
             RowPointer first = o.FirstChain(e->name, c.name).at(0);
             StoreU32(&o.bytes()[o.At(first.page, o.Parse(first.page).slots.at(first.row).start)], 0);
             return Damage{{first.page}};
           } catch (const std::runtime_error&) {
           }
         }
       return std::nullopt;
     }},
    {"row offset out of range",
     [](Original& o) -> std::optional<Damage> {
       std::optional<uint32_t> p = SomeDataPage(o);
       if (!p || PlainSlots(o, *p).empty()) return std::nullopt;
       StoreU16(&o.bytes()[o.SlotEntry(*p, PlainSlots(o, *p).front())], 0x1FFF);
       Damage d{{*p}};
       d.unrelated.reset();
       return d;
     }},
    {"overlapping rows",
     [](Original& o) -> std::optional<Damage> {
       std::optional<uint32_t> p = SomeDataPage(o);
       if (!p) return std::nullopt;
       std::vector<unsigned> live = PlainSlots(o, *p);
       if (live.size() < 2) return std::nullopt;
       DataPage dp = o.Parse(*p);
       StoreU16(&o.bytes()[o.SlotEntry(*p, live[1])], static_cast<uint16_t>(dp.slots.at(live[0]).start + 2));
       Damage d{{*p}};
       d.unrelated.reset();
       return d;
     }},
    {"usage map pointing at another table's pages",
     [](Original& o) -> std::optional<Damage> {
       for (const CatalogEntry* a : UserTables(o)) {
         const TableDef& da = o.Table(a->name);
         UsageMap m = ReadUsageMap(o.db().pages(), da.usage_map);
         if (m.kind != UsageMap::kInline) continue;
         for (const CatalogEntry* b : UserTables(o)) {
           if (b->name == a->name) continue;
           for (uint32_t p : o.DataPages(b->name))
             if (p >= m.start_page && p < m.start_page + m.bitmap_bits) {
               o.SetMapBit(da.usage_map, p);
               return Damage{{}, false};
             }
         }
       }
       return std::nullopt;
     }},
    {"wrong stored row count",
     [](Original& o) -> std::optional<Damage> {
       std::vector<const CatalogEntry*> t = UserTables(o);
       if (t.empty()) return std::nullopt;
       size_t at = o.At(o.Table(t.front()->name).page, o.f().tdef_num_rows);
       StoreU32(&o.bytes()[at], LoadU32(&o.bytes()[at]) + 7);
       return Damage{{}, false};
     }},
    {"two rows colliding under a unique key",
     [](Original& o) -> std::optional<Damage> {
       // The second row of a page takes the first one's value of a Long
       // column that a unique index is built on alone.
       for (const CatalogEntry* e : UserTables(o)) {
         const TableDef& d = o.Table(e->name);
         for (const RealIndexDef& ri : d.real_indexes) {
           if (!ri.unique() || ri.columns.size() != 1) continue;
           const ColumnDef* c = nullptr;
           for (const ColumnDef& x : d.columns)
             if (x.col_num == ri.columns[0].col_num) c = &x;
           if (!c || c->type != kTypeLong || !c->fixed()) continue;
           for (uint32_t p : o.DataPages(e->name)) {
             std::vector<unsigned> live = PlainSlots(o, p);
             if (live.size() < 2) continue;
             DataPage dp = o.Parse(p);
             const size_t head = o.f().jet4() ? 2 : 1;
             size_t a = o.At(p, dp.slots.at(live[0]).start + head + c->fixed_offset);
             size_t b = o.At(p, dp.slots.at(live[1]).start + head + c->fixed_offset);
             std::copy_n(o.bytes().begin() + a, 4, o.bytes().begin() + b);
             Damage dmg{{p}, false};
             dmg.moves = true;
             dmg.unrelated.reset();
             return dmg;
           }
         }
       }
       return std::nullopt;
     }},
    {"page of moved-row pointers zeroed",
     [](Original& o) -> std::optional<Damage> {
       for (const CatalogEntry* e : UserTables(o))
         for (uint32_t p : o.DataPages(e->name)) {
           DataPage dp = o.Parse(p);
           if (std::none_of(dp.slots.begin(), dp.slots.end(), [](const Slot& s) { return s.valid && s.moved(); }))
             continue;
           o.Fill(p, 0);
           Damage d{{p}};
           d.unrelated.reset();
           return d;
         }
       return std::nullopt;
     }},
    {"catalog row lost",
     [](Original& o) -> std::optional<Damage> {
       std::vector<const CatalogEntry*> t = UserTables(o);
       if (t.empty()) return std::nullopt;
       RowPointer at = t.front()->location;
       size_t entry = o.SlotEntry(at.page, at.row);
       StoreU16(&o.bytes()[entry], LoadU16(&o.bytes()[entry]) | 0xC000);
       Damage d{{at.page}};
       d.unrelated.reset();
       // The table comes back under a new catalog row, whose key an index
       // of the catalog in an order the encoder does not know cannot take.
       const TableDef& cat = o.Table("MSysObjects");
       for (const RealIndexDef& ri : cat.real_indexes)
         if (UnsupportedIndexReason(o.f().version, cat, ri)) d.refusal = "of table 'MSysObjects' cannot be rebuilt";
       return d;
     }},
    {"file truncated in the middle of a table",
     [](Original& o) -> std::optional<Damage> {
       std::vector<uint32_t> best;
       for (const CatalogEntry* e : UserTables(o)) {
         std::vector<uint32_t> pages = o.DataPages(e->name);
         if (pages.size() > best.size()) best = pages;
       }
       if (best.size() < 2) return std::nullopt;
       uint32_t cut = best.at(best.size() / 2);
       o.bytes().resize(o.At(cut, o.ps() / 2));
       Damage d;
       d.cut = cut;
       d.unrelated.reset();
       return d;
     }},
};

class RealFileCatalogue : public ::testing::TestWithParam<size_t> {};

TEST_P(RealFileCatalogue, RepairsAndListsExactlyWhatWasLost) {
  const GenericKind& k = kGenericKinds[GetParam()];
  std::vector<std::string> files = RealFiles();
  if (files.empty()) GTEST_SKIP() << "no real databases in the corpus";
  size_t targets = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& rel = files[i];
    SCOPED_TRACE(std::string(k.name) + " in " + rel);
    Original o(rel);
    std::optional<Damage> d = k.damage(o);
    if (::testing::Test::HasFatalFailure()) return;
    if (!d) continue;
    ++targets;
    try {
      RepairAndCheck(rel, o, *d, "real" + std::to_string(GetParam()) + "-" + std::to_string(i));
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
    }
  }
  if (targets == 0) GTEST_SKIP() << "no real database has a target for this damage";
}

INSTANTIATE_TEST_SUITE_P(Damage, RealFileCatalogue, ::testing::Range<size_t>(0, std::size(kGenericKinds)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return testing::TestName(kGenericKinds[info.param].name);
                         });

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
    TempDir dir("bit");
    fs::path file = dir.path() / "damaged.mdb";
    WriteAll(file, o.bytes());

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
    ASSERT_TRUE(r.repaired) << FormatRepairReport(r);
    EXPECT_TRUE(r.lost.empty()) << FormatRepairReport(r);
    EXPECT_TRUE(r.recovery_tables.empty()) << FormatRepairReport(r);
    EXPECT_TRUE(r.recovered_tables.empty()) << FormatRepairReport(r);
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
  TempDir dir("odbc");
  fs::path file = dir.path() / "damaged.accdb";
  WriteAll(file, o.bytes());
  ASSERT_GT(VerifyDatabase(Env::Default(), file.string()).errors(), 0u);

  RepairReport r = RepairDatabase(file.string());
  ASSERT_TRUE(r.repaired) << FormatRepairReport(r);
  EXPECT_TRUE(r.lost.empty()) << FormatRepairReport(r);
  EXPECT_TRUE(r.recovered_tables.empty()) << FormatRepairReport(r);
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

  TempDir dir("states");
  fs::path file = dir.path() / "movies.accdb";
  fs::copy_file(src, file);
  RepairReport r = RepairDatabase(file.string());
  ASSERT_TRUE(r.repaired) << FormatRepairReport(r);
  VerifyReport after = VerifyDatabase(Env::Default(), file.string());
  EXPECT_TRUE(after.clean()) << Describe(after);
  std::vector<std::string> lost;
  for (const Finding& f : r.lost) lost.push_back(f.message);
  ASSERT_EQ(lost.size(), 7u) << FormatRepairReport(r);
  EXPECT_NE(lost[1].find("(row 0 of page 48 is no long-value row: page 48 holds rows of the table defined on page 130)"),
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
  TempDir dir("bitmap");
  fs::path file = dir.path() / "cut.mdb";
  WriteAll(file, o.bytes());
  RepairReport r = RepairDatabase(file.string());
  ASSERT_TRUE(r.repaired) << FormatRepairReport(r);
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
  })) << FormatRepairReport(r);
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
  TempDir dir("catalog");
  fs::path file = dir.path() / "cut.mdb";
  WriteAll(file, o.bytes());
  RepairReport r = RepairDatabase(file.string());
  ASSERT_TRUE(r.repaired) << FormatRepairReport(r);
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
    EXPECT_TRUE(recovered || reported) << FormatRepairReport(r);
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
  TempDir dir("clean");
  size_t untouched = 0, repaired = 0;
  for (const std::string& rel : files) {
    SCOPED_TRACE(rel);
    for (const std::string& name : dir.Names()) fs::remove(dir.path() / name);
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
    EXPECT_TRUE(r.lost.empty()) << FormatRepairReport(r);
    EXPECT_TRUE(r.recovery_tables.empty() && r.recovered_tables.empty()) << FormatRepairReport(r);
    if (!RepairNeeded(check.findings, check.suppressed_errors)) {
      ++untouched;
      EXPECT_FALSE(r.repaired) << FormatRepairReport(r);
      EXPECT_TRUE(ReadAll(file) == ReadAll(CorpusPath(rel))) << "the file was changed";
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"db.mdb"});
      continue;
    }
    ++repaired;
    ASSERT_TRUE(r.repaired) << FormatRepairReport(r);
    EXPECT_EQ(r.warnings, check.Count(Severity::kWarning));
    EXPECT_NE(FormatRepairReport(r).find("Damage found: 0 error(s), " + std::to_string(r.warnings) + " warning(s)."),
              std::string::npos)
        << FormatRepairReport(r);
    VerifyReport after = VerifyDatabase(Env::Default(), file.string(), vo);
    EXPECT_TRUE(after.clean()) << Describe(after);
    for (const Finding& f : after.findings)
      EXPECT_FALSE(f.severity == Severity::kWarning && f.repairable) << FormatFinding(f);
    EXPECT_TRUE(ReadAll(r.damaged_copy) == ReadAll(CorpusPath(rel))) << "the kept original differs";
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
  TempDir dir("nothing");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Original o("jet3/mdbtestdata-nwind.mdb");
    c.damage(o);
    fs::path file = dir.path() / "db.mdb";
    WriteAll(file, o.bytes());
    try {
      RepairDatabase(file.string());
      ADD_FAILURE() << "repair succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_FALSE(std::string(e.what()).empty());
    }
    EXPECT_TRUE(ReadAll(file) == o.bytes()) << "the file was changed";
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"db.mdb"});
  }
}

// Names beside the database are never overwritten: a file already called
// like the kept original makes the next free name be used. Permissions
// follow the original.
TEST(Repair, KeepsTheOriginalUnderAFreeName) {
  TempDir dir("names");
  Original o("jet3/mdbtestdata-nwind.mdb");
  o.Fill(o.Table("Orders").real_indexes.at(0).root_page, 0);
  fs::path file = dir.path() / "shop.mdb";
  WriteAll(file, o.bytes());
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  WriteAll(dir.path() / "shop.damaged.mdb", Bytes{1, 2, 3});
  WriteAll(dir.path() / "shop.repairing.mdb", Bytes{4, 5, 6});
  RepairReport r = RepairDatabase(file.string());
  ASSERT_TRUE(r.repaired);
  EXPECT_EQ(r.damaged_copy, (dir.path() / "shop.damaged-2.mdb").string());
  EXPECT_EQ(ReadAll(dir.path() / "shop.damaged.mdb"), (Bytes{1, 2, 3}));
  EXPECT_EQ(ReadAll(dir.path() / "shop.repairing.mdb"), (Bytes{4, 5, 6}));
  EXPECT_EQ(r.leftovers, std::vector<std::string>{(dir.path() / "shop.repairing.mdb").string()});
  EXPECT_NE(FormatRepairReport(r).find("interrupted repair"), std::string::npos);
  EXPECT_TRUE(ReadAll(r.damaged_copy) == o.bytes()) << "the kept original differs";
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
  TempDir dir("turkish");
  {
    Original o(kTurkishSource);
    std::set<std::string> relabelled = RelabelTurkish(o);
    ASSERT_TRUE(relabelled.count("MSysObjects") && relabelled.count("Customers")) << relabelled.size();
    fs::path file = dir.path() / "sound.mdb";
    WriteAll(file, o.bytes());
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
    WriteAll(damaged, o.bytes());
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
    WriteAll(file, o.bytes());
    try {
      RepairDatabase(file.string());
      ADD_FAILURE() << "repair succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kNeedsRepair) << e.what();
      EXPECT_NE(std::string(e.what()).find("sort order 1055"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Customers"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(ReadAll(file) == o.bytes()) << "the file was changed";
  }
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"damaged.damaged.mdb", "damaged.mdb", "index.mdb", "sound.mdb"}));
}

// Entries another program wrote in its key form come out of a repair in
// Access's form (the file's other damage is what makes it repair).
TEST(Repair, ReencodesEntriesInAnotherProgramsKeyForm) {
  TempDir dir("other-form");
  Original o("generated/many-indexes-v2000.mdb");
  auto other_form = [](const VerifyReport& r) {
    return std::count_if(r.findings.begin(), r.findings.end(), [](const Finding& f) {
      return f.kind == FindingKind::kIndexKeyMismatch && f.severity == Severity::kWarning;
    });
  };
  EXPECT_GT(other_form(VerifyDatabase(Env::Default(), CorpusPath("generated/many-indexes-v2000.mdb"))), 0);
  o.Fill(o.Table("Orders").real_indexes.at(0).root_page, 0);
  fs::path file = dir.path() / "db.mdb";
  WriteAll(file, o.bytes());
  RepairReport r = RepairDatabase(file.string());
  ASSERT_TRUE(r.repaired);
  VerifyReport after = VerifyDatabase(Env::Default(), file.string());
  EXPECT_TRUE(after.clean()) << Describe(after);
  EXPECT_EQ(other_form(after), 0) << Describe(after);
}

// An Env that fails the n-th mutating call (create, write, sync, close,
// permissions, rename, directory sync) with a full disk.
class FaultEnv final : public Env {
 public:
  explicit FaultEnv(int fail_at) : fail_at_(fail_at) {}
  int calls() const { return calls_; }
  void Step(const std::string& what) {
    if (++calls_ == fail_at_) throw Error(ErrorCode::kDiskFull, "injected fault at " + what);
  }
  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path, bool lock_shared) override {
    return base_->OpenForRead(path, lock_shared);
  }
  std::unique_ptr<WritableFile> CreateExclusive(const std::string& path, unsigned mode) override {
    Step("create");
    return std::make_unique<File>(this, base_->CreateExclusive(path, mode));
  }
  bool Exists(const std::string& path) override { return base_->Exists(path); }
  void RemoveFile(const std::string& path) override { base_->RemoveFile(path); }
  void RenameFile(const std::string& from, const std::string& to) override {
    Step("rename");
    base_->RenameFile(from, to);
  }
  void SyncDir(const std::string& dir) override {
    Step("sync dir");
    base_->SyncDir(dir);
  }
  void CopyPermissions(const std::string& from, const std::string& to) override {
    Step("permissions");
    base_->CopyPermissions(from, to);
  }

 private:
  class File final : public WritableFile {
   public:
    File(FaultEnv* env, std::unique_ptr<WritableFile> f) : env_(env), f_(std::move(f)) {}
    void Write(uint64_t offset, const uint8_t* data, size_t n) override {
      env_->Step("write");
      f_->Write(offset, data, n);
    }
    void Sync() override {
      env_->Step("sync");
      f_->Sync();
    }
    void Close() override {
      env_->Step("close");
      f_->Close();
    }

   private:
    FaultEnv* env_;
    std::unique_ptr<WritableFile> f_;
  };
  Env* base_ = Env::Default();
  int fail_at_;
  int calls_ = 0;
};

// A fault at every step of the way: the call fails with the fault, the
// original is byte for byte unchanged and nothing of the attempt is left
// behind; a fault after the rename (the directory flush) leaves the
// repaired database in place with the kept original beside it.
TEST(Repair, FaultsAtEveryStepNeverLoseTheOriginal) {
  TempDir dir("faults");
  Original o("jet4/jackcess-indexTestV2000.mdb");
  StoreU16(&o.bytes()[o.SlotEntry(o.DataPages("Table1").at(0), 0)], 0x1FFF);
  fs::path file = dir.path() / "db.mdb";
  int steps = 0;
  for (int n = 1; n < 10000; ++n) {
    SCOPED_TRACE("fault at step " + std::to_string(n));
    for (const std::string& name : dir.Names()) fs::remove(dir.path() / name);
    WriteAll(file, o.bytes());
    FaultEnv env(n);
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
                ReadAll(file) != o.bytes();
    }
    if (renamed) {
      EXPECT_EQ(dir.Names(), (std::vector<std::string>{"db.damaged.mdb", "db.mdb"}));
      EXPECT_TRUE(VerifyDatabase(Env::Default(), file.string()).clean());
    } else {
      EXPECT_TRUE(ReadAll(file) == o.bytes()) << "the file was changed";
    }
  }
  EXPECT_GT(steps, 5) << "the faults reached too few steps";
}

std::string BuildDir() {
  const char* d = std::getenv("MDBCARE_BUILD_DIR");
  return d ? d : ".";
}

// The repair process killed at random moments: the original name always
// holds either the damaged original, byte for byte, or a sound repaired
// database - never neither.
TEST(Repair, KilledAtRandomMomentsNeverLosesTheOriginal) {
  const std::string tool = BuildDir() + "/jet/tools/jet_repair";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  TempDir dir("kill");
  Original o("jet3/mdbtestdata-nwind.mdb");
  o.Fill(o.DataPages("Orders").at(2), 0);
  fs::path file = dir.path() / "db.mdb";
  std::mt19937 rng(42);
  int repaired = 0, original = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::string& name : dir.Names()) fs::remove(dir.path() / name);
    WriteAll(file, o.bytes());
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
    if (ReadAll(file) == o.bytes()) {
      ++original;
    } else {
      ++repaired;
      VerifyReport v = VerifyDatabase(Env::Default(), file.string());
      EXPECT_TRUE(v.clean()) << Describe(v);
    }
  }
  std::printf("killed repairs: %d left the original, %d the repaired database\n", original, repaired);
}

}  // namespace
}  // namespace jet
