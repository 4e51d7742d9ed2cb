// Index rebuilding: every real index is made again from the kept rows;
// index pages are never trusted.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "jet/format/index_page.h"
#include "jet/keys/table_keys.h"
#include "jet/repair/salvager.h"
#include "jet/write/page_builders.h"

namespace jet::salvage_internal {

void Salvager::RebuildIndexes(const CatalogEntry& e, const TableDef& def, const std::vector<KeptRow>& rows) {
  std::vector<IndexedRow> indexed;
  indexed.reserve(rows.size());
  for (const KeptRow& r : rows) indexed.push_back({r.location, &r.values});
  for (const RealIndexDef& ri : def.real_indexes) {
    std::string name = "#" + std::to_string(ri.number);
    for (const LogicalIndexDef& li : def.logical_indexes)
      if (li.real_index == static_cast<int32_t>(ri.number)) {
        name = li.name;
        break;
      }
    std::vector<Bytes> entries;
    if (auto why = UnsupportedIndexReason(f_->version, def, ri)) {
      // Keys we cannot make (a sort order we have no tables for): the
      // stored entries are kept when the tree is sound and they are the
      // kept rows' entries, one each.
      std::string unsound;
      if (!StoredEntriesOfRows(def, ri, rows, &entries, &unsound))
        throw Error(ErrorCode::kNeedsRepair, "The database '" + path_ + "' cannot be repaired: index '" + name +
                                                 "' of table '" + e.name + "' cannot be rebuilt (" + *why +
                                                 ") and its stored entries cannot be kept (" + unsound +
                                                 "); nothing was changed.");
    } else {
      // Rebuilt from the rows in Access's key form. For a sound index that
      // is its stored entries again; an entry in another writer's form
      // comes out re-encoded.
      entries = BuildLeafEntries(ResolveIndexKey(f_->version, def, ri), indexed);
    }
    std::vector<std::string> strings;
    strings.reserve(entries.size());
    for (const Bytes& b : entries) strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    std::sort(strings.begin(), strings.end());
    strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
    IndexTree tree = BuildIndexTree(*f_, def.page, strings, PageCount());
    for (size_t k = 0; k < tree.pages.size(); ++k) AppendPage(tree.pages[k]);
    StoreU32(TdefByte(def, ri.record_offset + f_->real_idx_root), tree.root);
  }
}

bool Salvager::StoredEntriesOfRows(const TableDef& def, const RealIndexDef& ri, const std::vector<KeptRow>& rows,
                                   std::vector<Bytes>* entries, std::string* unsound) {
  std::map<RowPointer, bool> held;  // kept row -> its entry was met
  for (const KeptRow& r : rows)
    if (IndexHoldsRow(def, ri, r.values)) held.emplace(r.location, false);
  IndexWalker walker(db_->pages(), ri.root_page);
  IndexEntry e;
  Bytes previous;
  while (walker.Next(&e)) {
    if (!previous.empty() && !IndexEntryLess(previous, e.whole)) {
      *unsound = "its entries are out of order";
      return false;
    }
    previous = e.whole;
    auto it = held.find(e.row);
    if (it == held.end()) continue;  // a row that was lost, or a stale entry
    if (it->second) {
      *unsound = "two entries name row " + std::to_string(e.row.row) + " of page " + std::to_string(e.row.page);
      return false;
    }
    it->second = true;
    entries->push_back(e.whole);
  }
  if (!walker.error().empty()) {
    *unsound = walker.error();
    return false;
  }
  for (const auto& [at, met] : held) {
    if (met) continue;
    *unsound = "row " + std::to_string(at.row) + " of page " + std::to_string(at.page) + " has no entry";
    return false;
  }
  return true;
}

}  // namespace jet::salvage_internal
