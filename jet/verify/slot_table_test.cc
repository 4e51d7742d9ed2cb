// The verifier and salvage read a data page's slot table the same way: on
// pages of real files whose slot tables are damaged in one way each, the
// live rows the verifier reports are exactly the rows salvage loses, and
// both follow the one overlap rule of ParseDataPage.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/memory_env.h"
#include "jet/format/data_page.h"
#include "jet/format/usage_map.h"
#include "jet/read/database.h"
#include "jet/repair/salvage.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify.h"
#include "jet/verify/verify_testing.h"

namespace jet {
namespace {

using testing::CorpusPath;
using testing::Describe;

constexpr unsigned kPlainSlots = 7;  // the cases edit slots 0..6

// A data page of a table whose first kPlainSlots slots hold plain rows, in
// a copy of its file's bytes, with the means to edit its slot table.
struct Fixture {
  Bytes bytes;
  const Format* format = nullptr;
  uint32_t page = 0;
  DataPage dp;  // as it was

  uint8_t* Entry(unsigned slot) {
    return &bytes[size_t{page} * format->page_size + format->data_header_length + 2 * slot];
  }
  void SetOffset(unsigned slot, uint16_t offset) {
    StoreU16(Entry(slot), static_cast<uint16_t>((LoadU16(Entry(slot)) & kSlotFlags) | offset));
  }
  void SetFlags(unsigned slot, uint16_t flags) {
    StoreU16(Entry(slot), static_cast<uint16_t>((LoadU16(Entry(slot)) & kSlotOffsetMask) | flags));
  }
  // Makes `slot` a moved row that points to `copy`, made a moved-to copy.
  void Move(unsigned slot, unsigned copy) {
    SetFlags(slot, 0x4000);
    SetFlags(copy, 0x8000);
    StoreU32(&bytes[size_t{page} * format->page_size + dp.slots[slot].start], RowPointer{page, uint8_t(copy)}.Stored());
  }
  uint16_t start(unsigned slot) const { return dp.slots[slot].start; }
  uint16_t slot_table_end() const { return static_cast<uint16_t>(format->data_header_length + 2 * dp.slots.size()); }
};

// The first data page of a user table in `file` whose first kPlainSlots
// slots hold plain rows, with room before its rows.
Fixture MakeFixture(const std::string& file) {
  Fixture fx;
  fx.bytes = testing::ReadFileBytes(CorpusPath(file));
  std::unique_ptr<Database> db = Database::OpenFile(std::make_unique<MemoryFile>(fx.bytes), file, {});
  fx.format = &FormatFor(db->format().version);
  for (const CatalogEntry& e : db->Tables()) {
    if (e.is_system() || e.name.rfind("MSys", 0) == 0) continue;
    const TableDef& d = db->GetTableDef(e.tdef_page());
    for (uint32_t p : ReadUsageMap(db->pages(), d.usage_map).pages) {
      ByteSpan page(*db->pages().Page(p));
      DataPage dp = ParseDataPage(*fx.format, page);
      if (page[0] != kPageData || dp.owner != d.page || dp.slots.size() < kPlainSlots + 1 || dp.free_space < 4)
        continue;
      bool plain = true;
      for (unsigned i = 0; i < kPlainSlots; ++i)
        plain = plain && dp.slots[i].sound() && (dp.slots[i].raw & kSlotFlags) == 0 && dp.slots[i].length() >= 8;
      if (!plain) continue;
      fx.page = p;
      fx.dp = std::move(dp);
      return fx;
    }
  }
  ADD_FAILURE() << "no data page in " << file << " with " << kPlainSlots << " plain rows";
  return fx;
}

struct Case {
  const char* name;
  std::function<void(Fixture&)> damage;
  // The live rows both must give up, by the one rule; nullopt when only
  // their agreement is known (the row's bytes decide).
  std::optional<std::set<int>> lost;
};

const Case kCases[] = {
    {"nothing damaged", [](Fixture&) {}, std::set<int>{}},
    // Slot 1 starts inside row 0: slot 1 is out of order, and slot 2,
    // which ends where slot 1 starts, would share row 0's first bytes.
    {"a row starting inside the row before it", [](Fixture& fx) { fx.SetOffset(1, fx.start(0) + 2); },
     std::set<int>{0, 1, 2}},
    // Slot 2 starts below slot 3: row 2 would take row 3's bytes, slot 3
    // ends before it starts, and slot 4 ends inside row 2.
    {"a row reaching into the next one", [](Fixture& fx) { fx.SetOffset(2, fx.start(3) - 2); }, std::set<int>{2, 3, 4}},
    {"a slot past the page end", [](Fixture& fx) { fx.SetOffset(0, kSlotOffsetMask); }, std::set<int>{0, 1}},
    {"a slot inside the slot table", [](Fixture& fx) { fx.SetOffset(3, fx.slot_table_end() - 2); },
     std::set<int>{3, 4}},
    {"the last plain row moved into the free space",
     [](Fixture& fx) { fx.SetOffset(kPlainSlots - 1, fx.start(kPlainSlots - 1) - 2); }, std::nullopt},
    {"a row deleted", [](Fixture& fx) { fx.SetFlags(2, kSlotFlags); }, std::set<int>{}},
    // A deleted slot's offset still ends the next row.
    {"a deleted slot past the page end",
     [](Fixture& fx) {
       fx.SetFlags(2, kSlotFlags);
       fx.SetOffset(2, kSlotOffsetMask);
     },
     std::set<int>{3}},
    {"a moved row with a sound copy", [](Fixture& fx) { fx.Move(1, 3); }, std::set<int>{}},
    {"a moved row whose copy lies outside",
     [](Fixture& fx) {
       fx.Move(1, 3);
       fx.SetOffset(3, kSlotOffsetMask);
     },
     std::set<int>{1, 4}},
    // Slot 4 starts inside the copy (slot 3); slot 5 then shares its bytes.
    {"a moved row whose copy overlaps another row",
     [](Fixture& fx) {
       fx.Move(1, 3);
       fx.SetOffset(4, fx.start(3) + 1);
     },
     std::set<int>{1, 4, 5}},
};

TEST(SlotTable, VerifierReportsExactlyTheLiveRowsSalvageLoses) {
  for (const char* file : {"jet4/real-1161212d-northwind.mdb", "jet3/mdbtestdata-nwind.mdb"}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(file) + ": " + c.name);
      Fixture fx = MakeFixture(file);
      if (fx.page == 0) return;
      c.damage(fx);
      const DataPage damaged = ParseDataPage(
          *fx.format, ByteSpan(fx.bytes).subspan(size_t{fx.page} * fx.format->page_size, fx.format->page_size));

      VerifyReport report = VerifyFile(std::make_unique<MemoryFile>(fx.bytes), file);
      std::set<int> reported;
      for (const Finding& fd : report.findings)
        if (fd.severity == Severity::kError && fd.page == fx.page && fd.row != kNoRow &&
            fd.kind != FindingKind::kIndexEntryMissing)
          reported.insert(fd.row);

      SalvageResult salvaged = Salvage(fx.bytes, file);
      std::set<int> lost;
      for (const Finding& fd : salvaged.lost)
        if (fd.page == fx.page && fd.row != kNoRow) lost.insert(fd.row);

      std::set<int> live_reported;
      for (int row : reported) {
        const Slot& s = damaged.slots.at(row);
        if (!s.deleted() && !s.moved_copy()) live_reported.insert(row);
      }
      EXPECT_EQ(live_reported, lost) << Describe(report);
      if (c.lost) {
        EXPECT_EQ(lost, *c.lost) << Describe(report);
      }
      // Deleted slots and moved-to copies are never rows of their own.
      for (int row : lost) EXPECT_FALSE(damaged.slots.at(row).deleted() || damaged.slots.at(row).moved_copy()) << row;
    }
  }
}

}  // namespace
}  // namespace jet
