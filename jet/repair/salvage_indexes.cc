// Index rebuilding: every real index is made again from the kept rows;
// index pages are never trusted.

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "jet/format/index_page.h"
#include "jet/keys/table_keys.h"
#include "jet/repair/salvager.h"
#include "jet/write/page_builders.h"

namespace jet::salvage_internal {

void Salvager::RebuildIndexes(const std::vector<std::vector<KeptRow>>& rows) {
  struct Job {
    size_t table;
    const RealIndexDef* index;
    std::vector<std::string> entries;  // leaf entries in index order, each once
  };
  std::vector<Job> jobs;
  for (size_t t = 0; t < tables_.size(); ++t)
    for (const RealIndexDef& ri : tables_[t].second->real_indexes) jobs.push_back({t, &ri, {}});
  // Encoding and sorting the keys is most of the work and reads nothing
  // but the rows: it runs on the cores there are. Keys the encoder cannot
  // make come from the stored tree, read from the pages here.
  std::vector<std::exception_ptr> failed = ForEachOnCores(jobs.size(), [&](size_t k) {
    Job& j = jobs[k];
    if (!UnsupportedIndexReason(f_->version, *tables_[j.table].second, *j.index))
      j.entries = IndexEntries(tables_[j.table].first, *tables_[j.table].second, *j.index, rows[j.table]);
  });
  // The trees are appended in the order of the tables and their indexes,
  // whatever the number of threads; the first failure in that order is
  // raised.
  for (size_t k = 0; k < jobs.size(); ++k) {
    if (failed[k]) std::rethrow_exception(failed[k]);
    Job& j = jobs[k];
    const TableDef& def = *tables_[j.table].second;
    if (UnsupportedIndexReason(f_->version, def, *j.index))
      j.entries = IndexEntries(tables_[j.table].first, def, *j.index, rows[j.table]);
    IndexTree tree = BuildIndexTree(*f_, def.page, j.entries, PageCount());
    std::vector<std::string>().swap(j.entries);
    for (size_t n = 0; n < tree.pages.size(); ++n) AppendPage(tree.pages[n]);
    StoreU32(TdefByte(def, j.index->record_offset + f_->real_idx_root), tree.root);
  }
}

std::vector<std::string> Salvager::IndexEntries(const CatalogEntry& e, const TableDef& def, const RealIndexDef& ri,
                                                const std::vector<KeptRow>& rows) {
  std::vector<Bytes> entries;
  if (auto why = UnsupportedIndexReason(f_->version, def, ri)) {
    // Keys we cannot make (a sort order we have no tables for): the
    // stored entries are kept when the tree is sound and they are the
    // kept rows' entries, one each.
    std::string unsound;
    if (!StoredEntriesOfRows(def, ri, rows, &entries, &unsound)) {
      std::string name = "#" + std::to_string(ri.number);
      for (const LogicalIndexDef& li : def.logical_indexes)
        if (li.real_index == static_cast<int32_t>(ri.number)) {
          name = li.name;
          break;
        }
      throw Error(ErrorCode::kNeedsRepair, "The database '" + path_ + "' cannot be repaired: index '" + name +
                                               "' of table '" + e.name + "' cannot be rebuilt (" + *why +
                                               ") and its stored entries cannot be kept (" + unsound +
                                               "); nothing was changed.");
    }
  } else {
    // Rebuilt from the rows in Access's key form. For a sound index that
    // is its stored entries again; an entry in another writer's form
    // comes out re-encoded.
    std::vector<IndexedRow> indexed;
    indexed.reserve(rows.size());
    for (const KeptRow& r : rows) indexed.push_back({r.location, &r.values});
    entries = BuildLeafEntries(KeyFor(def, ri), indexed);
  }
  std::vector<std::string> strings;
  strings.reserve(entries.size());
  for (const Bytes& b : entries) strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  std::sort(strings.begin(), strings.end());
  strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
  return strings;
}

bool Salvager::StoredEntriesOfRows(const TableDef& def, const RealIndexDef& ri, const std::vector<KeptRow>& rows,
                                   std::vector<Bytes>* entries, std::string* unsound) {
  std::map<RowPointer, bool> held;  // kept row -> its entry was met
  for (const KeptRow& r : rows)
    if (HoldsRow(def, ri, r.values)) held.emplace(r.location, false);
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

std::vector<Value> Salvager::KeyedValues(const TableDef& def, std::vector<Value> all) {
  const Keyed& keyed = KeyedOf(def);
  std::vector<Value> kept;
  kept.reserve(keyed.positions.size());
  for (size_t at : keyed.positions) kept.push_back(at < all.size() ? std::move(all[at]) : Value{});
  return kept;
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
