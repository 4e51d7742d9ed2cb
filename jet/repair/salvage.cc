#include "jet/repair/salvage.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/data_page.h"
#include "jet/format/page_source.h"
#include "jet/format/row.h"
#include "jet/keys/table_keys.h"
#include "jet/read/database.h"
#include "jet/repair/salvager.h"
#include "jet/write/page_builders.h"

namespace jet {
namespace salvage_internal {

Salvager::Salvager(std::shared_ptr<RandomAccessFile> file, const std::string& path, const SalvageOptions& options)
    : path_(path), catalog_damaged_(options.catalog_damaged) {
  OpenOptions open;
  open.password = options.password;
  open.cache_pages = 256;
  std::unique_ptr<RandomAccessFile> read = file->Duplicate();
  if (!read) throw Error(ErrorCode::kInternal, "salvage needs a file it can read beside the database");
  try {
    db_ = Database::OpenFile(std::move(read), path, open);
  } catch (const Error& e) {
    if (e.code() == ErrorCode::kCorrupt)
      throw Error(ErrorCode::kCorrupt, "Nothing in the database '" + path + "' can be salvaged: " + e.what());
    throw;
  }
  f_ = &db_->format();
  image_ = std::make_unique<SalvageImage>(std::move(file), f_->page_size, db_->pages().page_count());
}

SalvageResult Salvager::Run() {
  try {
    global_ = db_->GlobalUsageMap();
    have_global_ = true;
  } catch (const Error&) {
    have_global_ = false;  // every page counts as in use
  }
  ReadTables();
  std::vector<std::vector<KeptRow>> rows;
  std::vector<PageSet> pages;
  auto salvage_rows = [&] {
    for (size_t t = rows.size(); t < tables_.size(); ++t) {
      rows.emplace_back();
      pages.emplace_back();
      SalvageRows(tables_[t].first, *tables_[t].second, &rows[t], &pages[t]);
    }
  };
  // The catalog's own rows are salvaged first: whether it lost any decides
  // whether definitions that no catalog row names are lost tables or a
  // dropped table's leftovers.
  salvage_rows();
  RecoverOrphanDefinitions();
  NameLostCatalogRows();
  salvage_rows();
  for (auto& [t, misfits] : SelectMisfits(rows)) {
    for (const Misfit& m : misfits) DeleteSlot(m.row.location);
    CreateRecoveryTable(tables_[t].first, *tables_[t].second, misfits);
  }
  // The new catalog rows (recovered tables, recovery tables) on a page of
  // their own, which joins the catalog's pages.
  if (!new_catalog_rows_.empty()) {
    DataPageBuilder page(*f_, kCatalogPage);
    for (const Bytes& r : new_catalog_rows_) {
      if (!page.Fits(r.size())) throw Error(ErrorCode::kNeedsRepair, "too many tables to recover at once");
      page.Add(r);
    }
    new_catalog_page_ = AppendPage(page.Finish());
    const TableDef& cat = db_->GetTableDef(kCatalogPage);
    for (size_t t = 0; t < tables_.size(); ++t) {
      if (tables_[t].second->page != kCatalogPage) continue;
      pages[t].Add(new_catalog_page_);
      for (size_t i = 0; i < new_catalog_rows_.size(); ++i) {
        RowPointer at{new_catalog_page_, static_cast<uint8_t>(i)};
        rows[t].push_back({at, KeyedValues(cat, db_->DecodeRow(cat, new_catalog_rows_[i], false)), at});
      }
    }
  }
  DropLostComplexColumns(rows);
  for (size_t t = 0; t < tables_.size(); ++t) {
    const auto& [e, def] = tables_[t];
    RewriteUsageMap(*def, pages[t]);
    ClearLostReferences(e, *def);
    out_.rows += rows[t].size();
  }
  RebuildIndexes(rows);
  out_.tables += static_cast<uint32_t>(tables_.size());
  out_.image = image_->File();
  return std::move(out_);
}

void Salvager::SalvageRows(const CatalogEntry& e, const TableDef& def, std::vector<KeptRow>* rows,
                           PageSet* accepted_out) {
  PageSource& ps = db_->pages();
  const size_t lost_before = out_.lost.size();
  std::vector<uint32_t> candidates;
  bool map_complete = false;  // the map told about every page of the file
  const size_t rows_before = rows->size();
  try {
    UsageMap map = ReadUsageMap(ps, def.usage_map);
    candidates = map.pages;
    if (map.bits_past_end > 0)
      Lost(FindingKind::kPageOutOfRange, e.name, kNoPage, kNoRow,
           std::to_string(map.bits_past_end) + " data page(s) of table '" + e.name +
               "' lie past the end of the file; the rows on them are lost");
    for (const std::string& p : map.problems)
      Fixed(FindingKind::kUsageMapFormat, e.name, def.usage_map.page, "usage map of table '" + e.name + "': " + p);
    std::vector<uint32_t> unlisted = UnlistedPagesToKeep(e, def, map);
    candidates.insert(candidates.end(), unlisted.begin(), unlisted.end());
    map_complete = map.unread.empty() && map.bits_past_end == 0;
  } catch (const Error& err) {
    candidates = PagesOwnedBy(def.page);
    Fixed(FindingKind::kUsageMapFormat, e.name, def.usage_map.page,
          "the usage map of table '" + e.name + "' cannot be read (" + err.what() +
              "); its data pages were found by their headers");
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  auto is_table_page = [&](uint32_t p, const DataPage& dp) {
    (void)p;
    return dp.type == kPageData && dp.owner == def.page && dp.error.empty();
  };
  // Columns some index is built on: the only values kept beyond the check.
  std::set<uint16_t> keyed;
  for (const RealIndexDef& ri : def.real_indexes)
    for (const IndexColumn& ic : ri.columns) keyed.insert(ic.col_num);
  std::vector<const ColumnDef*> cols = def.ColumnsByNumber();
  PageSet accepted;
  std::vector<RowPointer> copies;  // moved-to copies met on the pages
  std::set<uint32_t> targets;      // where the table's moved-row pointers lead
  auto lose = [&](RowPointer at, const std::string& why) {
    DeleteSlot(at);
    Lost(FindingKind::kRowStructure, e.name, at.page, at.row,
         "row " + std::to_string(at.row) + " on page " + std::to_string(at.page) + " of table '" + e.name +
             "' is lost: " + why);
  };
  // Keeps the row addressed at `at` whose bytes are at `data` (slot `ds`),
  // or loses it when it does not fit the definition.
  auto take = [&](RowPointer at, RowPointer data, const Slot& ds) {
    Bytes bytes = ReadRowBytes(ps, data);
    RowLayout layout;
    std::string err;
    if (!ParseRowLayout(*f_, def, bytes, &layout, &err)) {
      lose(at, "it does not fit the table's definition (" + err + ")");
      return false;
    }
    KeptRow kept;
    kept.location = at;
    kept.data = data;
    try {
      kept.values = db_->DecodeRow(def, bytes, true);
    } catch (const Error& x) {
      lose(at, std::string("it cannot be decoded (") + x.what() + ")");
      return false;
    }
    for (size_t k = 0; k < cols.size() && k < kept.values.size(); ++k) {
      Value& v = kept.values[k];
      if (v.error.empty() && cols[k]->is_long_value() && !keyed.count(cols[k]->col_num)) {
        // Read whole to prove it readable; kept only when an index needs it.
        Bytes().swap(v.bytes);
        std::string().swap(v.text);
      }
      if (v.error.empty()) continue;
      // The value cannot be read whole: it becomes NULL (null-mask bit
      // cleared in the row's stored bytes).
      size_t bit = cols[k]->col_num;
      if (bit / 8 >= layout.null_mask_length) continue;
      uint8_t* row = PageBytes(data.page) + ds.start;
      row[layout.null_mask_offset + bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
      Lost(FindingKind::kLongValue, e.name, at.page, at.row,
           "the value of column '" + cols[k]->name + "' in row " + std::to_string(at.row) + " on page " +
               std::to_string(at.page) + " of table '" + e.name + "' is lost (" + v.error + "); it is now empty");
      v = Value::Null(v.type);
    }
    kept.values = KeyedValues(def, std::move(kept.values));
    rows->push_back(std::move(kept));
    return true;
  };
  for (uint32_t p : candidates) {
    if (p < 3 || tdef_pages_.count(p)) {
      Fixed(
          FindingKind::kUsageMap, e.name, p,
          "the usage map of table '" + e.name + "' listed page " + std::to_string(p) + ", which is no data page of it");
      continue;
    }
    PageRef page = ps.Page(p);
    DataPage dp = ParseDataPage(*f_, *page);
    if (!is_table_page(p, dp)) {
      if (dp.type == kPageData && dp.error.empty() && (kept_ids_.count(dp.owner) || dp.owner == kLvalOwner)) {
        Fixed(FindingKind::kUsageMap, e.name, p,
              "the usage map of table '" + e.name + "' listed page " + std::to_string(p) +
                  ", which belongs to another structure");
      } else if (dp.owner == kLvalOwner) {
        // Another type with a long-value page's header (type 9 pages that
        // Access leaves among its free pages): nothing of this table.
        Fixed(FindingKind::kUsageMap, e.name, p,
              "the usage map of table '" + e.name + "' listed page " + std::to_string(p) +
                  ", an old long-value page (type " + std::to_string(dp.type) + ") that holds none of its rows");
      } else {
        Lost(FindingKind::kPageType, e.name, p, kNoRow,
             "data page " + std::to_string(p) + " of table '" + e.name + "' cannot be read (" +
                 (dp.error.empty() ? "it is no data page of the table" : dp.error) + "); the rows on it are lost");
      }
      continue;
    }
    accepted.Add(p);
    // Which slots can be read is ParseDataPage's judgement (Slot::bounds),
    // the verifier's too.
    for (size_t i = 0; i < dp.slots.size(); ++i) {
      const Slot& s = dp.slots[i];
      RowPointer at{p, static_cast<uint8_t>(i)};
      if (s.deleted()) continue;
      if (s.moved_copy()) {
        if (s.sound()) copies.push_back(at);
        continue;
      }
      if (deleted_.count(at.Stored())) continue;
      if (!s.sound()) {
        lose(at, SlotFault(s));
        continue;
      }
      RowPointer data = at;
      Slot ds = s;
      if (s.moved()) {
        auto b = SlotBytes(dp, *page, static_cast<unsigned>(i));
        if (!b || b->size() < 4) {
          lose(at, "its moved-row pointer is cut short");
          continue;
        }
        data = RowPointer::FromStored(LoadU32(b->data()));
        targets.insert(data.Stored());
        bool ok = false;
        if (data.page != p && ps.HasPage(data.page) &&
            std::binary_search(candidates.begin(), candidates.end(), data.page)) {
          PageRef tp = ps.Page(data.page);
          DataPage tdp = ParseDataPage(*f_, *tp);
          if (is_table_page(data.page, tdp) && data.row < tdp.slots.size() && tdp.slots[data.row].moved_copy() &&
              tdp.slots[data.row].sound()) {
            ds = tdp.slots[data.row];
            ok = true;
          }
        } else if (data.page == p && data.row < dp.slots.size() && dp.slots[data.row].moved_copy() &&
                   dp.slots[data.row].sound()) {
          ds = dp.slots[data.row];
          ok = true;
        }
        if (!ok) {
          std::string where = "row " + std::to_string(data.row) + " of page " + std::to_string(data.page);
          // A page that names the table in its header but is none of the
          // table's pages belongs to another state of the table than the
          // map (the one the indexes and the row count describe).
          const bool unlisted = data.page != p && ps.HasPage(data.page) &&
                                !std::binary_search(candidates.begin(), candidates.end(), data.page) &&
                                is_table_page(data.page, ParseDataPage(*f_, *ps.Page(data.page)));
          lose(at, "its moved-row pointer leads to " + where +
                       (unlisted ? ", a page whose header names the table but which is none of its pages"
                                 : ", which is no moved-to copy of a row of the table"));
          continue;
        }
      }
      take(at, data, ds);
    }
  }
  // A moved-to copy that no pointer reaches is the row itself when its
  // pointer was lost with a damaged page or slot of this table: it comes
  // back as a plain row. In a table that lost nothing such a copy is what
  // a row moved again or deleted left behind, and stays out.
  // The index entries of such a row name its lost pointer: where an index
  // must keep its stored entries (keys the encoder cannot make), the row
  // would have none, and it is lost with that reason.
  std::optional<std::string> unencodable;
  for (const RealIndexDef& ri : def.real_indexes)
    if (!unencodable) unencodable = UnsupportedIndexReason(f_->version, def, ri);
  if (out_.lost.size() > lost_before)
    for (RowPointer at : copies) {
      if (targets.count(at.Stored()) || deleted_.count(at.Stored())) continue;
      if (unencodable) {
        lose(at, "its moved-row pointer was lost; its data survive at its moved-to copy, but an index of the table "
                 "cannot be rebuilt to name it (" + *unencodable + ")");
        continue;
      }
      PageRef page = ps.Page(at.page);
      DataPage dp = ParseDataPage(*f_, *page);
      uint8_t* slot = PageBytes(at.page) + f_->data_header_length + 2 * size_t{at.row};
      StoreU16(slot, static_cast<uint16_t>(LoadU16(slot) & ~0x8000u));
      if (take(at, at, dp.slots[at.row]))
        Fixed(FindingKind::kMovedRow, e.name, at.page,
              "row " + std::to_string(at.row) + " on page " + std::to_string(at.page) + " of table '" + e.name +
                  "' had lost the pointer to it; it was brought back from its moved-to copy");
    }
  *accepted_out = std::move(accepted);
  // Rows on pages nobody can find any more are named by their number.
  const uint64_t kept = rows->size() - rows_before;
  if (!map_complete && kept < def.num_rows)
    Lost(FindingKind::kUsageMap, e.name, kNoPage, kNoRow,
         "of the " + std::to_string(def.num_rows) + " rows the definition of table '" + e.name + "' counts, " +
             std::to_string(kept) + " came back; the other " + std::to_string(def.num_rows - kept) +
             " are lost (any named above among them): their pages lie past the end of the file or where the "
             "table's usage map cannot be read");
}

Bytes Salvager::ImageRow(RowPointer data) {
  ByteSpan page(PageBytes(data.page), f_->page_size);
  DataPage dp = ParseDataPage(*f_, page);
  auto b = SlotBytes(dp, page, data.row);
  if (!b) throw Error(ErrorCode::kInternal, "a kept row cannot be read back from the salvaged image");
  return Bytes(b->begin(), b->end());
}

}  // namespace salvage_internal

SalvageResult Salvage(std::shared_ptr<RandomAccessFile> file, const std::string& path, const SalvageOptions& options) {
  salvage_internal::Salvager s(std::move(file), path, options);
  return s.Run();
}

SalvageResult Salvage(const Bytes& bytes, const std::string& path, const SalvageOptions& options) {
  return Salvage(std::make_shared<ByteViewFile>(bytes), path, options);
}

}  // namespace jet
