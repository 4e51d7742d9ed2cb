// Damage tests: each case copies a corpus file into a temporary folder,
// damages the copy in one precise way, and checks that the verifier names
// that damage with the right kind, at the right table, page and row.
// The bytes to damage are located from the page layout through the
// reader's decoders, run on the undamaged original.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/data_page.h"
#include "jet/format/index_page.h"
#include "jet/format/long_value.h"
#include "jet/format/page_source.h"
#include "jet/format/row.h"
#include "jet/format/usage_map.h"
#include "jet/read/database.h"
#include "jet/testing/files.h"
#include "jet/testing/original.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify.h"
#include "jet/verify/verify_testing.h"

namespace jet {
namespace {

using testing::CorpusPath;
using testing::Describe;

// What a damage must produce. `page` kNoPage / `row` kNoRow: any.
struct Expect {
  FindingKind kind;
  Severity severity = Severity::kError;
  std::string table;  // "" = no table
  uint32_t page = kNoPage;
  int row = kNoRow;
};

// The undamaged original, opened for locating bytes, and its bytes, with
// the locators the damage cases need.
class Original : public testing::Original {
 public:
  using testing::Original::Original;

  // Sets (or clears) the bit for `page` in the inline map row at `where`.
  void SetMapBit(RowPointer where, uint32_t page, bool on) {
    DataPage dp = Parse(where.page);
    const Slot& s = dp.slots.at(where.row);
    size_t row = At(where.page, s.start);
    ASSERT_EQ(bytes()[row], 0) << "not an inline map";
    uint32_t start = LoadU32(&bytes()[row + 1]);
    ASSERT_GE(page, start);
    uint32_t bit = page - start;
    ASSERT_LT(5 + bit / 8, s.length());
    uint8_t& b = bytes()[row + 5 + bit / 8];
    b = on ? (b | (1 << (bit % 8))) : (b & ~(1 << (bit % 8)));
  }

  // The first live row of a table that has a stored (single or chained)
  // value in column `column`, and where that value's field header is.
  struct LongField {
    RowPointer row;
    size_t header;  // file offset of the 12-byte field header
    LongValueRef ref;
  };
  std::optional<LongField> FindLongValue(const std::string& table, const std::string& column, uint8_t kind) {
    std::vector<LongField> all = LongValues(table, column, kind, 1);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // Up to `limit` of them, in page order.
  std::vector<LongField> LongValues(const std::string& table, const std::string& column, uint8_t kind,
                                    size_t limit = SIZE_MAX) {
    std::vector<LongField> found;
    const TableDef& d = Table(table);
    const ColumnDef* c = d.FindColumn(column);
    for (uint32_t p : DataPages(table)) {
      ByteSpan page(*db().pages().Page(p));
      DataPage dp = ParseDataPage(f(), page);
      for (unsigned i = 0; i < dp.slots.size(); ++i) {
        const Slot& s = dp.slots[i];
        if (!s.valid || s.raw & 0xC000) continue;
        ByteSpan row = page.subspan(s.start, s.length());
        RowLayout layout;
        std::string err;
        FieldBytes fb;
        if (!ParseRowLayout(f(), d, row, &layout, &err) || !LocateField(f(), *c, layout, row, &fb, &err) || !fb.present)
          continue;
        LongValueRef ref = ParseLongValueRef(fb.bytes);
        if (!ref.valid || ref.kind != kind) continue;
        if (kind == LongValueRef::kChain && ReadLongValue(db().pages(), ref).rows.size() < 2) continue;
        found.push_back(LongField{RowPointer{p, static_cast<uint8_t>(i)},
                                  At(p, s.start + static_cast<size_t>(fb.bytes.data() - row.data())), ref});
        if (found.size() >= limit) return found;
      }
    }
    return found;
  }

  // The children of the root of a table's real index, in key order (none
  // when the root is a leaf).
  std::vector<uint32_t> RootChildren(const std::string& table, unsigned real_index) {
    IndexPage root = IndexAt(Table(table).real_indexes.at(real_index).root_page);
    std::vector<uint32_t> out;
    if (root.leaf()) return out;
    for (const IndexEntry& e : root.entries) out.push_back(e.child);
    out.push_back(root.tail);
    return out;
  }
  // The user table and real index whose root has the most children.
  std::pair<std::string, unsigned> WidestTree() {
    std::pair<std::string, unsigned> best;
    size_t most = 0;
    for (const CatalogEntry& e : db().Tables()) {
      if (e.is_system() || e.name.rfind("MSys", 0) == 0) continue;
      const TableDef& d = db().GetTableDef(e.tdef_page());
      for (unsigned k = 0; k < d.real_indexes.size(); ++k) {
        size_t n = RootChildren(e.name, k).size();
        if (n > most) {
          most = n;
          best = {e.name, k};
        }
      }
    }
    return best;
  }
  // The left-most leaf under an index page.
  IndexPage LeftmostLeaf(uint32_t p) {
    for (int depth = 0; depth < 8; ++depth) {
      IndexPage ip = IndexAt(p);
      if (ip.leaf()) return ip;
      p = ip.entries.empty() ? ip.tail : ip.entries.front().child;
    }
    throw std::runtime_error("index too deep");
  }

  // The left-most leaf of a table's real index.
  IndexPage FirstLeaf(const std::string& table, unsigned real_index) {
    uint32_t p = Table(table).real_indexes.at(real_index).root_page;
    for (int depth = 0; depth < 8; ++depth) {
      IndexPage ip = ParseIndexPage(f(), p, ByteSpan(*db().pages().Page(p)));
      if (ip.leaf()) return ip;
      p = ip.entries.empty() ? ip.tail : ip.entries.front().child;
    }
    throw std::runtime_error("index too deep");
  }
  // Raises the last key byte of entry k of `leaf` in place, when the entry
  // still sorts before the next one: it stays in order but is no longer
  // the key of the row it names. False when it cannot.
  bool RaiseLastKeyByte(const IndexPage& leaf, size_t k) {
    if (k + 1 >= leaf.entries.size()) return false;
    const IndexEntry& e = leaf.entries[k];
    if (e.stored_end - e.stored_start < 5 || e.whole.size() < 5) return false;
    Bytes changed = e.whole;
    const size_t last_key_byte = changed.size() - 5;
    if (changed.at(last_key_byte) == 0xFF) return false;
    ++changed.at(last_key_byte);
    if (!(changed < leaf.entries[k + 1].whole)) return false;
    ++bytes()[At(leaf.number, f().index_entry_area + e.stored_end - 5)];
    return true;
  }
};

struct DamageCase {
  const char* name;
  const char* file;
  // Damages o.bytes() and returns what the verifier must report.
  std::function<std::vector<Expect>(Original& o)> damage;
  // Kinds the verifier must not report.
  std::vector<FindingKind> absent = {};
};

// The first moved row of a table made to point to the last one's copy
// (far apart, in separate parts of a split scan when the table has more
// than one page of them).
std::vector<Expect> MovedRowsShareACopy(Original& o, const std::string& table) {
  std::vector<std::pair<RowPointer, size_t>> moved;  // pointer slot, file offset of its pointer
  for (uint32_t p : o.DataPages(table)) {
    DataPage dp = o.Parse(p);
    for (unsigned i = 0; i < dp.slots.size(); ++i)
      if (dp.slots[i].moved()) moved.push_back({RowPointer{p, static_cast<uint8_t>(i)}, o.At(p, dp.slots[i].start)});
  }
  EXPECT_GE(moved.size(), 2u);
  if (moved.size() < 2) return {};
  std::copy_n(o.bytes().begin() + moved.front().second, 4, o.bytes().begin() + moved.back().second);
  RowPointer second = moved.back().first;
  return {{FindingKind::kMovedRow, Severity::kError, table, second.page, second.row},
          {FindingKind::kMovedRow, Severity::kWarning, table}};
}

// Leaves a copy of data page `from` of a table on a free page, marked in
// use in the global map, as Access leaves the old pages of a table it
// rewrote: the header names the table, the table's map does not list it.
// Returns the page.
uint32_t LeaveBehind(Original& o, uint32_t from) {
  UsageMap global = o.db().GlobalUsageMap();
  for (uint32_t p : global.pages) {
    if (p < 3 || p >= o.bytes().size() / o.ps()) continue;
    std::copy_n(o.bytes().begin() + o.At(from, 0), o.ps(), o.bytes().begin() + o.At(p, 0));
    o.SetMapBit(RowPointer{1, 0}, p, false);
    return p;
  }
  ADD_FAILURE() << "no free page";
  return 0;
}

const DamageCase kCases[] = {
    {"a data page left behind by a rewrite of its table",
     "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       uint32_t p = LeaveBehind(o, o.DataPages("Products").at(0));
       return std::vector<Expect>{{FindingKind::kPageLeaked, Severity::kWarning, "Products", p}};
     },
     {FindingKind::kUsageMap}},
    {"a table usage-map bit cleared beside a page left behind", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       // The stored row count tells them apart: it counts the rows of the
       // page whose bit was lost, not those of the page left behind.
       std::vector<uint32_t> pages = o.DataPages("Order Details");
       uint32_t hidden = pages.at(2), left = 0;
       for (uint32_t p : pages)
         if (CountedRows(o.f(), ByteSpan(*o.db().pages().Page(p))) !=
             CountedRows(o.f(), ByteSpan(*o.db().pages().Page(hidden)))) {
           left = LeaveBehind(o, p);
           break;
         }
       EXPECT_NE(left, 0u);
       o.SetMapBit(o.Table("Order Details").usage_map, hidden, false);
       return std::vector<Expect>{{FindingKind::kUsageMap, Severity::kError, "Order Details", hidden},
                                  {FindingKind::kPageLeaked, Severity::kWarning, "Order Details", left},
                                  {FindingKind::kIndexEntryDangling, Severity::kError, "Order Details"}};
     }},
    {"a table usage-map bit cleared beside a page left behind with as many rows", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       // The row count cannot tell them apart; the index entries naming
       // the rows of the page whose bit was lost do.
       std::vector<uint32_t> pages = o.DataPages("Order Details");
       uint32_t hidden = pages.at(2);
       EXPECT_EQ(CountedRows(o.f(), ByteSpan(*o.db().pages().Page(pages.at(3)))),
                 CountedRows(o.f(), ByteSpan(*o.db().pages().Page(hidden))));
       uint32_t left = LeaveBehind(o, pages.at(3));
       o.SetMapBit(o.Table("Order Details").usage_map, hidden, false);
       return std::vector<Expect>{{FindingKind::kUsageMap, Severity::kError, "Order Details", hidden},
                                  {FindingKind::kPageLeaked, Severity::kWarning, "Order Details", left}};
     }},
    {"the bitmap page of a table's reference map zeroed", "generated/memo-ole-v2003.mdb",
     [](Original& o) {
       // Whether the map lists a page is unknown now: the table's pages,
       // found by their owner field, are named (repair keeps them).
       const TableDef& d = o.Table("Order Lines");
       UsageMap m = ReadUsageMap(o.db().pages(), d.usage_map);
       EXPECT_EQ(m.kind, UsageMap::kReference);
       std::vector<uint32_t> pages = o.DataPages("Order Lines");
       EXPECT_FALSE(m.bitmap_pages.empty() || pages.empty());
       if (m.bitmap_pages.empty() || pages.empty()) return std::vector<Expect>{};
       std::fill_n(o.bytes().begin() + o.At(m.bitmap_pages.front(), 0), o.ps(), 0);
       std::vector<Expect> expects{{FindingKind::kPageType, Severity::kError, "Order Lines", m.bitmap_pages.front()}};
       for (uint32_t p : pages) expects.push_back({FindingKind::kUsageMap, Severity::kError, "Order Lines", p});
       return expects;
     }},
    {"a table usage-map bit cleared where the row count is stale", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       const TableDef& d = o.Table("Products");
       size_t at = o.At(d.page, o.f().tdef_num_rows);
       StoreU32(&o.bytes()[at], LoadU32(&o.bytes()[at]) + 7);
       uint32_t hidden = o.DataPages("Products").at(1);
       o.SetMapBit(d.usage_map, hidden, false);
       return std::vector<Expect>{{FindingKind::kUsageMap, Severity::kError, "Products", hidden},
                                  {FindingKind::kRowCount, Severity::kWarning, "Products", d.page}};
     }},
    {"truncated in the middle of a table", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       std::vector<uint32_t> pages = o.DataPages("Orders");
       uint32_t cut = pages.at(pages.size() / 2);
       o.bytes().resize(o.At(cut, o.ps() / 2));
       return std::vector<Expect>{{FindingKind::kFileSize, Severity::kError, "", cut},
                                  {FindingKind::kPageOutOfRange, Severity::kError, "Orders", cut}};
     }},
    {"a data page zeroed", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       uint32_t p = o.DataPages("Customers").at(1);
       std::fill_n(o.bytes().begin() + o.At(p, 0), o.ps(), 0);
       return std::vector<Expect>{{FindingKind::kPageType, Severity::kError, "Customers", p},
                                  {FindingKind::kIndexEntryDangling, Severity::kError, "Customers"}};
     }},
    {"a global usage-map bit flipped to free", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       uint32_t p = o.DataPages("Products").at(0);
       o.SetMapBit(RowPointer{1, 0}, p, true);
       return std::vector<Expect>{{FindingKind::kUsageMap, Severity::kError, "Products", p}};
     }},
    {"a table usage-map bit cleared", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       uint32_t p = o.DataPages("Products").at(1);
       o.SetMapBit(o.Table("Products").usage_map, p, false);
       return std::vector<Expect>{{FindingKind::kUsageMap, Severity::kError, "Products", p},
                                  {FindingKind::kIndexEntryDangling, Severity::kError, "Products"}};
     }},
    {"a page claimed by two tables", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       uint32_t p = o.DataPages("Products").at(0);
       o.SetMapBit(o.Table("Shippers").usage_map, p, true);
       return std::vector<Expect>{{FindingKind::kPageClaimedTwice, Severity::kError, "Shippers", p}};
     }},
    {"a row offset out of range", "jet4/jackcess-indexTestV2000.mdb",
     [](Original& o) {
       uint32_t p = o.DataPages("Table1").at(0);
       StoreU16(&o.bytes()[o.SlotEntry(p, 0)], 0x1FFF);
       return std::vector<Expect>{{FindingKind::kRowOffset, Severity::kError, "Table1", p, 0}};
     }},
    {"two rows overlapping", "jet4/jackcess-indexTestV2000.mdb",
     [](Original& o) {
       uint32_t p = o.DataPages("Table1").at(0);
       DataPage dp = o.Parse(p);
       EXPECT_GE(dp.slots.size(), 2u);
       StoreU16(&o.bytes()[o.SlotEntry(p, 1)], static_cast<uint16_t>(dp.slots[0].start + 2));
       return std::vector<Expect>{{FindingKind::kRowsOverlap, Severity::kError, "Table1", p, 1}};
     }},
    {"a long-value pointer broken", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       auto lv = o.FindLongValue("Employees", "Notes", LongValueRef::kSingle);
       EXPECT_TRUE(lv.has_value());
       StoreU32(&o.bytes()[lv->header + 4], RowPointer{kCatalogPage, 0}.Stored());
       return std::vector<Expect>{{FindingKind::kLongValue, Severity::kError, "Employees", lv->row.page, lv->row.row}};
     }},
    {"two rows on different pages sharing one long value", "generated/mixed-v2003.mdb",
     [](Original& o) {
       // Far apart, so that rows checked in separate parts meet only when
       // the parts are merged.
       auto all = o.LongValues("Customers", "Notes", LongValueRef::kSingle);
       EXPECT_GE(all.size(), 2u);
       if (all.size() < 2) return std::vector<Expect>{};
       EXPECT_NE(all.front().row.page, all.back().row.page);
       StoreU32(&o.bytes()[all.back().header + 4], all.front().ref.first.Stored());
       return std::vector<Expect>{
           {FindingKind::kLongValue, Severity::kError, "Customers", all.back().row.page, all.back().row.row}};
     }},
    {"two indexes of a table given one root page", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       const TableDef& d = o.Table("Orders");
       EXPECT_GE(d.real_indexes.size(), 2u);
       const size_t root_field = o.f().real_idx_root;  // in an index's record of the definition
       const RealIndexDef& second = d.real_indexes.at(1);
       EXPECT_LT(second.record_offset + root_field + 4, size_t{o.ps()});
       StoreU32(&o.bytes()[o.At(d.page, second.record_offset + root_field)], d.real_indexes[0].root_page);
       return std::vector<Expect>{
           {FindingKind::kPageClaimedTwice, Severity::kError, "Orders", d.real_indexes[0].root_page}};
     }},
    {"a long-value chain made into a loop", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       auto lv = o.FindLongValue("Categories", "Picture", LongValueRef::kChain);
       EXPECT_TRUE(lv.has_value());
       LongValueData data = ReadLongValue(o.db().pages(), lv->ref);
       RowPointer second = data.rows.at(1);
       DataPage dp = o.Parse(second.page);
       StoreU32(&o.bytes()[o.At(second.page, dp.slots.at(second.row).start)], lv->ref.first.Stored());
       return std::vector<Expect>{{FindingKind::kLongValue, Severity::kError, "Categories", lv->row.page, lv->row.row}};
     }},
    {"a long-value chain cut", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       auto lv = o.FindLongValue("Categories", "Picture", LongValueRef::kChain);
       EXPECT_TRUE(lv.has_value());
       RowPointer second = ReadLongValue(o.db().pages(), lv->ref).rows.at(1);
       DataPage dp = o.Parse(second.page);
       // The first row's next pointer names a slot the page does not have.
       RowPointer first = lv->ref.first;
       DataPage fdp = o.Parse(first.page);
       StoreU32(&o.bytes()[o.At(first.page, fdp.slots.at(first.row).start)],
                RowPointer{second.page, static_cast<uint8_t>(dp.slots.size() + 3)}.Stored());
       return std::vector<Expect>{{FindingKind::kLongValue, Severity::kError, "Categories", lv->row.page, lv->row.row}};
     }},
    {"a long value's length shorter than its chain", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       auto lv = o.FindLongValue("Categories", "Picture", LongValueRef::kChain);
       EXPECT_TRUE(lv.has_value());
       // Three bytes of length, then the kind byte: take one chunk off.
       uint32_t length = LoadU24(&o.bytes()[lv->header]) - 2100;
       for (int i = 0; i < 3; ++i) o.bytes()[lv->header + i] = static_cast<uint8_t>(length >> (8 * i));
       return std::vector<Expect>{{FindingKind::kLongValue, Severity::kError, "Categories", lv->row.page, lv->row.row}};
     }},
    {"two index entries swapped", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       IndexPage leaf = o.FirstLeaf("Customers", 0);
       for (size_t k = 1; k + 1 < leaf.entries.size(); ++k) {
         const IndexEntry& a = leaf.entries[k];
         const IndexEntry& b = leaf.entries[k + 1];
         size_t la = a.stored_end - a.stored_start, lb = b.stored_end - b.stored_start;
         if (la != lb) continue;
         size_t area = o.At(leaf.number, o.f().index_entry_area);
         std::swap_ranges(o.bytes().begin() + area + a.stored_start, o.bytes().begin() + area + a.stored_end,
                          o.bytes().begin() + area + b.stored_start);
         return std::vector<Expect>{{FindingKind::kIndexOrder, Severity::kError, "Customers", leaf.number}};
       }
       ADD_FAILURE() << "no two neighbouring entries of equal stored length";
       return std::vector<Expect>{};
     }},
    // Trees whose root has several children are walked a subtree per
    // helper when a table is split: damage that only shows where two
    // subtrees meet, or that makes two subtrees share pages.
    {"the first entry of every subtree but the first sorted too low", "generated/mixed-v2003.mdb",
     [](Original& o) {
       auto [table, index] = o.WidestTree();
       std::vector<uint32_t> children = o.RootChildren(table, index);
       EXPECT_GE(children.size(), 2u);
       std::vector<Expect> expects;
       for (size_t i = 1; i < children.size(); ++i) {
         IndexPage leaf = o.LeftmostLeaf(children[i]);
         // The key's first value byte (after its flag), stored whole in a
         // page's first entry.
         o.bytes()[o.At(leaf.number, o.f().index_entry_area + leaf.entries.at(0).stored_start + 1)] = 0x00;
         // (The first few: the rest may lie past the findings kept per kind.)
         if (expects.size() < 5) expects.push_back({FindingKind::kIndexOrder, Severity::kError, table, leaf.number});
       }
       return expects;
     }},
    {"a subtree reached from two entries of the root", "generated/mixed-v2003.mdb",
     [](Original& o) {
       auto [table, index] = o.WidestTree();
       IndexPage root = o.IndexAt(o.Table(table).real_indexes.at(index).root_page);
       EXPECT_FALSE(root.leaf());
       EXPECT_GE(root.entries.size(), 1u);
       if (root.leaf() || root.entries.empty()) return std::vector<Expect>{};
       // The tail (the last child) made to name the first child again.
       StoreU32(&o.bytes()[o.At(root.number, o.f().index_tail)], root.entries.front().child);
       return std::vector<Expect>{{FindingKind::kIndexStructure, Severity::kError, table}};
     }},
    {"one row named by entries of two subtrees", "generated/mixed-v2003.mdb",
     [](Original& o) {
       auto [table, index] = o.WidestTree();
       std::vector<uint32_t> children = o.RootChildren(table, index);
       EXPECT_GE(children.size(), 3u);
       if (children.size() < 3) return std::vector<Expect>{};
       // The last subtree's first entry made to name the row of the first
       // subtree's first entry (its pointer, the entry's last four bytes,
       // stored whole): the pages stay apart, the rows do not.
       IndexPage first = o.LeftmostLeaf(children.front());
       IndexPage last = o.LeftmostLeaf(children.back());
       const IndexEntry& from = first.entries.at(0);
       const IndexEntry& to = last.entries.at(0);
       EXPECT_GE(to.stored_end - to.stored_start, kIndexEntryPointer);
       const size_t area = o.At(last.number, o.f().index_entry_area);
       std::copy(from.whole.end() - kIndexEntryPointer, from.whole.end(),
                 o.bytes().begin() + area + to.stored_end - kIndexEntryPointer);
       return std::vector<Expect>{{FindingKind::kIndexEntryDangling, Severity::kError, table, last.number}};
     }},
    // A level added below the root: with fewer subtrees than parts, the
    // walk of the large one is split again below its own root, and the
    // first entry of its first part is checked against the entry before.
    {"the root's children but the first moved below it, the first entry there sorted too low",
     "generated/mixed-v2003.mdb",
     [](Original& o) {
       auto [table, index] = o.WidestTree();
       const uint32_t owner = o.Table(table).page;
       IndexPage root = o.IndexAt(o.Table(table).real_indexes.at(index).root_page);
       EXPECT_GE(root.entries.size(), 3u);
       if (root.entries.size() < 3) return std::vector<Expect>{};
       const Format& f = o.f();
       // The new page: the root's entries after the first, each stored
       // whole, and the root's tail.
       Bytes page(f.page_size, 0);
       page[0] = kPageIndexNode;
       page[1] = 0x01;
       size_t end = 0;
       for (size_t i = 1; i < root.entries.size(); ++i) {
         const Bytes& e = root.entries[i].whole;
         EXPECT_LE(f.index_entry_area + end + e.size(), page.size());
         if (f.index_entry_area + end + e.size() > page.size()) return std::vector<Expect>{};
         std::copy(e.begin(), e.end(), page.begin() + static_cast<ptrdiff_t>(f.index_entry_area + end));
         end += e.size();
         page[f.index_mask + end / 8] |= static_cast<uint8_t>(1u << (end % 8));
       }
       StoreU16(&page[kPageFreeSpace], static_cast<uint16_t>(f.page_size - f.index_entry_area - end));
       StoreU32(&page[kPageOwner], owner);
       StoreU32(&page[f.index_tail], root.tail);
       const uint32_t added = static_cast<uint32_t>(o.bytes().size() / f.page_size);
       o.bytes().insert(o.bytes().end(), page.begin(), page.end());
       // The root keeps its first entry (the others' ends no longer
       // marked), its tail the new page.
       const size_t at = o.At(root.number, 0);
       for (size_t i = 1; i < root.entries.size(); ++i) {
         const size_t e = root.entries[i].stored_end;
         o.bytes()[at + f.index_mask + e / 8] &= static_cast<uint8_t>(~(1u << (e % 8)));
       }
       const size_t used = root.entries[0].stored_end;
       StoreU16(&o.bytes()[at + kPageFreeSpace], static_cast<uint16_t>(f.page_size - f.index_entry_area - used));
       StoreU32(&o.bytes()[at + f.index_tail], added);
       // The key's first value byte (after its flag) in the first entry
       // under the new page.
       IndexPage leaf = o.LeftmostLeaf(root.entries[1].child);
       o.bytes()[o.At(leaf.number, f.index_entry_area + leaf.entries.at(0).stored_start + 1)] = 0x00;
       // Its map misses the new page; the tree is whole.
       return std::vector<Expect>{{FindingKind::kUsageMap, Severity::kError, table, added},
                                  {FindingKind::kIndexOrder, Severity::kError, table, leaf.number}};
     },
     {FindingKind::kIndexEntryDangling, FindingKind::kIndexEntryMissing, FindingKind::kIndexStructure}},
    {"two rows with one key in a unique index", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       // The primary key is unique. Give entry k+1 the key of entry k,
       // keeping its row pointer: the order stays strict, the key repeats.
       const TableDef& d = o.Table("Customers");
       unsigned r = 0;
       while (r < d.real_indexes.size() && !d.real_indexes[r].unique()) ++r;
       EXPECT_LT(r, d.real_indexes.size());
       IndexPage leaf = o.FirstLeaf("Customers", r);
       for (size_t k = 1; k + 1 < leaf.entries.size(); ++k) {
         const IndexEntry& a = leaf.entries[k];
         const IndexEntry& b = leaf.entries[k + 1];
         if (a.stored_end - a.stored_start != b.stored_end - b.stored_start || !(a.row < b.row)) continue;
         size_t area = o.At(leaf.number, o.f().index_entry_area);
         std::copy(o.bytes().begin() + area + a.stored_start, o.bytes().begin() + area + a.stored_end - 4,
                   o.bytes().begin() + area + b.stored_start);
         return std::vector<Expect>{{FindingKind::kIndexUnique, Severity::kError, "Customers", leaf.number}};
       }
       ADD_FAILURE() << "no two neighbouring entries to collide";
       return std::vector<Expect>{};
     }},
    {"a key byte of an index entry changed, the order intact",
     "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       // Raise the last key byte of an entry, as long as it still sorts
       // before the next one: the entry is in order but is not the key of
       // the row it names.
       IndexPage leaf = o.FirstLeaf("Customers", 0);
       for (size_t k = 1; k + 1 < leaf.entries.size(); ++k) {
         if (o.RaiseLastKeyByte(leaf, k))
           return std::vector<Expect>{{FindingKind::kIndexKeyMismatch, Severity::kError, "Customers", leaf.number}};
       }
       ADD_FAILURE() << "no entry whose key can change in place";
       return std::vector<Expect>{};
     },
     {FindingKind::kIndexOrder, FindingKind::kIndexEntryDangling, FindingKind::kIndexEntryMissing}},
    {"a row's key value changed under its index entry",
     "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       // Shipper 2 gets ShipperID 1002; its primary-key entry still holds 2.
       const TableDef& d = o.Table("Shippers");
       const ColumnDef* id = d.FindColumn(std::string("ShipperID"));
       unsigned r = 0;
       while (r < d.real_indexes.size() && d.real_indexes[r].columns.at(0).col_num != id->col_num) ++r;
       EXPECT_LT(r, d.real_indexes.size());
       uint32_t p = o.DataPages("Shippers").at(0);
       size_t at = o.At(p, o.Parse(p).slots.at(1).start + (o.f().jet4() ? 2 : 1) + id->fixed_offset);
       StoreU32(&o.bytes()[at], LoadU32(&o.bytes()[at]) + 1000);
       return std::vector<Expect>{
           {FindingKind::kIndexKeyMismatch, Severity::kError, "Shippers", o.FirstLeaf("Shippers", r).number}};
     },
     {FindingKind::kIndexOrder, FindingKind::kIndexEntryDangling, FindingKind::kIndexEntryMissing}},
    {"an Access key rewritten in the per-character form another program writes",
     "jet4/real-1161212d-northwind.mdb",
     [](Original& o) {
       // ProductName "NuNuCa Nu\u00DF-Nougat-Creme" (row 460:24): Access puts
       // its hyphens at positions 11 and 17 (80 33, 80 4B), the other form
       // at 10 and 16 (80 2F, 80 47). In place, the entry still in order.
       const RealIndexDef& ri = o.Table("Products").real_indexes.at(2);
       for (uint32_t p = o.FirstLeaf("Products", ri.number).number; p != 0;) {
         IndexPage leaf = o.IndexAt(p);
         for (size_t k = 0; k < leaf.entries.size(); ++k) {
           const IndexEntry& e = leaf.entries[k];
           if (e.row != RowPointer{460, 24}) continue;
           // Key ... 80 33 06 82 80 4B 06 82 00, then the 4-byte pointer.
           const size_t n = e.whole.size();
           EXPECT_EQ(e.whole.at(n - 12), 0x33);
           EXPECT_EQ(e.whole.at(n - 8), 0x4B);
           size_t end = o.At(p, o.f().index_entry_area + e.stored_end);
           o.bytes()[end - 12] = 0x2F;
           o.bytes()[end - 8] = 0x47;
           return std::vector<Expect>{{FindingKind::kIndexKeyMismatch, Severity::kWarning, "Products", p}};
         }
         p = leaf.next;
       }
       ADD_FAILURE() << "no entry for row 460:24";
       return std::vector<Expect>{};
     },
     {FindingKind::kIndexOrder, FindingKind::kIndexEntryDangling, FindingKind::kIndexEntryMissing}},
    {"an entry in another program's key form changed further",
     "generated/many-indexes-v2000.mdb",
     [](Original& o) {
       // The entries the verifier calls another program's form; one of
       // them, its last key byte raised in place (still in order), is the
       // key of neither form: an error.
       VerifyReport r = VerifyDatabase(Env::Default(), CorpusPath("generated/many-indexes-v2000.mdb"));
       for (const Finding& f : r.findings) {
         if (f.kind != FindingKind::kIndexKeyMismatch || f.severity != Severity::kWarning) continue;
         IndexPage leaf = o.IndexAt(f.page);
         for (size_t k = 0; k < leaf.entries.size(); ++k) {
           const IndexEntry& e = leaf.entries[k];
           const std::string named =
               "the entry for row " + std::to_string(e.row.row) + " of page " + std::to_string(e.row.page) + " is";
           if (f.message.find(named) != std::string::npos && o.RaiseLastKeyByte(leaf, k))
             return std::vector<Expect>{{FindingKind::kIndexKeyMismatch, Severity::kError, f.table, leaf.number}};
         }
       }
       ADD_FAILURE() << "no entry in the other form whose key can change in place";
       return std::vector<Expect>{};
     },
     {FindingKind::kIndexOrder, FindingKind::kIndexEntryDangling, FindingKind::kIndexEntryMissing}},
    {"a text key column in a sort order the key encoder does not know", "generated/mixed-v2003.mdb",
     [](Original& o) {
       // Japanese, LCID 1041 (bytes 11-12 of a Jet 4 column descriptor):
       // the index is skipped by the key comparison, with an info finding
       // only.
       for (const CatalogEntry& e : o.db().Tables()) {
         const TableDef& d = o.db().GetTableDef(e.tdef_page());
         if (e.is_system() || d.pages.size() != 1) continue;
         for (const RealIndexDef& ri : d.real_indexes) {
           const ColumnDef* c = d.FindColumn(ri.columns.at(0).col_num);
           if (!c || c->type != kTypeText) continue;
           for (size_t k = 0; k < d.columns.size(); ++k) {
             size_t at = o.At(d.page, d.columns_offset + k * o.f().column_descriptor);
             if (!std::equal(c->raw_descriptor.begin(), c->raw_descriptor.end(), o.bytes().begin() + at)) continue;
             o.bytes()[at + 11] = 0x11;
             o.bytes()[at + 12] = 0x04;
             return std::vector<Expect>{{FindingKind::kIndexKeyMismatch, Severity::kInfo, e.name, d.page}};
           }
         }
       }
       ADD_FAILURE() << "no text key column";
       return std::vector<Expect>{};
     }},
    {"an index entry lost (its mask bit cleared)", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       IndexPage leaf = o.FirstLeaf("Customers", 0);
       const IndexEntry& e = leaf.entries.at(1);
       size_t bit = e.stored_end;  // the bit that ends entry 1
       o.bytes()[o.At(leaf.number, o.f().index_mask + bit / 8)] &= static_cast<uint8_t>(~(1 << (bit % 8)));
       return std::vector<Expect>{
           {FindingKind::kIndexEntryMissing, Severity::kError, "Customers", e.row.page, e.row.row}};
     }},
    {"a row deleted under its index entries", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       uint32_t p = o.DataPages("Shippers").at(0);
       size_t at = o.SlotEntry(p, 0);
       StoreU16(&o.bytes()[at], LoadU16(&o.bytes()[at]) | 0xC000);
       return std::vector<Expect>{{FindingKind::kIndexEntryDangling, Severity::kError, "Shippers"},
                                  {FindingKind::kRowCount, Severity::kWarning, "Shippers"}};
     }},
    {"a moved-row pointer broken", "jet4/jackcess-overflowTestV2003.mdb",
     [](Original& o) {
       for (uint32_t p : o.DataPages("Table1")) {
         DataPage dp = o.Parse(p);
         for (unsigned i = 0; i < dp.slots.size(); ++i) {
           if (!dp.slots[i].moved()) continue;
           // Point it at itself: a slot that is not a moved-to copy.
           StoreU32(&o.bytes()[o.At(p, dp.slots[i].start)], RowPointer{p, static_cast<uint8_t>(i)}.Stored());
           return std::vector<Expect>{{FindingKind::kMovedRow, Severity::kError, "Table1", p, static_cast<int>(i)}};
         }
       }
       ADD_FAILURE() << "no moved row";
       return std::vector<Expect>{};
     }},
    {"two moved rows pointing to one copy", "jet4/jackcess-overflowTestV2003.mdb",
     [](Original& o) { return MovedRowsShareACopy(o, "Table1"); }},
    {"two moved rows on different pages pointing to one copy", "generated/mixed-v2003.mdb",
     [](Original& o) { return MovedRowsShareACopy(o, "Customers"); }},
    {"a stored row count changed", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       const TableDef& d = o.Table("Shippers");
       size_t at = o.At(d.page, o.f().tdef_num_rows);
       StoreU32(&o.bytes()[at], LoadU32(&o.bytes()[at]) + 7);
       return std::vector<Expect>{{FindingKind::kRowCount, Severity::kWarning, "Shippers", d.page}};
     }},
    {"random bytes over a table definition", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       const TableDef& d = o.Table("Suppliers");
       std::mt19937 rng(20261218);
       size_t from = d.columns_offset, to = std::min<size_t>(from + 3 * o.f().column_descriptor, o.ps());
       for (size_t i = from; i < to; ++i) o.bytes()[o.At(d.page, i)] = static_cast<uint8_t>(rng());
       return std::vector<Expect>{{FindingKind::kTableDefinition, Severity::kError, "Suppliers", d.page}};
     }},
    {"a catalog row lost", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       const CatalogEntry* e = o.db().FindTable("Shippers");
       size_t at = o.SlotEntry(e->location.page, e->location.row);
       StoreU16(&o.bytes()[at], LoadU16(&o.bytes()[at]) | 0xC000);
       return std::vector<Expect>{{FindingKind::kIndexEntryDangling, Severity::kError, "MSysObjects"},
                                  {FindingKind::kOrphanTable, Severity::kWarning, "", e->tdef_page()}};
     }},
    {"a header field out of range", "jet3/mdbtestdata-nwind.mdb",
     [](Original& o) {
       // The code page (0x3C) lies in the masked region: storing the mask
       // byte itself makes it decode as 0.
       const DatabaseHeader& h = o.db().header();
       for (size_t i = 0x3C; i < 0x3E; ++i) o.bytes()[i] = h.raw[i] ^ h.unmasked[i];
       return std::vector<Expect>{{FindingKind::kHeaderField, Severity::kError, "", 0}};
     }},
};

bool Matches(const Finding& f, const Expect& e) {
  return f.kind == e.kind && f.severity == e.severity && f.table == e.table &&
         (e.page == kNoPage || f.page == e.page) && (e.row == kNoRow || f.row == e.row);
}

std::string ExpectText(const Expect& e) {
  return std::string(SeverityName(e.severity)) + " " + FindingKindName(e.kind) + " table '" + e.table + "'" +
         (e.page == kNoPage ? "" : " page " + std::to_string(e.page)) +
         (e.row == kNoRow ? "" : " row " + std::to_string(e.row));
}

class DamageTest : public ::testing::TestWithParam<size_t> {};

TEST_P(DamageTest, ProducesTheFindingThatNamesIt) {
  const DamageCase& c = kCases[GetParam()];
  SCOPED_TRACE(std::string(c.name) + " in " + c.file);
  Original o(c.file);
  {
    // The original is clean: whatever is found comes from the damage.
    VerifyReport before = VerifyDatabase(Env::Default(), CorpusPath(c.file));
    ASSERT_TRUE(before.clean()) << Describe(before);
  }
  std::vector<Expect> expects = c.damage(o);
  ASSERT_FALSE(expects.empty());
  VerifyReport r;
  std::string copy;
  {
    testing::TempDir dir("mdbcare-damage");
    copy = dir / std::filesystem::path(c.file).filename().string();
    testing::WriteFileBytes(copy, o.bytes());
    // Several threads, every table split into parts (down to one page):
    // the report must be the one a single thread gives.
    VerifyOptions many;
    many.threads = 4;
    many.split_pages = 1;
    r = VerifyDatabase(Env::Default(), copy, many);
    // Within a small memory budget every table's rows give their entries
    // to sorters that spill to scratch files: the same report.
    VerifyOptions tight = many;
    tight.memory_budget = size_t{16} << 10;
    EXPECT_EQ(Describe(VerifyDatabase(Env::Default(), copy, tight)), Describe(r)) << "in parts";
    tight.threads = 1;
    EXPECT_EQ(Describe(VerifyDatabase(Env::Default(), copy, tight)), Describe(r)) << "on one thread";
  }
  {
    // The same findings, in the same order, on one thread.
    VerifyOptions one;
    one.threads = 1;
    VerifyReport serial = VerifyFile(std::make_unique<MemoryFile>(o.bytes()), copy, one);
    EXPECT_EQ(Describe(serial), Describe(r));
  }
  for (const Expect& e : expects) {
    bool found = std::any_of(r.findings.begin(), r.findings.end(), [&](const Finding& f) { return Matches(f, e); });
    EXPECT_TRUE(found) << "expected " << ExpectText(e) << "\nfound:\n" << Describe(r);
  }
  const bool damage =
      std::any_of(expects.begin(), expects.end(), [](const Expect& e) { return e.severity == Severity::kError; });
  EXPECT_EQ(r.clean(), !damage) << Describe(r);
  for (const Finding& f : r.findings) {
    if (f.kind == FindingKind::kIndexKeyMismatch) {
      EXPECT_EQ(f.repairable, f.severity != Severity::kInfo) << FormatFinding(f);
    }
  }
  for (FindingKind k : c.absent)
    for (const Finding& f : r.findings) EXPECT_NE(f.kind, k) << FormatFinding(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamageTest, ::testing::Range<size_t>(0, std::size(kCases)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return testing::TestName(kCases[info.param].name);
                         });

// Every page zeroed in turn: the verifier must never crash, and it must
// notice exactly the pages something uses. Zeroing a free or leaked page
// changes nothing that matters, so the number of zeroings that leave the
// file clean is the number of free and leaked pages (pages already all
// zero are left out: zeroing them changes nothing at all). One test per
// file, so that the files are swept in parallel.
const char* const kSweepFiles[] = {"jet3/jackcess-indexTestV1997.mdb", "jet4/jackcess-indexTestV2000.mdb",
                                   "jet4/mdbtestdata-DateTestDatabase.mdb", "generated/heavy-deletes-v2000.mdb"};

class DamageSweep : public ::testing::TestWithParam<const char*> {};

TEST_P(DamageSweep, EveryUsedPageZeroedIsNoticed) {
  const char* file = GetParam();
  Original o(file);
  VerifyOptions serial;
  serial.threads = 1;
  VerifyReport base = VerifyFile(std::make_unique<MemoryFile>(o.bytes()), file, serial);
  ASSERT_TRUE(base.clean()) << Describe(base);
  const uint32_t ps = o.ps(), pages = base.space.total_pages;
  uint32_t clean = 0, zero_pages = 0;
  std::string unnoticed;
  for (uint32_t p = 1; p < pages; ++p) {
    Bytes damaged = o.bytes();
    auto first = damaged.begin() + size_t{p} * ps;
    if (std::all_of(first, first + ps, [](uint8_t b) { return b == 0; })) {
      ++zero_pages;
      continue;
    }
    std::fill_n(first, ps, 0);
    VerifyReport r = VerifyFile(std::make_unique<MemoryFile>(std::move(damaged)), file, serial);
    if (r.clean()) {
      ++clean;
      unnoticed += " " + std::to_string(p);
    }
  }
  // Free and leaked pages that were all zero already were skipped.
  EXPECT_EQ(clean + zero_pages, base.space.free_pages + base.space.leaked_pages)
      << "pages whose zeroing went unnoticed:" << unnoticed;
}

INSTANTIATE_TEST_SUITE_P(Files, DamageSweep, ::testing::ValuesIn(kSweepFiles),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return testing::TestName(info.param);
                         });

}  // namespace
}  // namespace jet
