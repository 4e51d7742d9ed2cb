// Table definitions and the catalog rows that name them: which tables are
// kept, which are lost, and which come back under a new name.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "jet/format/data_page.h"
#include "jet/format/index_page.h"
#include "jet/format/page_source.h"
#include "jet/format/row.h"
#include "jet/format/text.h"
#include "jet/repair/salvager.h"

namespace jet::salvage_internal {

// Settles which table definitions survive salvage and patches the catalog and definitions to
// agree. ReadTables goes first and sorts the catalog rows into kept tables (tables_, kept_ids_,
// tdef_pages_) and lost ones (lost_ids_). Once damage to MSysObjects stands in out_.lost,
// RecoverOrphanDefinitions adopts definitions that no row names, building a new row for each
// through CatalogRow and EncodeRow; NameLostCatalogRows then reports what the catalog's index
// still names, and relies on the damage flag and recovered names left by that step.
// ClearLostReferences and DropLostComplexColumns judge a reference by kept_ids_, so a recovered
// table must be in that set before they run.
std::optional<Bytes> EncodeRow(const Format& f, ByteSpan head, const std::vector<Bytes>& var, ByteSpan mask) {
  Bytes row(head.begin(), head.end());
  // Where each variable value starts, counted from the start of the row, plus one closing offset.
  // A 10-byte head with values of 3 and 5 bytes gives 10, 13, 18; an empty value shares its offset
  // with the next.
  std::vector<size_t> offsets;
  for (const Bytes& v : var) {
    offsets.push_back(row.size());
    row.insert(row.end(), v.begin(), v.end());
  }
  offsets.push_back(row.size());  // end of the variable data
  const size_t n = var.size();
  if (f.jet4()) {
    // The table is stored backwards, closing offset first: 18, 13, 10 for the example above, then
    // the count 2. The loop runs from n down to 0, so a row without variable values still gets its
    // one closing offset.
    for (size_t i = n + 1; i-- > 0;) {
      uint8_t b[2];
      StoreU16(b, static_cast<uint16_t>(offsets[i]));
      row.insert(row.end(), b, b + 2);
    }
    uint8_t b[2];
    StoreU16(b, static_cast<uint16_t>(n));
    row.insert(row.end(), b, b + 2);
  } else {
    for (size_t i = n + 1; i-- > 0;) row.push_back(static_cast<uint8_t>(offsets[i]));
    row.push_back(static_cast<uint8_t>(n));
    // Offsets and count take one byte each here. The size tested already includes them, so a row
    // that passes has its data end below 255 and no cast above cut anything off; a longer row is
    // given up.
    if (row.size() + mask.size() > 256 || n > 255) return std::nullopt;
  }
  row.insert(row.end(), mask.begin(), mask.end());
  return row;
}

// The value of a key of one Long column: a flag byte, then the value
// big-endian with its sign bit flipped (all inverted when descending).
std::optional<uint32_t> LongKeyValue(ByteSpan key, bool ascending) {
  // Only the length is checked. The flag byte is ignored, so a caller to whom it matters must test
  // it, as NameLostCatalogRows does.
  if (key.size() != 5) return std::nullopt;
  uint32_t v = uint32_t{key[1]} << 24 | uint32_t{key[2]} << 16 | uint32_t{key[3]} << 8 | key[4];
  if (!ascending) v = ~v;
  // Undoes the sign flip: 5 is stored ascending as 80 00 00 05 and comes back as 5; descending it
  // is 7F FF FF FA, which the inversion first turns into 80 00 00 05.
  return v ^ 0x80000000u;
}

void Salvager::ReadTables() {
  std::vector<CatalogEntry> entries;
  std::set<uint32_t> table_ids;
  // Ids claimed by proper table rows are gathered before anything is restored, so that a row of
  // another type is turned into a table's row only when no table row names that definition,
  // wherever in the catalog the two lie.
  for (const CatalogEntry& e : db_->catalog())
    if (e.names_definition()) table_ids.insert(static_cast<uint32_t>(e.id));
  for (const CatalogEntry& e : db_->catalog()) {
    if (e.names_definition()) {
      entries.push_back(e);
    } else if (!table_ids.count(static_cast<uint32_t>(e.id)) && RestoreTableType(e)) {
      // RestoreTableType corrects the stored row, not the entry already parsed from it, so the
      // copy has to be given the type by hand.
      CatalogEntry table = e;
      table.type = 1;
      entries.push_back(table);
    }
  }
  // Brings rows naming the same definition next to each other for the duplicate test below. Being
  // stable, it leaves the row that comes first in the catalog as the one that is kept.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CatalogEntry& a, const CatalogEntry& b) { return a.tdef_page() < b.tdef_page(); });
  for (size_t i = 0; i < entries.size(); ++i) {
    const CatalogEntry& e = entries[i];
    // Comparing with the neighbour is enough even for three rows of one page: the third matches
    // the second, although that one was itself removed.
    if (i > 0 && entries[i - 1].tdef_page() == e.tdef_page()) {
      DeleteSlot(e.location);
      Fixed(FindingKind::kCatalog, e.name, e.location.page,
            "a second catalog row named the definition on page " + std::to_string(e.tdef_page()) + " of table '" +
                entries[i - 1].name + "'; it was removed");
      continue;
    }
    std::string why;
    const TableDef* def = nullptr;
    if (!db_->pages().HasPage(e.tdef_page())) {
      why = "its definition page " + std::to_string(e.tdef_page()) + " lies past the end of the file";
    } else {
      try {
        def = &db_->GetTableDef(e.tdef_page());
      } catch (const Error& err) {
        why = err.what();
      }
    }
    if (def != nullptr && def->tdef_len != def->end_offset) {
      // The definition decodes; only its stored length is wrong, and the
      // writer copies that many bytes.
      StoreU32(TdefByte(*def, kTdefLength), static_cast<uint32_t>(def->end_offset));
      Fixed(FindingKind::kTableDefinition, e.name, def->page,
            "the definition of table '" + e.name + "' stored a length of " + std::to_string(def->tdef_len) +
                " bytes for the " + std::to_string(def->end_offset) + " it holds; the length was corrected");
    }
    if (def == nullptr) {
      // Without the catalog's own definition no catalog row can be decoded or written, so this one
      // loss ends the salvage instead of being reported as a finding.
      if (e.tdef_page() == kCatalogPage)
        throw Error(ErrorCode::kCorrupt, "Nothing in the database '" + path_ +
                                             "' can be salvaged: the catalog's definition cannot be read (" + why +
                                             ")");
      DeleteSlot(e.location);
      // Keeps RecoverOrphanDefinitions from meeting this page again as an orphan and reporting it
      // a second time.
      lost_ids_.insert(e.tdef_page());
      Lost(FindingKind::kTableDefinition, e.name, e.tdef_page(), kNoRow,
           "table '" + e.name + "' is lost: " + why + "; its data pages: " + PageList(PagesOwnedBy(e.tdef_page())));
      continue;
    }
    kept_ids_.insert(e.tdef_page());
    // A definition may span several pages. SalvageRows refuses all of these as data pages, even
    // where a usage map lists them.
    for (uint32_t p : def->pages) tdef_pages_.insert(p);
    tables_.emplace_back(e, def);
  }
}

void Salvager::ClearLostReferences(const CatalogEntry& e, const TableDef& def) {
  for (const LogicalIndexDef& li : def.logical_indexes) {
    // A related table of 0 is no reference. Otherwise the test is only as good as kept_ids_: a
    // table added to it later would already have lost its references here.
    if (li.related_table == 0 || kept_ids_.count(li.related_table)) continue;
    // Both fields are cleared together, the table to 0 and the index to all ones, so that no index
    // number stays behind without its table. The parsed `li` keeps the old page number for the
    // message.
    StoreU32(TdefByte(def, li.record_offset + f_->logical_idx_related_table), 0);
    StoreU32(TdefByte(def, li.record_offset + f_->logical_idx_related_index), 0xFFFFFFFFu);
    Fixed(FindingKind::kTableDefinition, e.name, def.page,
          "index '" + li.name + "' of table '" + e.name + "' referred to the table on page " +
              std::to_string(li.related_table) + ", which is lost; the reference was cleared");
  }
}

// `rows` runs parallel to tables_: rows[t] holds the kept rows of tables_[t], so both must have
// the same length and order.
void Salvager::DropLostComplexColumns(std::vector<KeptTable>& rows) {
  // A row names the column's table (ConceptualTableID) and its hidden
  // table of values (FlatTableID) by their definition pages. Where one of
  // them is lost, the row names a page that no table has, and that a table
  // written later could come to have: it goes, like a relationship to a
  // lost table.
  auto lower = [](std::string n) {
    // The cast matters: tolower is undefined for negative values, which bytes above 0x7F are where
    // char is signed.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
  };
  std::set<std::pair<int64_t, std::string>> linked;  // (table, column) with a row
  for (size_t t = 0; t < tables_.size(); ++t) {
    const auto& [e, def] = tables_[t];
    if (e.name != "MSysComplexColumns") continue;
    std::vector<const ColumnDef*> cols = def->ColumnsByNumber();
    auto at = [&](const char* name) {
      for (size_t k = 0; k < cols.size(); ++k)
        if (cols[k]->name == name) return k;
      return cols.size();
    };
    const size_t column = at("ColumnName"), table = at("ConceptualTableID"), flat = at("FlatTableID");
    // With one of the columns missing no row can be judged. The return leaves the whole method, so
    // the check of complex columns at the end, which would find nothing linked, is skipped too.
    if (column == cols.size() || table == cols.size() || flat == cols.size()) return;
    std::vector<KeptRow> stay;
    for (KeptRow& r : rows[t].rows) {
      // A kept row holds only the values its indexes use: the row itself
      // is read again for the three columns.
      const std::vector<Value> values = db_->DecodeRow(*def, ReadRowBytes(db_->pages(), r.data), false);
      const Value& a = values[table];
      const Value& b = values[flat];
      // A null id names no table and does not count as lost; one lost id of the two is enough to
      // drop the row.
      const bool lost = (!a.null && !kept_ids_.count(static_cast<uint32_t>(a.integer))) ||
                        (!b.null && !kept_ids_.count(static_cast<uint32_t>(b.integer)));
      if (!lost) {
        linked.insert({a.integer, lower(values[column].text)});
        stay.push_back(std::move(r));
        continue;
      }
      DeleteSlot(r.location);
      // The index entries that SalvageRows gathered for this row still carry its location, so the
      // location is recorded beside the deleted slot.
      rows[t].removed.insert(r.location.Stored());
      Fixed(FindingKind::kRowStructure, e.name, r.location.page,
            "the complex column '" + values[column].text + "' of the table on page " + std::to_string(a.integer) +
                " had its values in the table on page " + std::to_string(b.integer) +
                ", and one of them is lost; its row in MSysComplexColumns was removed");
    }
    rows[t].rows = std::move(stay);
  }
  // A complex column whose own row is lost (it lay on a lost page of
  // MSysComplexColumns) keeps its keys, but no reader can follow them to
  // the hidden table: named as a loss. (Its hidden table is kept; which one
  // it was can only be guessed from names, which a renamed column leaves
  // stale.)
  for (const auto& [e, def] : tables_)
    for (const ColumnDef& c : def->columns)
      if (c.type == kTypeComplex && !linked.count({def->page, lower(c.name)}))
        Lost(FindingKind::kRowStructure, e.name, kNoPage, kNoRow,
             "the values of complex column '" + c.name + "' of table '" + e.name +
                 "' are lost: its row in MSysComplexColumns, which names its hidden table, is lost");
}

// Makes the type change only after all checks have passed, so a false return leaves the stored row
// as it was.
bool Salvager::RestoreTableType(const CatalogEntry& e) {
  const uint32_t id = static_cast<uint32_t>(e.id);
  PageSource& ps = db_->pages();
  // The id is compared unsigned, so a negative one becomes a large number and fails the upper
  // bound. HasPage must come before Page in the chain.
  if (id < 3 || id > 0x00FFFFFFu || !ps.HasPage(id) || (*ps.Page(id))[0] != kPageTableDef) return false;
  try {
    // Called only to see whether it throws: a page with the right type byte may still hold a
    // definition that does not decode.
    db_->GetTableDef(id);
  } catch (const Error&) {
    return false;
  }
  const TableDef& cat = db_->GetTableDef(kCatalogPage);
  const ColumnDef* type = cat.FindColumn(std::string("Type"));
  std::optional<RowPointer> at = CatalogRowData(e);
  if (!type || type->type != kTypeInt || !type->fixed() || !at) return false;
  PageRef page = ps.Page(at->page);
  DataPage dp = ParseDataPage(*f_, *page);
  const Slot& s = dp.slots[at->row];
  RowLayout layout;
  std::string err;
  // A row can hold fewer columns than the definition has. The two bytes of the type must lie
  // inside this row's fixed part, or the store below would overwrite what follows it.
  if (!ParseRowLayout(*f_, cat, ByteSpan(*page).subspan(s.start, s.length()), &layout, &err) ||
      type->col_num >= layout.col_count || layout.fixed_start + type->fixed_offset + 2 > layout.fixed_end)
    return false;
  uint8_t* row = PageBytes(at->page) + s.start;
  StoreU16(row + layout.fixed_start + type->fixed_offset, 1);
  // A clear bit in the null mask means NULL, so without setting it a row whose type was NULL would
  // still read as having none.
  row[layout.null_mask_offset + type->col_num / 8] |= static_cast<uint8_t>(1u << (type->col_num % 8));
  Fixed(FindingKind::kCatalog, "MSysObjects", e.location.page,
        "the catalog row of '" + e.name + "' had type " + std::to_string(e.type) +
            ", but its id names the definition of a table on page " + std::to_string(id) +
            " that no table row names; it is a table's row again");
  return true;
}

// Finds where the bytes of a catalog row really are, following at most one moved-row pointer. If
// row 3 of page 20 points to row 1 of page 55, the first hop reads the pointer and the second
// returns page 55, row 1. A target that is itself moved gives nothing, which also ends a loop of
// pointers. A pointer returned has a valid slot, so callers index the slots without testing again.
std::optional<RowPointer> Salvager::CatalogRowData(const CatalogEntry& e) {
  PageSource& ps = db_->pages();
  RowPointer at = e.location;
  for (int hop = 0; hop < 2; ++hop) {
    if (!ps.HasPage(at.page)) return std::nullopt;
    PageRef page = ps.Page(at.page);
    DataPage dp = ParseDataPage(*f_, *page);
    if (at.row >= dp.slots.size() || !dp.slots[at.row].valid || dp.slots[at.row].deleted()) return std::nullopt;
    auto b = SlotBytes(dp, *page, at.row);
    if (!b) return std::nullopt;
    if (!dp.slots[at.row].moved()) return at;
    if (b->size() < 4) return std::nullopt;
    at = RowPointer::FromStored(LoadU32(b->data()));
  }
  return std::nullopt;
}

std::optional<Bytes> Salvager::CatalogRowBytes(const CatalogEntry& e) {
  std::optional<RowPointer> at = CatalogRowData(e);
  if (!at) return std::nullopt;
  PageRef page = db_->pages().Page(at->page);
  DataPage dp = ParseDataPage(*f_, *page);
  auto b = SlotBytes(dp, *page, at->row);
  if (!b) return std::nullopt;
  // Copied out because the span looks into `page`, which is released on return.
  return Bytes(b->begin(), b->end());
}

// Builds a catalog row for the definition on `tdef_page` out of an existing row, `model`. Id,
// Flags, the name and the long values are replaced or emptied; other columns keep what the model
// had. Returns nothing when the model lacks room for Id or a place for the name, or when EncodeRow
// cannot fit the result.
std::optional<Bytes> Salvager::CatalogRow(ByteSpan model, uint32_t tdef_page, const std::string& name) {
  const TableDef& cat = db_->GetTableDef(kCatalogPage);
  const ColumnDef* id = cat.FindColumn(std::string("Id"));
  const ColumnDef* name_col = cat.FindColumn(std::string("Name"));
  if (!id || !name_col || id->type != kTypeLong || !id->fixed() || name_col->fixed()) return std::nullopt;
  RowLayout layout;
  std::string err;
  if (!ParseRowLayout(*f_, cat, model, &layout, &err) || name_col->var_index >= layout.var_count ||
      id->col_num >= layout.col_count)
    return std::nullopt;
  Bytes head(model.begin(), model.begin() + layout.fixed_end);
  if (layout.fixed_start + id->fixed_offset + 4 > head.size()) return std::nullopt;
  StoreU32(head.data() + layout.fixed_start + id->fixed_offset, tdef_page);
  // A user table's flags (the model may be a system table's row).
  const ColumnDef* flags = cat.FindColumn(std::string("Flags"));
  if (flags && flags->type == kTypeLong && flags->fixed() && flags->col_num < layout.col_count &&
      layout.fixed_start + flags->fixed_offset + 4 <= head.size())
    StoreU32(head.data() + layout.fixed_start + flags->fixed_offset, 0);
  std::vector<Bytes> var(layout.var_count);
  for (size_t i = 0; i < layout.var_count; ++i)
    var[i].assign(model.begin() + layout.var_offsets[i], model.begin() + layout.var_offsets[i + 1]);
  Bytes mask(model.begin() + layout.null_mask_offset,
             model.begin() + layout.null_mask_offset + layout.null_mask_length);
  for (const ColumnDef& c : cat.columns) {
    if (!c.is_long_value() || c.col_num / 8 >= mask.size()) continue;
    // A long value is a reference to data belonging to the model's own object, and copying it
    // would make two rows share that data. Both the mask bit and the stored bytes go: column 10 is
    // bit 2 of mask byte 1.
    mask[c.col_num / 8] &= static_cast<uint8_t>(~(1u << (c.col_num % 8)));
    if (!c.fixed() && c.var_index < var.size()) var[c.var_index].clear();
  }
  Bytes text;
  if (f_->jet4()) {
    // Two bytes per unit, low byte first: "R" becomes 52 00.
    for (char16_t u : Utf8ToUtf16(name)) {
      text.push_back(static_cast<uint8_t>(u & 0xFF));
      text.push_back(static_cast<uint8_t>(u >> 8));
    }
  } else {
    std::string cp = EncodeCodePage(name, db_->header().code_page);
    text.assign(cp.begin(), cp.end());
  }
  var[name_col->var_index] = std::move(text);
  mask[name_col->col_num / 8] |= static_cast<uint8_t>(1u << (name_col->col_num % 8));
  return EncodeRow(*f_, head, var, mask);
}

// Appends 2, 3 and so on until the name is free: "Recovered40" gives "Recovered402" if it is
// taken. Names handed out are remembered, because the new rows are not in db_->catalog().
std::string Salvager::UniqueTableName(const std::string& wanted) {
  std::set<std::string> taken;
  for (const CatalogEntry& e : db_->catalog()) taken.insert(e.name);
  for (const std::string& n : new_table_names_) taken.insert(n);
  std::string name = wanted;
  for (int k = 2; taken.count(name); ++k) name = wanted + std::to_string(k);
  new_table_names_.push_back(name);
  return name;
}

// The ids named by the catalog's index on Id, or nothing when they cannot be had in full. The
// difference matters to the caller: an id absent from a returned set is taken for a dropped table,
// so a partial set would pass lost tables off as dropped ones.
std::optional<std::set<uint32_t>> Salvager::CatalogIndexIds() {
  const TableDef& cat = db_->GetTableDef(kCatalogPage);
  const ColumnDef* id = cat.FindColumn(std::string("Id"));
  if (!id) return std::nullopt;
  for (const RealIndexDef& ri : cat.real_indexes) {
    if (ri.columns.size() != 1 || ri.columns[0].col_num != id->col_num) continue;
    std::set<uint32_t> ids;
    IndexWalker walk(db_->pages(), ri.root_page);
    ByteSpan key;
    RowPointer row;
    while (walk.NextKey(&key, &row)) {
      std::optional<uint32_t> v = LongKeyValue(key, ri.columns[0].ascending);
      if (!v) return std::nullopt;
      ids.insert(*v);
    }
    // NextKey returns false at the end of the index and on a failure alike; only the error text
    // tells them apart.
    if (!walk.error().empty()) return std::nullopt;
    return ids;
  }
  return std::nullopt;
}

void Salvager::RecoverOrphanDefinitions() {
  // Looks at losses already reported, so the rows of MSysObjects must have been salvaged before
  // this call. A flag that is already set stays set.
  for (const Finding& f : out_.lost) catalog_damaged_ |= f.table == "MSysObjects";
  if (!catalog_damaged_) return;
  // A lost catalog row leaves its entry in the catalog's index on "Id"; a
  // dropped table takes its entry with it. Only when that index cannot be
  // read are the two not told apart.
  std::optional<std::set<uint32_t>> indexed = CatalogIndexIds();
  std::vector<std::pair<uint32_t, const TableDef*>> found;
  for (uint32_t p = 3; p < db_->pages().page_count(); ++p) {
    if (tdef_pages_.count(p) || lost_ids_.count(p)) continue;
    if (have_global_ && global_.Contains(p)) continue;
    PageRef page = db_->pages().Page(p);
    if ((*page)[0] != kPageTableDef) continue;
    if (indexed && !indexed->count(p)) continue;  // a dropped table's leftover
    std::vector<uint32_t> data = PagesOwnedBy(p);
    // A definition that no data page names is passed over without a finding here;
    // NameLostCatalogRows can still report it from its index entry.
    if (data.empty()) continue;
    const TableDef* def = nullptr;
    try {
      def = &db_->GetTableDef(p);
      // The stored length must cover the header and stay within the bytes decoded, since that many
      // bytes are copied when the definition is written.
      if (def->tdef_len > def->buffer.size() || def->tdef_len < f_->tdef_header_end) def = nullptr;
    } catch (const Error&) {
      def = nullptr;
    }
    std::optional<Bytes> row;
    std::string name = UniqueTableName("Recovered" + std::to_string(p));
    // Modelled on a user table's catalog row, or when none is left on a
    // system table's (its flags cleared).
    if (def != nullptr)
      for (bool system : {false, true})
        for (const auto& [k, kd] : tables_) {
          // The first pass takes user tables only, the second system tables. A model that cannot
          // be read or encoded leaves `row` empty, and the next table is tried.
          if (row || (k.is_system() || k.name.rfind("MSys", 0) == 0) != system) continue;
          if (std::optional<Bytes> model = CatalogRowBytes(k)) row = CatalogRow(*model, p, name);
        }
    if (!row) {
      Lost(FindingKind::kCatalog, "", p, kNoRow,
           "the table defined on page " + std::to_string(p) +
               " is named by no catalog row and cannot be recovered; it is lost (its data pages: " + PageList(data) +
               ")");
      continue;
    }
    Lost(FindingKind::kCatalog, name, p, kNoRow,
         "the catalog row of the table defined on page " + std::to_string(p) +
             " was lost (its name, properties and permissions); the table is recovered as '" + name + "'");
    out_.recovered_tables.emplace_back(p, name);
    new_catalog_rows_.push_back(std::move(*row));
    found.emplace_back(p, def);
  }
  // Registered only after the scan, so that tables_ does not change while it is searched for
  // models, and a recovered table, which has no stored row to copy, is never tried as one.
  for (size_t i = 0; i < found.size(); ++i) {
    kept_ids_.insert(found[i].first);
    for (uint32_t q : found[i].second->pages) tdef_pages_.insert(q);
    CatalogEntry e;
    e.id = static_cast<int32_t>(found[i].first);
    // Each table found also added one name at the end of recovered_tables, so the last
    // found.size() names match in order: with 5 names and 2 found, entries 3 and 4.
    e.name = out_.recovered_tables[out_.recovered_tables.size() - found.size() + i].second;
    e.type = 1;
    tables_.emplace_back(e, found[i].second);
  }
}

// Walks the catalog's index on Id and reports entries whose row was not read. Unlike
// CatalogIndexIds it passes over pages it cannot use and goes on, since a part of the index still
// names some of the lost rows.
void Salvager::NameLostCatalogRows() {
  if (!catalog_damaged_) return;
  PageSource& ps = db_->pages();
  const TableDef& cat = db_->GetTableDef(kCatalogPage);
  const ColumnDef* id = cat.FindColumn(std::string("Id"));
  if (!id) return;
  std::set<uint32_t> rows;  // catalog rows that were read
  for (const CatalogEntry& e : db_->catalog()) rows.insert(e.location.Stored());
  std::set<uint32_t> recovered;
  for (const auto& [page, name] : out_.recovered_tables) recovered.insert(page);
  for (const RealIndexDef& ri : cat.real_indexes) {
    if (ri.columns.size() != 1 || ri.columns[0].col_num != id->col_num) continue;
    // The leaves under the root, each page once.
    std::vector<uint32_t> todo{ri.root_page};
    std::set<uint32_t> seen;
    std::set<uint32_t> named;
    while (!todo.empty() && seen.size() < ps.page_count()) {
      uint32_t p = todo.back();
      todo.pop_back();
      // A page is expanded once, so child pointers that form a loop cannot keep the walk going.
      if (!ps.HasPage(p) || p < 3 || !seen.insert(p).second) continue;
      IndexPage ip = ParseIndexPage(*f_, p, ByteSpan(*ps.Page(p)));
      if (ip.owner != kCatalogPage) continue;
      for (const IndexEntry& e : ip.entries) {
        if (!ip.leaf()) {
          todo.push_back(e.child);
          continue;
        }
        // Entries of rows that were read are no loss. The flag byte is tested here because
        // LongKeyValue ignores it, and the ascending decoding below relies on it.
        if (rows.count(e.row.Stored()) || e.key.empty() || e.key[0] != 0x7F) continue;
        std::optional<uint32_t> key_value = LongKeyValue(e.key, true);
        if (!key_value) continue;
        const uint32_t value = *key_value;
        if (recovered.count(value) || !named.insert(value).second) continue;
        std::string what;
        // Negative ids land here: -5 is 0xFFFFFFFB when unsigned, beyond any page number. The
        // message casts the value back and prints -5.
        if (value > 0x00FFFFFFu) {
          what =
              "its id is no page number, so it had no table definition (a query, form, report, macro, module, "
              "container or link)";
        } else if (!ps.HasPage(value)) {
          what = "if it was a table, its definition on page " + std::to_string(value) +
                 " lies past the end of the file: the table and its rows are lost with it";
        } else if ((*ps.Page(value))[0] == kPageTableDef) {
          what = "it was the table defined on page " + std::to_string(value) +
                 ", which is not brought back (no data page of it is in use)";
        } else {
          what = "page " + std::to_string(value) +
                 " holds no table definition: it was no table (or its definition is lost too)";
        }
        Lost(FindingKind::kRowStructure, "MSysObjects", e.row.page, e.row.row,
             "the catalog row of the object with id " + std::to_string(static_cast<int32_t>(value)) + " (row " +
                 std::to_string(e.row.row) + " of page " + std::to_string(e.row.page) +
                 ") is lost; its entry in the catalog's index remains; " + what);
      }
      // An inner page can have one more child in `tail` that none of its entries names; without it
      // the leaves below would be missed.
      if (!ip.leaf() && ip.tail) todo.push_back(ip.tail);
    }
    // One index on Id is enough. `named` is local to the index, so a second one would report the
    // same rows again.
    break;
  }
}

}  // namespace jet::salvage_internal
