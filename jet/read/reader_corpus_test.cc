// The reader against the real files of the corpus: every table scans and
// decodes, every index walks in order over exactly the table's live rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/index_page.h"
#include "jet/format/long_value.h"
#include "jet/read/database.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"

namespace jet {
namespace {

using testing::CorpusPath;

// Every .mdb of the corpus, by its path.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> v;
  for (const std::string& rel : testing::CorpusFiles()) v.push_back(CorpusPath(rel));
  return v;
}

std::unique_ptr<Database> OpenCorpus(const std::string& path) {
  OpenOptions o;
  o.password = testing::CorpusPassword(path);
  return Database::Open(Env::Default(), path, o);
}

TEST(ReaderCorpus, EveryTableScansAndDecodes) {
  auto files = CorpusFiles();
  ASSERT_GE(files.size(), 40u);
  for (const auto& path : files) {
    auto db = OpenCorpus(path);
    ASSERT_GE(db->Tables().size(), 4u) << path;
    for (const auto& t : db->Tables()) {
      const TableDef& def = db->GetTableDef(t.tdef_page());
      TableScanner scan(*db, def);
      RowRecord rec;
      while (scan.Next(&rec)) {
        for (const Value& v : db->DecodeRow(def, rec.bytes)) EXPECT_EQ(v.error, "") << path << " " << t.name;
      }
      EXPECT_TRUE(scan.broken_moves().empty()) << path << " " << t.name;
      EXPECT_TRUE(scan.skipped_pages().empty()) << path << " " << t.name;
    }
  }
}

// Every real index of every table: the walk ends without error, entries
// strictly increase over the whole leaf chain, each points to a live row of
// the table, and every live row is there once (ignore-nulls indexes may
// leave rows out).
TEST(ReaderCorpus, EveryIndexWalksOverTheLiveRowsInOrder) {
  size_t indexes = 0, entries_seen = 0;
  for (const auto& path : CorpusFiles()) {
    auto db = OpenCorpus(path);
    for (const auto& t : db->Tables()) {
      const TableDef& def = db->GetTableDef(t.tdef_page());
      std::set<RowPointer> live;
      TableScanner scan(*db, def);
      RowRecord rec;
      while (scan.Next(&rec)) live.insert(rec.location);
      for (const RealIndexDef& r : def.real_indexes) {
        ++indexes;
        IndexWalker walk(db->pages(), r.root_page);
        IndexEntry e;
        Bytes prev;
        std::set<RowPointer> seen;
        size_t n = 0;
        while (walk.Next(&e)) {
          ++n;
          EXPECT_TRUE(prev.empty() || prev < e.whole) << path << " " << t.name << " index " << r.number;
          prev = e.whole;
          EXPECT_TRUE(live.count(e.row)) << path << " " << t.name << " index " << r.number << " page " << e.row.page;
          EXPECT_TRUE(seen.insert(e.row).second) << path << " " << t.name;
        }
        entries_seen += n;
        EXPECT_EQ(walk.error(), "") << path << " " << t.name << " index " << r.number;
        if (r.ignore_nulls()) {
          EXPECT_LE(n, live.size()) << path << " " << t.name;
        } else {
          EXPECT_EQ(n, live.size()) << path << " " << t.name << " index " << r.number;
        }
      }
    }
  }
  EXPECT_GT(indexes, 500u);
  EXPECT_GT(entries_seen, 10000u);
}

// The keys of MSysObjects' "Id" index are 7F + the Id big-endian with its
// sign bit flipped: each entry's key must match the Id of the row it names.
TEST(ReaderCorpus, CatalogIdIndexKeysMatchTheirRows) {
  for (const auto& path : CorpusFiles()) {
    auto db = OpenCorpus(path);
    const TableDef& def = db->GetTableDef(kCatalogPage);
    const LogicalIndexDef* id_index = nullptr;
    for (const auto& l : def.logical_indexes)
      if (l.name == "Id") id_index = &l;
    ASSERT_NE(id_index, nullptr) << path;
    std::map<RowPointer, int32_t> ids;
    for (const auto& e : db->catalog()) ids[e.location] = e.id;
    IndexWalker walk(db->pages(), def.real_indexes.at(id_index->real_index).root_page);
    IndexEntry e;
    size_t n = 0;
    while (walk.Next(&e)) {
      ASSERT_TRUE(ids.count(e.row)) << path;
      uint32_t flipped = static_cast<uint32_t>(ids[e.row]) ^ 0x80000000u;
      Bytes want = {0x7F, static_cast<uint8_t>(flipped >> 24), static_cast<uint8_t>(flipped >> 16),
                    static_cast<uint8_t>(flipped >> 8), static_cast<uint8_t>(flipped)};
      EXPECT_EQ(e.key, want) << path;
      ++n;
    }
    EXPECT_EQ(n, db->catalog().size()) << path;
  }
}

// nwind.mdb holds 27 moved rows (0x4000 pointers to 0x8000 copies), all in
// MSysObjects: the scan yields each once, at its pointer's slot, with its
// data elsewhere, and the row counts are the ones the oracles give.
TEST(ReaderCorpus, MovedRowsAreFollowedOnce) {
  auto db = OpenCorpus(CorpusPath("jet3/mdbtestdata-nwind.mdb"));
  size_t moved = 0, rows = 0;
  for (const auto& t : db->Tables()) {
    const TableDef& def = db->GetTableDef(t.tdef_page());
    TableScanner scan(*db, def);
    RowRecord rec;
    while (scan.Next(&rec)) {
      if (!t.is_system()) ++rows;
      if (rec.location != rec.data_location) {
        EXPECT_EQ(t.name, "MSysObjects");
        ++moved;
        EXPECT_EQ(rec.slot_raw & 0xC000, 0x4000);
      }
    }
  }
  EXPECT_EQ(moved, 27u);
  EXPECT_EQ(rows, 4032u);  // corpus MANIFEST: user rows of nwind.mdb
}

// A definition spread over two pages (jackcess testV1997 Table2: 89 columns).
TEST(ReaderCorpus, MultiPageTableDefinition) {
  auto db = OpenCorpus(CorpusPath("jet3/jackcess-testV1997.mdb"));
  const CatalogEntry* t = db->FindTable("Table2");
  ASSERT_NE(t, nullptr);
  const TableDef& def = db->GetTableDef(t->tdef_page());
  EXPECT_EQ(def.pages.size(), 2u);
  EXPECT_EQ(def.columns.size(), 89u);
  EXPECT_EQ(def.end_offset, def.tdef_len);
  EXPECT_EQ(def.columns.back().name, "column89");
}

// Long values of all three kinds occur in the generated files and read to
// their stated length.
TEST(ReaderCorpus, LongValuesOfEveryKind) {
  auto db = OpenCorpus(CorpusPath("generated/memo-ole-v2003.mdb"));
  size_t kinds[3] = {0, 0, 0};
  for (const auto& t : db->Tables()) {
    const TableDef& def = db->GetTableDef(t.tdef_page());
    TableScanner scan(*db, def);
    RowRecord rec;
    while (scan.Next(&rec)) {
      auto cols = def.ColumnsByNumber();
      auto values = db->DecodeRow(def, rec.bytes);
      for (size_t i = 0; i < values.size(); ++i) {
        const Value& v = values[i];
        if (!cols[i]->is_long_value() || v.null || !v.lv.valid) continue;
        kinds[v.lv.kind == LongValueRef::kInline ? 0 : v.lv.kind == LongValueRef::kSingle ? 1 : 2]++;
        if (cols[i]->type == kTypeOle) {
          EXPECT_EQ(v.bytes.size(), v.lv.length);
        }
        EXPECT_EQ(v.error, "");
      }
    }
  }
  EXPECT_GT(kinds[0], 0u);
  EXPECT_GT(kinds[1], 0u);
  EXPECT_GT(kinds[2], 0u);
}

// Foreign keys (jackcess indexTestV1997): Table1's "Table2Table1" names
// Table2's tdef page and Table2's logical index ".rC", which in turn
// points back; both share their real index with another logical one.
TEST(ReaderCorpus, ForeignKeyReferences) {
  auto db = OpenCorpus(CorpusPath("jet3/jackcess-indexTestV1997.mdb"));
  const CatalogEntry* t1 = db->FindTable("Table1");
  const CatalogEntry* t2 = db->FindTable("Table2");
  ASSERT_TRUE(t1 && t2);
  const TableDef& d1 = db->GetTableDef(t1->tdef_page());
  const TableDef& d2 = db->GetTableDef(t2->tdef_page());
  const LogicalIndexDef* fk = nullptr;
  for (const auto& l : d1.logical_indexes)
    if (l.name == "Table2Table1") fk = &l;
  ASSERT_NE(fk, nullptr);
  EXPECT_TRUE(fk->foreign_key());
  EXPECT_EQ(fk->fk_role, 2);
  EXPECT_EQ(fk->related_table, t2->tdef_page());
  EXPECT_EQ(fk->related_table, 41u);  // Table2's definition page
  const LogicalIndexDef* back = nullptr;
  for (const auto& l : d2.logical_indexes)
    if (l.number == fk->related_index) back = &l;
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->name, ".rC");
  EXPECT_EQ(back->fk_role, 1);
  EXPECT_EQ(back->related_table, t1->tdef_page());
  EXPECT_EQ(back->related_index, fk->number);
  EXPECT_EQ(back->cascade_updates, fk->cascade_updates);
  EXPECT_EQ(back->cascade_deletes, fk->cascade_deletes);
  int sharing = 0;
  for (const auto& l : d2.logical_indexes) sharing += l.real_index == back->real_index;
  EXPECT_EQ(sharing, 2);  // .rC shares Table2's primary key
  const LogicalIndexDef* pk = nullptr;
  for (const auto& l : d2.logical_indexes)
    if (l.primary_key()) pk = &l;
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->real_index, back->real_index);
  EXPECT_TRUE(d2.real_indexes.at(pk->real_index).unique());
}

// The generated files keep tables' page maps as reference maps (bitmap
// pages of type 0x05); the live row counts are the MANIFEST's.
TEST(ReaderCorpus, ReferenceUsageMaps) {
  auto db = OpenCorpus(CorpusPath("generated/mixed-v2003.mdb"));
  const std::pair<const char*, size_t> tables[] = {
      {"Customers", 275}, {"Documents", 16}, {"Order Lines", 915}, {"Orders", 468}, {"Regions", 12}};
  for (const auto& [name, rows] : tables) {
    const CatalogEntry* t = db->FindTable(name);
    ASSERT_NE(t, nullptr) << name;
    const TableDef& def = db->GetTableDef(t->tdef_page());
    TableScanner scan(*db, def);
    EXPECT_EQ(scan.usage_map().kind, UsageMap::kReference) << name;
    EXPECT_FALSE(scan.usage_map().bitmap_pages.empty());
    EXPECT_TRUE(scan.usage_map().problems.empty());
    size_t n = 0;
    RowRecord rec;
    while (scan.Next(&rec)) ++n;
    EXPECT_EQ(n, rows) << name;
  }
}

// Every corpus file that has a database password has it in the manifest,
// opens with it, and is refused without it or with a near miss; no other
// file has one.
TEST(ReaderCorpus, PasswordFilesNeedTheirPassword) {
  size_t with_password = 0;
  for (const std::string& path : CorpusFiles()) {
    SCOPED_TRACE(path);
    std::optional<std::string> password = testing::CorpusPassword(path);
    OpenOptions o;
    o.password = password;
    auto db = Database::Open(Env::Default(), path, o);
    EXPECT_EQ(db->header().has_password, password.has_value());
    if (!password) continue;
    ++with_password;
    std::string upper = *password;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == *password) upper = *password + "X";
    for (std::optional<std::string> wrong :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(upper),
          std::optional<std::string>(*password + "x"), std::optional<std::string>(password->substr(1))}) {
      o.password = wrong;
      try {
        Database::Open(Env::Default(), path, o);
        ADD_FAILURE() << "opened with a wrong password";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::kInvalidPassword);
        EXPECT_STREQ(e.what(), "Not a valid password.");
      }
    }
  }
  EXPECT_GE(with_password, 4u) << "the manifest names fewer password files than the corpus has";
  OpenOptions o;
  o.password = "password";
  auto db = Database::Open(Env::Default(), CorpusPath("jet4/mdbreader-V2000-with-password.mdb"), o);
  ASSERT_NE(db->FindTable("Table1"), nullptr);
  // A database without a password opens whatever is given.
  auto plain = Database::Open(Env::Default(), CorpusPath("jet4/mdbreader-V2000-no-password.mdb"), o);
  EXPECT_FALSE(plain->header().has_password);
}

TEST(ReaderCorpus, HeaderFields) {
  auto j3 = OpenCorpus(CorpusPath("jet3/mdbtestdata-nwind.mdb"));
  EXPECT_EQ(j3->header().version, JetVersion::kJet3);
  EXPECT_EQ(j3->header().page_size, 2048u);
  EXPECT_EQ(j3->header().code_page, 1252);
  EXPECT_EQ(j3->header().sort_order, 0x0409);
  EXPECT_FALSE(j3->header().encoded());
  auto j4 = OpenCorpus(CorpusPath("jet4/mdbreader-V2000-with-password.mdb"));
  EXPECT_EQ(j4->header().version, JetVersion::kJet4);
  EXPECT_EQ(j4->header().sort_order, 0x0409);
  // 44568.68...: the file's creation date (days since 1899-12-30).
  EXPECT_NEAR(j4->header().creation_date, 44568.68, 0.01);
}

}  // namespace
}  // namespace jet

namespace jet {
namespace {

// Reads everything the reader can reach in a database: every table's rows
// and long values and every index's entries. Damage may raise jet::Error;
// anything else (a crash, another exception, a sanitizer report) fails.
void ReadEverything(Database& db) {
  for (const auto& t : db.Tables()) {
    try {
      const TableDef& def = db.GetTableDef(t.tdef_page());
      TableScanner scan(db, def);
      RowRecord rec;
      while (scan.Next(&rec)) {
        try {
          db.DecodeRow(def, rec.bytes);
        } catch (const Error&) {
        }
      }
      for (const auto& r : def.real_indexes) {
        IndexWalker walk(db.pages(), r.root_page);
        IndexEntry e;
        while (walk.Next(&e)) {
        }
      }
    } catch (const Error&) {
    }
  }
}

TEST(ReaderCorpus, RandomDamageIsReportedNeverFatal) {
  const int kRounds = std::getenv("JET_DAMAGE_ROUNDS") ? std::atoi(std::getenv("JET_DAMAGE_ROUNDS")) : 60;
  const char* files[] = {"jet3/jackcess-testV1997.mdb", "jet3/jackcess-indexTestV1997.mdb",
                         "jet4/jackcess-overflowTestV2003.mdb", "generated/memo-ole-v2003.mdb"};
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int opened = 0;
  for (const char* f : files) {
    Bytes original = testing::ReadFileBytes(CorpusPath(f));
    ASSERT_GT(original.size(), 8192u) << f;
    const size_t page = original[0x14] == 0 ? 2048 : 4096;
    for (int round = 0; round < kRounds; ++round) {
      Bytes b = original;
      // Damage a few structural pages (catalog, first tdefs, maps) and a
      // few random ones, with bytes from byte flips to whole runs.
      int edits = 1 + static_cast<int>(next() % 6);
      for (int k = 0; k < edits; ++k) {
        size_t p = (next() % 3 == 0) ? 1 + next() % 6 : next() % (b.size() / page);
        size_t at = p * page + next() % page;
        size_t len = 1 + next() % 16;
        for (size_t i = 0; i < len && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(next());
      }
      if (next() % 8 == 0) b.resize(page * (1 + next() % (b.size() / page)));
      try {
        OpenOptions o;
        auto db = Database::OpenFile(std::make_unique<MemoryFile>(std::move(b)), f, o);
        ++opened;
        ReadEverything(*db);
      } catch (const Error&) {
      }
    }
  }
  EXPECT_GT(opened, 100);  // most damaged copies still open, so the deeper code ran
}

}  // namespace
}  // namespace jet
