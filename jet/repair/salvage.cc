/*
 * Drives a whole salvage: a Salvager opens the damaged database for reading, and its Run carries
 * the steps out in a fixed order, leaving the result in out_. The vectors rows and pages run
 * parallel to tables_, so one index t names a table, its kept rows and its data pages throughout.
 * Rows are settled first, including those that move to recovery tables and those added to the
 * catalog, because the usage maps and indexes are then rebuilt from them.
 */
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

// A thread count given by the caller is capped, so 100 becomes 64, while 0 takes WorkerThreads();
// a row_batch of 0 likewise falls back to kRowBatch.
Salvager::Salvager(std::shared_ptr<RandomAccessFile> file, const std::string& path, const SalvageOptions& options)
    : path_(path),
      catalog_damaged_(options.catalog_damaged),
      threads_(options.threads ? std::min<size_t>(options.threads, 64) : WorkerThreads()),
      row_batch_(options.row_batch ? options.row_batch : kRowBatch),
      cancel_(options.cancel) {
  OpenOptions open;
  open.password = options.password;
  open.cache_pages = 256;
  // The database gets a handle of its own because the original one is moved into the image at the
  // end of this constructor.
  std::unique_ptr<RandomAccessFile> read = file->Duplicate();
  if (!read) throw Error(ErrorCode::kInternal, "salvage needs a file it can read beside the database");
  try {
    db_ = Database::OpenFile(std::move(read), path, open);
  } catch (const Error& e) {
    // Only kCorrupt is reworded to name the path; other codes, such as a wrong password, reach the
    // caller unchanged.
    if (e.code() == ErrorCode::kCorrupt)
      throw Error(ErrorCode::kCorrupt, "Nothing in the database '" + path + "' can be salvaged: " + e.what());
    throw;
  }
  f_ = &db_->format();
  entries_ = std::make_unique<EntryStore>(
      options.scratch, options.scratch_near,
      options.memory_budget ? options.memory_budget : SalvageOptions::kDefaultMemoryBudget, threads_);
  // Built last: its page size and page count come from the opened database.
  image_ = std::make_unique<SalvageImage>(std::move(file), f_->page_size, db_->pages().page_count(), options.scratch,
                                          options.scratch_near);
}

SalvageResult Salvager::Run() {
  try {
    global_ = db_->GlobalUsageMap();
    have_global_ = true;
  } catch (const Error&) {
    have_global_ = false;  // every page counts as in use
  }
  ReadTables();
  std::vector<KeptTable> rows;
  std::vector<PageSet> pages;
  auto salvage_rows = [&] {
    // Starts at rows.size(), so a second call handles only tables added since the first: with 5
    // done and 7 present, it salvages 5 and 6.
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
    // The slots are emptied before the same misfits are handed on, so a moved row does not also
    // stay in its old table.
    for (const Misfit& m : misfits) DeleteSlot(m.row.location);
    CreateRecoveryTable(tables_[t].first, *tables_[t].second, misfits);
  }
  // The new catalog rows (recovered tables, recovery tables) on a page of
  // their own, which joins the catalog's pages.
  if (!new_catalog_rows_.empty()) {
    DataPageBuilder page(*f_, kCatalogPage);
    for (const Bytes& r : new_catalog_rows_) {
      // All new catalog rows must share this one page; one that does not fit ends the salvage with
      // an error.
      if (!page.Fits(r.size())) throw Error(ErrorCode::kNeedsRepair, "too many tables to recover at once");
      page.Add(r);
    }
    new_catalog_page_ = AppendPage(page.Finish());
    const TableDef& cat = db_->GetTableDef(kCatalogPage);
    for (size_t t = 0; t < tables_.size(); ++t) {
      if (tables_[t].second->page != kCatalogPage) continue;
      pages[t].Add(new_catalog_page_);
      const std::unique_ptr<RowPlan> plan = PlanRows(cat);
      std::vector<Pending> added;
      for (size_t i = 0; i < new_catalog_rows_.size(); ++i) {
        // The i-th row added is taken to sit in slot i, so rows must be added in the order of
        // new_catalog_rows_.
        RowPointer at{new_catalog_page_, static_cast<uint8_t>(i)};
        auto bytes = std::make_shared<const Bytes>(new_catalog_rows_[i]);
        added.push_back({at, at, 0, static_cast<uint16_t>(bytes->size()), PageRef(bytes, ByteSpan(*bytes))});
      }
      std::vector<TakenRow> taken;
      // The new rows take the same path of reading, taking entries and keeping, so that the
      // catalog's kept rows include them before its indexes are rebuilt.
      ReadRows(*plan, added, &taken, &rows[t], nullptr);
      TakeEntries(*plan, taken, &rows[t]);
      for (size_t i = 0; i < added.size(); ++i) {
        if (!taken[i].lose.empty()) throw Error(ErrorCode::kInternal, "a new catalog row cannot be read back");
        Keep(added[i], &rows[t]);
      }
    }
  }
  DropLostComplexColumns(rows);
  for (size_t t = 0; t < tables_.size(); ++t) {
    const auto& [e, def] = tables_[t];
    // Needs the final page set, which for the catalog includes the page appended above.
    RewriteUsageMap(*def, pages[t]);
    ClearLostReferences(e, *def);
    out_.rows += rows[t].rows.size();
  }
  RebuildIndexes(rows);
  out_.tables += static_cast<uint32_t>(tables_.size());
  out_.image = image_->File();
  // Moves the member out, so Run is good for one call per Salvager.
  return std::move(out_);
}

// Returns a copy of the row's bytes, independent of the page it was parsed from; a slot without
// bytes is an internal error, since only kept rows are expected here.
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
