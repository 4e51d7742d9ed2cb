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

bool Salvager::JoinKeys(const IndexKeyDef& ck, size_t child, const std::set<uint32_t>& child_moved, size_t parent,
                        const std::set<uint32_t>& parent_moved, std::set<RowPointer>* orphans) {
  // Both lists in key order, side by side: each child key is looked for
  // among the parent keys not yet passed. Entry order is key order unless
  // a key is a prefix of another; where a list's keys go back, the merge
  // cannot follow it and gives up.
  orphans->clear();
  std::unique_ptr<EntryStore::Cursor> pc = entries_->Read(parent), cc = entries_->Read(child);
  Bytes parent_key;
  bool have_parent = false;  // parent_key holds the parent key reached
  // Moves on to the next parent key; false when the keys go back.
  auto next_parent = [&] {
    ByteSpan e;
    while (pc->Next(&e)) {
      if (parent_moved.count(RowOfEntry(e).Stored())) continue;
      const ByteSpan key = KeyOfEntry(e);
      if (have_parent && CompareIndexBytes(key, parent_key) < 0) return false;
      parent_key.assign(key.begin(), key.end());
      have_parent = true;
      return true;
    }
    have_parent = false;
    return true;
  };
  if (!next_parent()) return false;
  Bytes child_key;
  bool have_child = false;
  ByteSpan e;
  while (cc->Next(&e)) {
    const RowPointer row = RowOfEntry(e);
    const ByteSpan key = KeyOfEntry(e);
    if (child_moved.count(row.Stored()) || KeyIsAllNull(ck, key)) continue;
    if (have_child && CompareIndexBytes(key, child_key) < 0) return false;
    child_key.assign(key.begin(), key.end());
    have_child = true;
    while (have_parent && CompareIndexBytes(parent_key, key) < 0)
      if (!next_parent()) return false;
    if (!have_parent || CompareIndexBytes(parent_key, key) != 0) orphans->insert(row);
  }
  return true;
}

void Salvager::SearchKeys(const IndexKeyDef& ck, size_t child, const std::set<uint32_t>& child_moved, size_t parent,
                          const std::set<uint32_t>& parent_moved, std::set<RowPointer>* orphans) {
  orphans->clear();
  EntryList keys;
  std::unique_ptr<EntryStore::Cursor> pc = entries_->Read(parent);
  ByteSpan e;
  while (pc->Next(&e))
    if (!parent_moved.count(RowOfEntry(e).Stored())) keys.Append(KeyOfEntry(e));
  std::vector<ByteSpan> parents;
  parents.reserve(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) parents.push_back(keys[k]);
  auto less = [](ByteSpan a, ByteSpan b) { return CompareIndexBytes(a, b) < 0; };
  std::sort(parents.begin(), parents.end(), less);
  std::unique_ptr<EntryStore::Cursor> cc = entries_->Read(child);
  while (cc->Next(&e)) {
    const RowPointer row = RowOfEntry(e);
    const ByteSpan key = KeyOfEntry(e);
    if (child_moved.count(row.Stored()) || KeyIsAllNull(ck, key) ||
        std::binary_search(parents.begin(), parents.end(), key, less))
      continue;
    orphans->insert(row);
  }
}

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
  // Each list of entries is read in index order (a merge of its runs).
  entries_->Compact();
  // Unique indexes: of each run of equal keys the first row stays. The
  // rows whose key repeats are found on the cores there are, and move in
  // the order of the tables and their indexes.
  std::vector<std::pair<size_t, size_t>> unique;
  for (size_t t = 0; t < tables_.size(); ++t) {
    const TableDef& def = *tables_[t].second;
    for (size_t i = 0; i < def.real_indexes.size(); ++i)
      if (def.real_indexes[i].unique() && !UnsupportedIndexReason(f_->version, def, def.real_indexes[i]))
        unique.emplace_back(t, i);
  }
  std::vector<std::vector<RowPointer>> repeats(unique.size());
  std::vector<std::exception_ptr> failed = ForEachOnThreads(unique.size(), threads_, [&](size_t k, size_t) {
    const auto [t, i] = unique[k];
    const IndexKeyDef keydef = KeyFor(*tables_[t].second, tables_[t].second->real_indexes[i]);
    std::unique_ptr<EntryStore::Cursor> c = entries_->Read(all[t].lists[i]);
    Bytes previous;
    bool first = true;
    ByteSpan e;
    while (c->Next(&e)) {
      const ByteSpan key = KeyOfEntry(e);
      if (!first && CompareIndexBytes(previous, key) == 0 && !KeyIsAllNull(keydef, key))
        repeats[k].push_back(RowOfEntry(e));
      previous.assign(key.begin(), key.end());
      first = false;
    }
  });
  for (const std::exception_ptr& x : failed)
    if (x) std::rethrow_exception(x);
  std::map<RowPointer, size_t> place;  // kept row -> its place, made when a key repeats
  size_t placed = tables_.size();      // the table `place` is of
  for (size_t k = 0; k < unique.size(); ++k) {
    const auto [t, i] = unique[k];
    const TableDef& def = *tables_[t].second;
    for (RowPointer row : repeats[k]) {
      if (placed != t) {
        place.clear();
        for (size_t n = 0; n < all[t].rows.size(); ++n) place.emplace(all[t].rows[n].location, n);
        placed = t;
      }
      auto it = place.find(row);
      if (it == place.end()) continue;
      move(t, all[t].rows[it->second],
           "repeats the key of another row in unique index '" + index_name(def, def.real_indexes[i].number) + "'");
    }
  }
  // Foreign keys: a row whose key names no row of the related table (its
  // parent was lost, or moved out above) stays where it is - Jet keeps such
  // rows too, and the application reading the table expects them there -
  // and is named in the report, in the order of its table's rows. A row
  // that an index does not hold has a key of nulls only, which names no
  // parent and needs none.
  struct Relation {
    size_t t, pt;  // the child's table and the parent's
    const LogicalIndexDef* li;
    size_t child, parent;  // the lists of their entries
    IndexKeyDef ck;
  };
  std::vector<Relation> relations;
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
      relations.push_back({t, pt, &li, all[t].lists[li.real_index], all[pt].lists[pli->real_index], std::move(ck)});
    }
  }
  std::vector<std::set<RowPointer>> orphans(relations.size());
  failed = ForEachOnThreads(relations.size(), threads_, [&](size_t k, size_t) {
    const Relation& r = relations[k];
    if (!JoinKeys(r.ck, r.child, moved[r.t], r.parent, moved[r.pt], &orphans[k]))
      SearchKeys(r.ck, r.child, moved[r.t], r.parent, moved[r.pt], &orphans[k]);
  });
  for (const std::exception_ptr& x : failed)
    if (x) std::rethrow_exception(x);
  for (size_t k = 0; k < relations.size(); ++k) {
    if (orphans[k].empty()) continue;
    const Relation& r = relations[k];
    for (const KeptRow& row : all[r.t].rows) {
      if (!orphans[k].count(row.location)) continue;
      Finding f = Loss(FindingKind::kRowStructure, tables_[r.t].first.name, row.location.page, row.location.row,
                       "row " + std::to_string(row.location.row) + " on page " + std::to_string(row.location.page) +
                           " of table '" + tables_[r.t].first.name + "' refers to no row of table '" +
                           tables_[r.pt].first.name + "' (relationship '" + r.li->name + "'); it stays in its table");
      f.severity = Severity::kWarning;
      out_.unrelated.push_back(std::move(f));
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
