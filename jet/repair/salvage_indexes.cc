// Index rebuilding: every real index is made again from the kept rows;
// index pages are never trusted.

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "jet/format/index_page.h"
#include "jet/keys/table_keys.h"
#include "jet/repair/salvager.h"
#include "jet/write/page_builders.h"

namespace jet::salvage_internal {

namespace {

RowPointer RowOfEntry(ByteSpan entry) {
  const uint8_t* p = entry.data() + entry.size() - 4;
  return RowPointer{(uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2], p[3]};
}

}  // namespace

namespace {

// The entries of a list of the entry store that name kept rows, in index
// order, each once: rows taken out after they were read are left out.
class KeptEntries {
 public:
  KeptEntries(EntryStore& store, size_t list, const std::unordered_set<uint32_t>& removed)
      : cursor_(store.Read(list)), removed_(removed) {}
  bool Next(ByteSpan* entry) {
    while (cursor_->Next(entry)) {
      if (!removed_.empty() && removed_.count(RowOfEntry(*entry).Stored())) continue;
      if (have_last_ && CompareIndexBytes(last_, *entry) == 0) continue;
      last_.assign(entry->begin(), entry->end());
      have_last_ = true;
      return true;
    }
    return false;
  }

 private:
  std::unique_ptr<EntryStore::Cursor> cursor_;
  const std::unordered_set<uint32_t>& removed_;
  Bytes last_;
  bool have_last_ = false;
};

}  // namespace

void Salvager::RebuildIndexes(std::vector<KeptTable>& tables) {
  // Rebuilt from the rows in Access's key form (encoded as they were
  // read). For a sound index that is its stored entries again; an entry in
  // another writer's form comes out re-encoded. The trees are laid out on
  // the cores there are (a pass over each index's entries), then built and
  // appended in the order of the tables and their indexes (a second pass).
  entries_->Compact();  // with the entries added since the misfits were chosen
  std::vector<std::pair<size_t, size_t>> rebuilt;
  for (size_t t = 0; t < tables_.size(); ++t) {
    const TableDef& def = *tables_[t].second;
    for (size_t i = 0; i < def.real_indexes.size(); ++i)
      if (!UnsupportedIndexReason(f_->version, def, def.real_indexes[i])) rebuilt.emplace_back(t, i);
  }
  std::vector<IndexTreeLayout> layouts;
  layouts.reserve(rebuilt.size());
  for (size_t k = 0; k < rebuilt.size(); ++k) layouts.emplace_back(*f_);
  std::vector<std::exception_ptr> failed = ForEachOnThreads(rebuilt.size(), threads_, [&](size_t k, size_t) {
    const auto [t, i] = rebuilt[k];
    KeptEntries entries(*entries_, tables[t].lists[i], tables[t].removed);
    ByteSpan e;
    while (entries.Next(&e)) layouts[k].Add(e);
    layouts[k].Finish();
  });
  for (const std::exception_ptr& x : failed)
    if (x) std::rethrow_exception(x);
  size_t next = 0;  // of rebuilt
  for (size_t t = 0; t < tables_.size(); ++t) {
    const TableDef& def = *tables_[t].second;
    for (size_t i = 0; i < def.real_indexes.size(); ++i) {
      CheckCancel();
      uint32_t root = 0;
      if (next < rebuilt.size() && rebuilt[next] == std::make_pair(t, i)) {
        KeptEntries entries(*entries_, tables[t].lists[i], tables[t].removed);
        root = layouts[next].Build(
            def.page, PageCount(), [&](ByteSpan* e) { return entries.Next(e); },
            [&](Bytes&& page) { AppendPage(page); });
        layouts[next] = IndexTreeLayout(*f_);
        entries_->Drop(tables[t].lists[i]);
        ++next;
      } else {
        EntryList entries = StoredIndexEntries(tables_[t].first, def, i, tables[t]);
        IndexTree tree = BuildIndexTree(*f_, def.page, entries, PageCount());
        entries = EntryList();
        for (size_t n = 0; n < tree.pages.size(); ++n) AppendPage(tree.pages[n]);
        root = tree.root;
      }
      StoreU32(TdefByte(def, def.real_indexes[i].record_offset + f_->real_idx_root), root);
    }
  }
}

EntryList Salvager::StoredIndexEntries(const CatalogEntry& e, const TableDef& def, size_t index, KeptTable& kept) {
  const RealIndexDef& ri = def.real_indexes[index];
  EntryList& made = kept.stored[index];
  EntryList entries;
  const std::optional<std::string> why = UnsupportedIndexReason(f_->version, def, ri);
  // Keys we cannot make (a sort order we have no tables for): the stored
  // entries are kept when the tree is sound and they are the kept rows'
  // entries, one each.
  std::string unsound;
  if (!StoredEntriesOfRows(ri, kept, made, &entries, &unsound)) {
    std::string name = "#" + std::to_string(ri.number);
    for (const LogicalIndexDef& li : def.logical_indexes)
      if (li.real_index == static_cast<int32_t>(ri.number)) {
        name = li.name;
        break;
      }
    throw Error(ErrorCode::kNeedsRepair, "The database '" + path_ + "' cannot be repaired: index '" + name +
                                             "' of table '" + e.name + "' cannot be rebuilt (" + why.value_or("") +
                                             ") and its stored entries cannot be kept (" + unsound +
                                             "); nothing was changed.");
  }
  made = EntryList();
  return entries;
}

bool Salvager::StoredEntriesOfRows(const RealIndexDef& ri, const KeptTable& kept, const EntryList& held_rows,
                                   EntryList* entries, std::string* unsound) {
  std::map<RowPointer, bool> held;  // kept row -> its entry was met
  for (size_t k = 0; k < held_rows.size(); ++k) {
    const RowPointer r = RowPointer::FromStored(LoadU32(held_rows[k].data()));
    if (!kept.removed.count(r.Stored())) held.emplace(r, false);
  }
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
    entries->Append(e.whole);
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

const Salvager::Keyed& Salvager::KeyedOf(const TableDef& def) {
  std::lock_guard<std::mutex> lock(keyed_mu_);
  auto [it, fresh] = keyed_.try_emplace(def.page);
  if (fresh) {
    std::set<uint16_t> used;
    for (const RealIndexDef& ri : def.real_indexes)
      for (const IndexColumn& ic : ri.columns) used.insert(ic.col_num);
    std::vector<const ColumnDef*> cols = def.ColumnsByNumber();
    for (size_t k = 0; k < cols.size(); ++k)
      if (used.count(cols[k]->col_num)) {
        it->second.positions.push_back(k);
        it->second.col_nums.push_back(cols[k]->col_num);
      }
  }
  return it->second;
}

IndexKeyDef Salvager::KeyFor(const TableDef& def, const RealIndexDef& ri) {
  IndexKeyDef keydef = ResolveIndexKey(f_->version, def, ri);
  const Keyed& keyed = KeyedOf(def);
  for (size_t& at : keydef.value_index) {
    auto it = std::lower_bound(keyed.positions.begin(), keyed.positions.end(), at);
    if (it == keyed.positions.end() || *it != at) throw Error(ErrorCode::kInternal, "an index column not kept");
    at = static_cast<size_t>(it - keyed.positions.begin());
  }
  return keydef;
}

bool Salvager::HoldsRow(const TableDef& def, const RealIndexDef& ri, const std::vector<Value>& values) {
  if (!ri.ignore_nulls()) return true;
  const Keyed& keyed = KeyedOf(def);
  for (const IndexColumn& ic : ri.columns)
    for (size_t k = 0; k < keyed.col_nums.size() && k < values.size(); ++k)
      if (keyed.col_nums[k] == ic.col_num && !values[k].null) return true;
  return false;
}

}  // namespace jet::salvage_internal
