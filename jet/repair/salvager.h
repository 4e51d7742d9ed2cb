// The salvager's working state, shared by the files that make up salvage
// (jet/repair/salvage.h is the contract):
//
//   salvage.cc          the run in order, and row and long-value salvage
//   salvage_pages.cc    which data pages a table owns, its rewritten usage map
//   salvage_tables.cc   table definitions and the catalog rows that name them
//   salvage_indexes.cc  index rebuilding from the kept rows
//   salvage_misfits.cc  rows that cannot stay in their table, recovery tables
//
// Salvage edits an image of the file in memory: pages are patched in place
// and new pages are appended to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/error.h"
#include "jet/format/format.h"
#include "jet/format/table_def.h"
#include "jet/format/usage_map.h"
#include "jet/read/database.h"
#include "jet/repair/salvage.h"
#include "jet/verify/finding.h"
#include "jet/write/page_builders.h"

namespace jet::salvage_internal {

constexpr uint16_t kDeletedFlags = 0xC000;

struct KeptRow {
  RowPointer location;  // the addressing slot (index entries point here)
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

class Salvager {
 public:
  // Opens `bytes` leniently; raises kCorrupt when not even the header and
  // the catalog can be read.
  Salvager(const Bytes& bytes, const std::string& path, const SalvageOptions& options);

  SalvageResult Run();

 private:
  uint8_t* PageBytes(uint32_t n) { return out_.image.data() + uint64_t{n} * f_->page_size; }
  uint32_t PageCount() const { return static_cast<uint32_t>(out_.image.size() / f_->page_size); }
  uint32_t AppendPage(const Bytes& page) {
    uint32_t n = PageCount();
    out_.image.insert(out_.image.end(), page.begin(), page.end());
    out_.image.resize(uint64_t{n + 1} * f_->page_size);
    return n;
  }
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
  void RebuildIndexes(const CatalogEntry& e, const TableDef& def, const std::vector<KeptRow>& rows);
  // The stored entries of `ri` that name the kept rows, in order, when its
  // tree walks cleanly in order and names each kept row it holds once;
  // otherwise false with why in *unsound.
  bool StoredEntriesOfRows(const TableDef& def, const RealIndexDef& ri, const std::vector<KeptRow>& rows,
                           std::vector<Bytes>* entries, std::string* unsound);
  void ClearLostReferences(const CatalogEntry& e, const TableDef& def);
  void RecoverOrphanDefinitions();
  // The ids the catalog's index on "Id" holds, or nullopt when it cannot be
  // read whole.
  std::optional<std::set<uint32_t>> CatalogIndexIds();
  // Names the objects whose catalog rows are lost and that did not come
  // back: the catalog's index on Id still holds an entry for each.
  void NameLostCatalogRows();

  std::string path_;
  bool catalog_damaged_;
  std::unique_ptr<Database> db_;
  const Format* f_ = nullptr;
  SalvageResult out_;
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
