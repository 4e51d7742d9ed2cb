// Rows that cannot stay in their table: those that repeat a unique key
// move to a recovery table; those whose foreign key names no row stay and
// are reported.

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jet/keys/table_keys.h"
#include "jet/repair/salvager.h"
#include "jet/write/page_builders.h"

namespace jet::salvage_internal {

namespace {

// The key of a leaf entry (all but its row pointer) and the row it names.
ByteSpan KeyOfEntry(ByteSpan entry) { return entry.first(entry.size() - 4); }
RowPointer RowOfEntry(ByteSpan entry) {
  const uint8_t* p = entry.data() + entry.size() - 4;
  return RowPointer{(uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2], p[3]};
}

}  // namespace

std::map<size_t, std::vector<Misfit>> Salvager::SelectMisfits(std::vector<KeptTable>& all) {
  std::map<size_t, std::vector<Misfit>> out;
  std::vector<std::set<uint32_t>> moved(tables_.size());  // stored addressing pointers
  auto is_system = [&](size_t t) {
    return tables_[t].first.is_system() || tables_[t].first.name.rfind("MSys", 0) == 0;
  };
  auto move = [&](size_t t, const KeptRow& r, const std::string& why) {
    if (!moved[t].insert(r.location.Stored()).second) return false;
    if (is_system(t))
      throw Error(ErrorCode::kNeedsRepair, "The database '" + path_ + "' cannot be repaired: a row of system table '" +
                                               tables_[t].first.name + "' " + why + "; nothing was changed.");
    out[t].push_back({r, why});
    return true;
  };
  auto index_name = [](const TableDef& def, uint32_t real) {
    for (const LogicalIndexDef& li : def.logical_indexes)
      if (li.real_index == static_cast<int32_t>(real)) return li.name;
    return "#" + std::to_string(real);
  };
  // The entries of every index in index order, sorted on the cores there
  // are (the rebuilt trees take them in this order too).
  std::vector<std::pair<size_t, size_t>> lists;
  for (size_t t = 0; t < tables_.size(); ++t)
    for (size_t i = 0; i < all[t].entries.size(); ++i)
      if (!UnsupportedIndexReason(f_->version, *tables_[t].second, tables_[t].second->real_indexes[i]))
        lists.emplace_back(t, i);
  std::vector<std::exception_ptr> failed = ForEachOnThreads(lists.size(), threads_, [&](size_t k, size_t) {
    EntryList& list = all[lists[k].first].entries[lists[k].second];
    list = SortIndexEntries(std::move(list));
  });
  for (const std::exception_ptr& x : failed)
    if (x) std::rethrow_exception(x);
  // Unique indexes: of each run of equal keys the first row stays; the
  // rows move in the order of the tables and their indexes.
  for (size_t t = 0; t < tables_.size(); ++t) {
    const TableDef& def = *tables_[t].second;
    std::map<RowPointer, size_t> place;  // kept row -> its place, made when a key repeats
    for (size_t i = 0; i < def.real_indexes.size(); ++i) {
      const RealIndexDef& ri = def.real_indexes[i];
      if (!ri.unique() || UnsupportedIndexReason(f_->version, def, ri)) continue;
      const IndexKeyDef keydef = KeyFor(def, ri);
      const EntryList& list = all[t].entries[i];
      for (size_t k = 1; k < list.size(); ++k) {
        ByteSpan cur = KeyOfEntry(list[k]);
        if (CompareIndexBytes(KeyOfEntry(list[k - 1]), cur) != 0 || KeyIsAllNull(keydef, cur)) continue;
        if (place.empty())
          for (size_t n = 0; n < all[t].rows.size(); ++n) place.emplace(all[t].rows[n].location, n);
        auto it = place.find(RowOfEntry(list[k]));
        if (it == place.end()) continue;
        move(t, all[t].rows[it->second],
             "repeats the key of another row in unique index '" + index_name(def, ri.number) + "'");
      }
    }
  }
  // Foreign keys: a row whose key names no row of the related table (its
  // parent was lost, or moved out above) stays where it is - Jet keeps such
  // rows too, and the application reading the table expects them there -
  // and is named in the report, in the order of its table's rows. A row
  // that an index does not hold has a key of nulls only, which names no
  // parent and needs none.
  std::map<uint32_t, size_t> by_page;
  for (size_t t = 0; t < tables_.size(); ++t) by_page[tables_[t].second->page] = t;
  for (size_t t = 0; t < tables_.size(); ++t) {
    const TableDef& def = *tables_[t].second;
    for (const LogicalIndexDef& li : def.logical_indexes) {
      if (li.fk_role != 2 || li.related_table == 0 || !by_page.count(li.related_table)) continue;
      size_t pt = by_page[li.related_table];
      const TableDef& pdef = *tables_[pt].second;
      const LogicalIndexDef* pli = nullptr;
      for (const LogicalIndexDef& x : pdef.logical_indexes)
        if (x.number == li.related_index) pli = &x;
      if (!pli || li.real_index < 0 || pli->real_index < 0 ||
          static_cast<size_t>(li.real_index) >= def.real_indexes.size() ||
          static_cast<size_t>(pli->real_index) >= pdef.real_indexes.size())
        continue;
      const RealIndexDef& cri = def.real_indexes[li.real_index];
      const RealIndexDef& pri = pdef.real_indexes[pli->real_index];
      if (UnsupportedIndexReason(f_->version, def, cri) || UnsupportedIndexReason(f_->version, pdef, pri)) continue;
      IndexKeyDef ck = KeyFor(def, cri);
      IndexKeyDef pk = KeyFor(pdef, pri);
      // The two keys compare byte for byte only when their columns are
      // encoded alike.
      bool alike = ck.columns.size() == pk.columns.size();
      for (size_t k = 0; alike && k < ck.columns.size(); ++k)
        alike = ck.columns[k].type == pk.columns[k].type && ck.columns[k].ascending == pk.columns[k].ascending &&
                ck.columns[k].sort_order == pk.columns[k].sort_order;
      if (!alike) continue;
      const EntryList& parent_entries = all[pt].entries[pli->real_index];
      std::vector<ByteSpan> parents;
      parents.reserve(parent_entries.size());
      for (size_t k = 0; k < parent_entries.size(); ++k)
        if (!moved[pt].count(RowOfEntry(parent_entries[k]).Stored())) parents.push_back(KeyOfEntry(parent_entries[k]));
      auto less = [](ByteSpan a, ByteSpan b) { return CompareIndexBytes(a, b) < 0; };
      // In entry order the keys are mostly in key order already (always,
      // unless one key is a prefix of another).
      if (!std::is_sorted(parents.begin(), parents.end(), less)) std::sort(parents.begin(), parents.end(), less);
      const EntryList& child_entries = all[t].entries[li.real_index];
      std::set<RowPointer> orphans;
      for (size_t k = 0; k < child_entries.size(); ++k) {
        const RowPointer row = RowOfEntry(child_entries[k]);
        const ByteSpan key = KeyOfEntry(child_entries[k]);
        if (moved[t].count(row.Stored()) || KeyIsAllNull(ck, key) ||
            std::binary_search(parents.begin(), parents.end(), key, less))
          continue;
        orphans.insert(row);
      }
      if (orphans.empty()) continue;
      for (const KeptRow& r : all[t].rows) {
        if (!orphans.count(r.location)) continue;
        Finding f = Loss(FindingKind::kRowStructure, tables_[t].first.name, r.location.page, r.location.row,
                         "row " + std::to_string(r.location.row) + " on page " + std::to_string(r.location.page) +
                             " of table '" + tables_[t].first.name + "' refers to no row of table '" +
                             tables_[pt].first.name + "' (relationship '" + li.name + "'); it stays in its table");
        f.severity = Severity::kWarning;
        out_.unrelated.push_back(std::move(f));
      }
    }
  }
  for (auto& [t, misfits] : out) {
    std::vector<KeptRow> stay;
    for (KeptRow& r : all[t].rows)
      if (!moved[t].count(r.location.Stored())) stay.push_back(r);
    all[t].rows = std::move(stay);
    all[t].removed.insert(moved[t].begin(), moved[t].end());
  }
  return out;
}

void Salvager::CreateRecoveryTable(const CatalogEntry& e, const TableDef& def, const std::vector<Misfit>& misfits) {
  std::optional<Bytes> model = CatalogRowBytes(e);
  if (!model)
    throw Error(ErrorCode::kNeedsRepair, "The database '" + path_ + "' cannot be repaired: rows of table '" + e.name +
                                             "' must move to a recovery table, and its catalog row cannot be read");
  // The definition without indexes: header block, columns and their names,
  // long-value column maps, terminator.
  Bytes buffer(def.buffer.begin(), def.buffer.begin() + f_->tdef_header_end);
  buffer.insert(buffer.end(), def.buffer.begin() + def.columns_offset, def.buffer.begin() + def.real_idx_offset);
  buffer.insert(buffer.end(), def.buffer.begin() + def.lv_maps_offset, def.buffer.begin() + def.end_offset);
  // A complex column (ACE) holds keys into a hidden table that
  // MSysComplexColumns ties to the original table alone: in the recovery
  // table it becomes the Long it stores, so that the key stays visible and
  // no reader looks for a hidden table of the recovery table's own.
  for (const ColumnDef& c : def.columns)
    if (c.type == kTypeComplex) buffer[f_->tdef_header_end + (c.descriptor_offset - def.columns_offset)] = kTypeLong;
  StoreU32(buffer.data() + 8, static_cast<uint32_t>(buffer.size()));
  StoreU32(buffer.data() + f_->tdef_num_rows, static_cast<uint32_t>(misfits.size()));
  StoreU32(buffer.data() + f_->tdef_num_idx, 0);
  StoreU32(buffer.data() + f_->tdef_num_real_idx, 0);
  std::vector<uint32_t> tdef_pages;
  for (uint32_t k = TableDefinitionPages(*f_, buffer.size()); k > 0; --k)
    tdef_pages.push_back(AppendPage(Bytes(f_->page_size, 0)));
  const uint32_t id = tdef_pages.front();
  // The rows, as they are (long values stay where they are: the writer
  // copies them).
  PageSet pages;
  DataPageBuilder page(*f_, id);
  RecoveryTable report;
  report.table = e.name;
  report.name = UniqueTableName(e.name + "_Recovered");
  for (const Misfit& m : misfits) {
    Bytes row = ImageRow(m.row.data);
    if (!page.Fits(row.size())) pages.Add(AppendPage(page.Finish()));
    page.Add(row);
    report.reasons.push_back("row " + std::to_string(m.row.location.row) + " on page " +
                             std::to_string(m.row.location.page) + " " + m.why);
  }
  if (!page.empty()) pages.Add(AppendPage(page.Finish()));
  Bytes map = InlineMapRow(*f_, pages);
  if (!FitsInline(*f_, pages, DataPageBuilder::MaxRow(*f_) / 4))
    throw Error(ErrorCode::kNeedsRepair, "too many rows to recover from table '" + e.name + "'");
  DataPageBuilder host(*f_, 0);
  uint8_t slot = host.Add(map);
  StoreU32(buffer.data() + f_->tdef_usage_map, RowPointer{AppendPage(host.Finish()), slot}.Stored());
  std::vector<Bytes> tdef = SplitTableDefinition(*f_, buffer, tdef_pages);
  for (size_t k = 0; k < tdef.size(); ++k) std::memcpy(PageBytes(tdef_pages[k]), tdef[k].data(), f_->page_size);

  std::optional<Bytes> row = CatalogRow(*model, id, report.name);
  if (!row)
    throw Error(ErrorCode::kNeedsRepair, "The database '" + path_ +
                                             "' cannot be repaired: no catalog row can be made "
                                             "for the recovery table of '" +
                                             e.name + "'");
  new_catalog_rows_.push_back(std::move(*row));
  out_.rows += misfits.size();
  ++out_.tables;
  out_.recovery_tables.push_back(std::move(report));
}

}  // namespace jet::salvage_internal
