// Collecting one index's entries from the source, re-pointing them at the
// new rows (keys on id columns re-encoded), sorting them and laying out the
// tree.
#include <algorithm>
#include <cstring>
#include <future>
#include <vector>

#include "jet/base/error.h"
#include "jet/format/index_page.h"
#include "jet/write/compactor.h"

namespace jet::compaction {

namespace {

// The width of a fixed-width key segment's value, or 0 for a variable one.
size_t FixedKeyWidth(uint8_t type) {
  switch (type) {
    case kTypeBoolean:
    case kTypeByte:
      return 1;
    case kTypeInt:
      return 2;
    case kTypeLong:
    case kTypeFloat:
      return 4;
    case kTypeCurrency:
    case kTypeDouble:
    case kTypeDateTime:
      return 8;
    case kTypeGuid:
      return 18;
    default:
      return 0;
  }
}

}  // namespace

void Compactor::RekeyEntry(const TablePlan& t, const RealIndexDef& ri, uint8_t* key, size_t size) const {
  if (t.id_columns.empty()) return;
  size_t off = 0;
  for (const IndexColumn& ic : ri.columns) {
    const ColumnDef* c = t.def->FindColumn(ic.col_num);
    if (!c) return;
    bool is_id = std::find(t.id_columns.begin(), t.id_columns.end(), c) != t.id_columns.end();
    if (off >= size) return;
    uint8_t flag = key[off];
    bool present = flag == 0x7F || flag == 0x80;
    if (is_id && present && off + 5 <= size) {
      uint32_t v = LoadU32BE(key + off + 1);
      if (!ic.ascending) v = ~v;
      v ^= 0x80000000u;
      uint32_t now;
      if (MapId(v, &now)) {
        uint32_t w = now ^ 0x80000000u;
        if (!ic.ascending) w = ~w;
        StoreU32BE(key + off + 1, w);
      }
    }
    size_t width = FixedKeyWidth(c->type);
    if (width == 0) {
      // A variable-width segment: later id columns cannot be found.
      for (const IndexColumn& later : ri.columns) {
        const ColumnDef* lc = t.def->FindColumn(later.col_num);
        if (lc && lc != c && &later > &ic &&
            std::find(t.id_columns.begin(), t.id_columns.end(), lc) != t.id_columns.end())
          throw Error(ErrorCode::kInternal, "cannot rebuild a key with an id column after a text column");
      }
      return;
    }
    off += 1 + (present ? width : 0);
  }
}

CollectedIndex Compactor::CollectEntries(PageSource& src, const TablePlan& t, const RealIndexDef& ri,
                                         std::shared_future<void> placed, std::promise<uint32_t>& pages,
                                         std::shared_future<uint32_t> first) const {
  // Each entry: its (re-encoded) key and 4 bytes for the new row pointer,
  // filled in below; `old` holds the source row each entry names.
  EntryList entries;
  std::vector<RowPointer> old;
  // The source's statistics tell how many entries to expect (a hint only:
  // a wrong count costs a regrowth, never a wrong result).
  const size_t expected = std::min<size_t>(ri.stat_entries, size_t{1} << 24);
  old.reserve(expected);
  {
    IndexWalker walk(src, ri.root_page);
    ByteSpan key;
    RowPointer row;
    while (walk.NextKey(&key, &row)) {
      uint8_t* p = entries.Append(key.size() + 4);
      if (!key.empty()) std::memcpy(p, key.data(), key.size());
      RekeyEntry(t, ri, p, key.size());
      old.push_back(row);
      if (entries.size() == 64 && expected > 64)
        entries.Reserve(expected, entries.total_bytes() / 64 * expected / 8 * 9);
    }
    if (!walk.error().empty())
      NeedsRepair(db_.path(), "an index of table '" + t.entry.name + "' cannot be read: " + walk.error());
  }
  placed.get();
  for (size_t i = 0; i < entries.size(); ++i) {
    RowPointer now = NewLocation(t, old[i]);
    if (now.IsNull())
      NeedsRepair(db_.path(), "an index of table '" + t.entry.name + "' names a row that does not exist");
    uint8_t* ptr = entries.data(i) + entries[i].size() - 4;
    StoreU24BE(ptr, now.page);
    ptr[3] = now.row;
  }
  old = {};
  CollectedIndex out;
  const EntryList sorted = SortIndexEntries(std::move(entries));
  out.entries = static_cast<uint32_t>(sorted.size());
  for (size_t k = 0; k < sorted.size(); ++k) {
    const ByteSpan e = sorted[k];
    if (k > 0 && std::ranges::equal(e, sorted[k - 1]))
      NeedsRepair(db_.path(), "an index of table '" + t.entry.name + "' lists a row twice");
    if (k == 0 || e.size() != sorted[k - 1].size() || std::memcmp(e.data(), sorted[k - 1].data(), e.size() - 4) != 0)
      ++out.distinct;
    out.digest.Add(e.data(), e.size());
  }
  IndexTreeLayout layout(f_, sorted);
  pages.set_value(layout.pages());
  out.tree = layout.Build(f_, t.new_page, sorted, first.get());
  return out;
}

}  // namespace jet::compaction
