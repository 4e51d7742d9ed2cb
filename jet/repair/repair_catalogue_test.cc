// The catalogue of damage: each case copies a corpus file, damages the copy
// in one precise way (the bytes are located through the reader's decoders
// on the undamaged original), repairs it, and checks that
//  * the repaired file verifies clean and both independent readers read it;
//  * every row of a user table that touched no damaged page (its own page,
//    the page its data moved to, its long-value pages) is present with
//    identical values - compared with the undamaged original;
//  * the report lists losses only where the damage was, and none when the
//    damage took no data (indexes, maps, counts);
//  * the damaged original was kept beside it, byte for byte;
//  * in ACE files, complex columns still lead to their hidden tables.
// The same kinds of damage then run on every database Access itself saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/data_page.h"
#include "jet/format/index_page.h"
#include "jet/format/usage_map.h"
#include "jet/keys/table_keys.h"
#include "jet/read/database.h"
#include "jet/repair/repair_testing.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify_testing.h"

namespace jet::repair_testing {
namespace {

using testing::CorpusFiles;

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

// The same damage kinds on ACE files: attachments (an Access 2007 file,
// whatever its name says), multi-valued and version-history columns,
// calculated columns, and an Access 2019 file (extended dates). Each case
// names its file and kind; the kind finds its target as on the real files.
// Beyond the catalogue's checks, MSysComplexColumns must tie each complex
// column to the same hidden table as before, and mdb-reader must read each
// kept row's attachments as before.
struct AceCase {
  const char* file;
  const char* kind;
};

const AceCase kAceCases[] = {
    {"ace/mdbreader-v2016-attachments.accdb", "data page zeroed"},
    {"ace/mdbreader-v2016-attachments.accdb", "table definition page zeroed"},
    {"ace/mdbreader-v2016-attachments.accdb", "overlapping rows"},
    {"ace/mdbreader-v2016-attachments.accdb", "index entries out of order"},
    {"ace/mdbreader-v2016-attachments.accdb", "two rows colliding under a unique key"},
    {"ace/mdbreader-v2016-attachments.accdb", "catalog row lost"},
    {"ace/jackcess-complexDataTestV2010.accdb", "data page overwritten with garbage"},
    {"ace/jackcess-complexDataTestV2010.accdb", "table definition page zeroed"},
    {"ace/jackcess-calcFieldTestV2010.accdb", "data page zeroed"},
    {"ace/jackcess-calcFieldTestV2010.accdb", "row offset out of range"},
    {"ace/jackcess-calcFieldTestV2010.accdb", "index root page zeroed"},
    {"ace/jackcess-calcFieldTestV2010.accdb", "two rows colliding under a unique key"},
    {"ace/jackcess-extDateTestV2019.accdb", "data page overwritten with garbage"},
    {"ace/jackcess-extDateTestV2019.accdb", "index entries out of order"},
    {"ace/jackcess-extDateTestV2019.accdb", "page of moved-row pointers zeroed"},
    {"ace/jackcess-extDateTestV2019.accdb", "catalog row lost"},
    {"ace/jackcess-extDateTestV2019.accdb", "file truncated in the middle of a table"},
};

const GenericKind& KindNamed(const std::string& name) {
  for (const GenericKind& k : kGenericKinds)
    if (name == k.name) return k;
  throw std::runtime_error("no damage kind " + name);
}

class AceCatalogue : public ::testing::TestWithParam<size_t> {};

TEST_P(AceCatalogue, RepairsAndListsExactlyWhatWasLost) {
  const AceCase& c = kAceCases[GetParam()];
  SCOPED_TRACE(std::string(c.kind) + " in " + c.file);
  Original o(c.file);
  std::optional<Damage> d = KindNamed(c.kind).damage(o);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(d.has_value()) << "no target for this damage";
  RepairAndCheck(c.file, o, *d, "ace" + std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Damage, AceCatalogue, ::testing::Range<size_t>(0, std::size(kAceCases)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           const AceCase& c = kAceCases[info.param];
                           return testing::TestName((fs::path(c.file).stem().string() + " " + c.kind).c_str());
                         });

}  // namespace
}  // namespace jet::repair_testing
