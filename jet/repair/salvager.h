// The salvager's working state, shared by the files that make up salvage
// (jet/repair/salvage.h is the contract):
//
//   salvage.cc          the run in order, and row and long-value salvage
//   salvage_pages.cc    which data pages a table owns, its rewritten usage map
//   salvage_tables.cc   table definitions and the catalog rows that name them
//   salvage_indexes.cc  index rebuilding from the kept rows
//   salvage_misfits.cc  rows that cannot stay in their table, recovery tables
//   salvage_image.cc    the image: the file's pages, changed ones, new ones
//
// Salvage edits an image of the file (salvage_image.h): pages are changed
// in place and new pages are appended to it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/error.h"
#include "jet/format/format.h"
#include "jet/format/table_def.h"
#include "jet/format/usage_map.h"
#include "jet/keys/table_keys.h"
#include "jet/read/database.h"
#include "jet/repair/salvage.h"
#include "jet/repair/salvage_image.h"
#include "jet/verify/finding.h"
#include "jet/write/page_builders.h"

namespace jet::salvage_internal {

constexpr uint16_t kDeletedFlags = 0xC000;

struct KeptRow {
  RowPointer location;  // the addressing slot (index entries point here)
  // The values of the columns some index of the table is built on, in
  // column-number order (Salvager::KeyedValues): all that the indexes and
  // the checks of keys need, a fraction of the row.
  std::vector<Value> values;
  RowPointer data;  // where its bytes are (differs for moved rows)
};

// A row that is sound but cannot stay in its table, and why.
struct Misfit {
  KeptRow row;
  std::string why;
};

// Re-encodes a row from its head (the column count and the fixed area),
// its variable fields (slot order) and its null mask. Jet 3 rows are
// written only when they stay shorter than 256 bytes (no jump table).
std::optional<Bytes> EncodeRow(const Format& f, ByteSpan head, const std::vector<Bytes>& var, ByteSpan mask);

// The value of a key of one Long column: a flag byte, then the value
// big-endian with its sign bit flipped (all inverted when descending).
std::optional<uint32_t> LongKeyValue(ByteSpan key, bool ascending);

// Runs job(k) for every k in [0, n) on up to as many threads as there are
// cores (at most 8), each taking the next k; the failure of each job is
// kept at its k, not raised.
template <typename Job>
std::vector<std::exception_ptr> ForEachOnCores(size_t n, const Job& job) {
  std::vector<std::exception_ptr> failed(n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < n;) {
      try {
        job(k);
      } catch (...) {
        failed[k] = std::current_exception();
      }
    }
  };
  const size_t threads = std::min<size_t>({n, std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 8)});
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return failed;
}

class Salvager {
 public:
  // Opens `file` leniently; raises kCorrupt when not even the header and
  // the catalog can be read.
  Salvager(std::shared_ptr<RandomAccessFile> file, const std::string& path, const SalvageOptions& options);

  SalvageResult Run();

 private:
  uint8_t* PageBytes(uint32_t n) { return image_->Page(n); }
  uint32_t PageCount() const { return image_->page_count(); }
  uint32_t AppendPage(const Bytes& page) { return image_->Append(page); }
  // Where byte `offset` of a table definition's logical buffer is in the
  // image: the whole first page, then bytes 8.. of each continuation page.
  uint8_t* TdefByte(const TableDef& def, size_t offset) {
    const size_t ps = f_->page_size;
    if (offset < ps) return PageBytes(def.pages[0]) + offset;
    size_t k = (offset - ps) / (ps - 8) + 1;
    if (k >= def.pages.size()) throw Error(ErrorCode::kInternal, "table definition offset past its pages");
    return PageBytes(def.pages[k]) + 8 + (offset - ps) % (ps - 8);
  }
  void DeleteSlot(RowPointer where) {
    uint8_t* slot = PageBytes(where.page) + f_->data_header_length + 2 * size_t{where.row};
    StoreU16(slot, static_cast<uint16_t>(LoadU16(slot) | kDeletedFlags));
    deleted_.insert(where.Stored());
  }
  Finding Loss(FindingKind kind, const std::string& table, uint32_t page, int row, std::string message) {
    Finding f;
    f.severity = Severity::kError;
    f.kind = kind;
    f.table = table;
    f.page = page;
    f.row = row;
    f.message = std::move(message);
    f.repairable = true;
    return f;
  }
  void Lost(FindingKind kind, const std::string& table, uint32_t page, int row, std::string message) {
    out_.lost.push_back(Loss(kind, table, page, row, std::move(message)));
  }
  void Fixed(FindingKind kind, const std::string& table, uint32_t page, std::string message) {
    Finding f = Loss(kind, table, page, kNoRow, std::move(message));
    f.severity = Severity::kWarning;
    out_.fixed.push_back(std::move(f));
  }
  std::string PageList(const std::vector<uint32_t>& pages) const {
    std::string s;
    for (size_t i = 0; i < pages.size() && i < 20; ++i) s += (i ? ", " : "") + std::to_string(pages[i]);
    if (pages.size() > 20) s += ", ... (" + std::to_string(pages.size()) + " in all)";
    return s.empty() ? "none" : s;
  }
  // Data pages whose header names `owner` and that the free-page map calls
  // in use.
  std::vector<uint32_t> PagesOwnedBy(uint32_t owner);
  // The data pages of a table whose usage map (read) does not list them
  // but that hold rows the table still has: pages in a part of the map
  // that cannot be read, and pages a lost map bit hid (HiddenPages).
  // Pages left behind by a rewrite are reported as dropped.
  std::vector<uint32_t> UnlistedPagesToKeep(const CatalogEntry& e, const TableDef& def, const UsageMap& map);
  void ReadTables();
  void SalvageRows(const CatalogEntry& e, const TableDef& def, std::vector<KeptRow>* rows, PageSet* accepted);
  // Rows that collide under a unique index: taken out of their tables
  // (and their slots deleted), by table. Rows whose foreign key names no
  // row stay, and are listed in out_.unrelated.
  std::map<size_t, std::vector<Misfit>> SelectMisfits(std::vector<std::vector<KeptRow>>& rows);
  void CreateRecoveryTable(const CatalogEntry& e, const TableDef& def, const std::vector<Misfit>& rows);
  // A catalog row modelled on `model` (a catalog row of a table) for the
  // user table defined at `tdef_page`, named `name` (flags 0); its long
  // values (the model's properties) are left out.
  std::optional<Bytes> CatalogRow(ByteSpan model, uint32_t tdef_page, const std::string& name);
  // The bytes of a kept catalog row (a moved row followed), or nullopt.
  std::optional<Bytes> CatalogRowBytes(const CatalogEntry& e);
  // Where a catalog row's bytes are (a moved row followed), or nullopt.
  std::optional<RowPointer> CatalogRowData(const CatalogEntry& e);
  // A catalog row of another type whose id names a table definition that
  // no table row names is a table's row whose type was damaged (the
  // verifier reports it): its type is made 1 again in the image. False
  // when the row is not such a row, or its type cannot be written.
  bool RestoreTableType(const CatalogEntry& e);
  std::string UniqueTableName(const std::string& wanted);
  Bytes ImageRow(RowPointer data);
  void RewriteUsageMap(const TableDef& def, const PageSet& pages);
  // Every real index of every kept table, rebuilt from `rows` (by table)
  // and its root re-pointed; raises kNeedsRepair when one can be neither
  // rebuilt nor kept.
  void RebuildIndexes(const std::vector<std::vector<KeptRow>>& rows);
  // The leaf entries of `ri` for the kept rows, in index order, each once.
  std::vector<std::string> IndexEntries(const CatalogEntry& e, const TableDef& def, const RealIndexDef& ri,
                                        const std::vector<KeptRow>& rows);
  // The stored entries of `ri` that name the kept rows, in order, when its
  // tree walks cleanly in order and names each kept row it holds once;
  // otherwise false with why in *unsound.
  bool StoredEntriesOfRows(const TableDef& def, const RealIndexDef& ri, const std::vector<KeptRow>& rows,
                           std::vector<Bytes>* entries, std::string* unsound);
  void ClearLostReferences(const CatalogEntry& e, const TableDef& def);
  // ACE: deletes the rows of MSysComplexColumns that tie a complex column
  // to a table or hidden table that is lost.
  void DropLostComplexColumns(std::vector<std::vector<KeptRow>>& rows);
  void RecoverOrphanDefinitions();
  // The ids the catalog's index on "Id" holds, or nullopt when it cannot be
  // read whole.
  std::optional<std::set<uint32_t>> CatalogIndexIds();
  // Names the objects whose catalog rows are lost and that did not come
  // back: the catalog's index on Id still holds an entry for each.
  void NameLostCatalogRows();

  // The columns of a table that its indexes use: their places in a decoded
  // row, and their numbers.
  struct Keyed {
    std::vector<size_t> positions;
    std::vector<uint16_t> col_nums;
  };
  const Keyed& KeyedOf(const TableDef& def);
  // Of a decoded row, the values of the keyed columns (a KeptRow's values).
  std::vector<Value> KeyedValues(const TableDef& def, std::vector<Value> all);
  // The key of `ri` over a KeptRow's values.
  IndexKeyDef KeyFor(const TableDef& def, const RealIndexDef& ri);
  // Whether `ri` holds an entry for a row with the KeptRow values `values`.
  bool HoldsRow(const TableDef& def, const RealIndexDef& ri, const std::vector<Value>& values);

  std::string path_;
  bool catalog_damaged_;
  std::mutex keyed_mu_;
  std::map<uint32_t, Keyed> keyed_;  // by definition page
  std::unique_ptr<Database> db_;
  const Format* f_ = nullptr;
  SalvageResult out_;
  std::unique_ptr<SalvageImage> image_;
  UsageMap global_;
  bool have_global_ = false;
  std::unordered_set<uint32_t> deleted_;                          // stored row pointers deleted in the image
  std::vector<std::pair<CatalogEntry, const TableDef*>> tables_;  // kept
  std::set<uint32_t> kept_ids_, lost_ids_;
  // Data pages in use by the owner named in their header (PagesOwnedBy).
  bool owners_scanned_ = false;
  std::map<uint32_t, std::vector<uint32_t>> owned_by_;
  std::set<uint32_t> tdef_pages_;  // every page of every kept definition
  // New catalog rows (recovered tables), on a page appended to the image.
  uint32_t new_catalog_page_ = 0;
  std::vector<Bytes> new_catalog_rows_;
  std::vector<std::string> new_table_names_;
};

}  // namespace jet::salvage_internal
