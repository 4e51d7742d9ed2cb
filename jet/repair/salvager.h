// The salvager's working state, shared by the files that make up salvage
// (jet/repair/salvage.h is the contract):
//
//   salvage.cc          the run in order, and row and long-value salvage
//   salvage_pages.cc    which data pages a table owns, its rewritten usage map
//   salvage_tables.cc   table definitions and the catalog rows that name them
//   salvage_entries.cc  the kept rows' index entries, within a memory budget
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
#include "jet/base/cores.h"
#include "jet/base/error.h"
#include "jet/format/format.h"
#include "jet/format/page_source.h"
#include "jet/format/row.h"
#include "jet/format/table_def.h"
#include "jet/format/usage_map.h"
#include "jet/keys/table_keys.h"
#include "jet/read/database.h"
#include "jet/repair/salvage.h"
#include "jet/repair/salvage_entries.h"
#include "jet/repair/salvage_image.h"
#include "jet/verify/finding.h"
#include "jet/write/page_builders.h"

namespace jet::salvage_internal {

constexpr uint16_t kDeletedFlags = 0xC000;

struct KeptRow {
  RowPointer location;  // the addressing slot (index entries point here)
  RowPointer data;      // where its bytes are (differs for moved rows)
};

// The rows salvage keeps of one table and, for each of its real indexes,
// the leaf entries of those rows (key, then row pointer), encoded as the
// rows are read: all that the indexes and the checks of keys need, a
// fraction of the rows. The entries are in the salvager's entry store; an
// index whose keys the encoder cannot make holds the 4-byte stored
// pointers of the rows it holds an entry for instead, here.
struct KeptTable {
  std::vector<KeptRow> rows;
  std::vector<size_t> lists;      // by real index: its list in the entry store
  std::vector<EntryList> stored;  // by real index whose keys cannot be made
  // Stored pointers of rows taken out of the table after they were read
  // (misfits, complex-column rows): their entries are left out.
  std::unordered_set<uint32_t> removed;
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
    const size_t per_page = f_->tdef_continuation_bytes();
    size_t k = (offset - ps) / per_page + 1;
    if (k >= def.pages.size()) throw Error(ErrorCode::kInternal, "table definition offset past its pages");
    return PageBytes(def.pages[k]) + kTdefContinuationHeader + (offset - ps) % per_page;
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
  void SalvageRows(const CatalogEntry& e, const TableDef& def, KeptTable* kept, PageSet* accepted);
  // How the rows of one table are read to be kept, what reading one found,
  // and a reading thread's own state (salvage_rows.cc).
  struct RowPlan;
  struct TakenRow;
  struct RowReader;
  struct Pending;
  // Rows are read in batches of this many, unless told otherwise.
  static constexpr size_t kRowBatch = 8192;
  std::unique_ptr<RowPlan> PlanRows(const TableDef& def);
  // Gives each reading thread its handle on the file, once.
  void OpenReaders();
  // Reads each of `rows` into (*out)[i], on the cores there are; on the
  // same threads meanwhile, gives `into` the index entries of `previous`
  // (rows read before, or null).
  void ReadRows(const RowPlan& plan, const std::vector<Pending>& rows, std::vector<TakenRow>* out, KeptTable* into,
                const std::vector<TakenRow>* previous);
  // Gives `into` the index entries of the rows of `taken` read without
  // loss: each index's as one run (sorted where the keys are made).
  void TakeEntries(const RowPlan& plan, const std::vector<TakenRow>& taken, KeptTable* into);
  EntryList RunOf(const RowPlan& plan, const std::vector<TakenRow>& taken, size_t index);
  void AddRuns(const RowPlan& plan, std::vector<EntryList>& runs, KeptTable* into);
  // Keeps a row read without loss (ReadRows took its entries).
  static void Keep(const Pending& p, KeptTable* kept);
  // Reads the row whose bytes are `bytes`, addressed at `location`, as
  // salvage keeps it: proves every value readable (long values read
  // whole), decodes only what an index uses and encodes its entries.
  void ReadKeptRow(const RowPlan& plan, RowReader& reader, ByteSpan bytes, RowPointer location, TakenRow* out);

  // Rows that collide under a unique index: taken out of their tables
  // (and their slots deleted), by table. Rows whose foreign key names no
  // row stay, and are listed in out_.unrelated.
  std::map<size_t, std::vector<Misfit>> SelectMisfits(std::vector<KeptTable>& tables);
  // The rows of `child` (a list of entries of a foreign-key index) whose
  // key is none of the keys of `parent` (the related index's list), rows
  // moved out left out of both and keys of nulls only left out of the
  // child's, into *orphans. JoinKeys merges the two lists in key order,
  // and gives up (false) when a list's keys are out of key order;
  // SearchKeys holds the parent keys and looks each child key up.
  bool JoinKeys(const IndexKeyDef& ck, size_t child, const std::set<uint32_t>& child_moved, size_t parent,
                const std::set<uint32_t>& parent_moved, std::set<RowPointer>* orphans);
  void SearchKeys(const IndexKeyDef& ck, size_t child, const std::set<uint32_t>& child_moved, size_t parent,
                  const std::set<uint32_t>& parent_moved, std::set<RowPointer>* orphans);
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
  void RebuildIndexes(std::vector<KeptTable>& tables);
  // The entries of an index whose keys the encoder cannot make: its stored
  // ones that name the kept rows, in order; raises kNeedsRepair when they
  // cannot be kept.
  EntryList StoredIndexEntries(const CatalogEntry& e, const TableDef& def, size_t index, KeptTable& kept);
  // The stored entries of `ri` that name the kept rows, in order, when its
  // tree walks cleanly in order and names each kept row it holds once;
  // otherwise false with why in *unsound.
  bool StoredEntriesOfRows(const RealIndexDef& ri, const KeptTable& kept, const EntryList& held, EntryList* entries,
                           std::string* unsound);
  void ClearLostReferences(const CatalogEntry& e, const TableDef& def);
  // ACE: deletes the rows of MSysComplexColumns that tie a complex column
  // to a table or hidden table that is lost.
  void DropLostComplexColumns(std::vector<KeptTable>& tables);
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
  // The key of `ri` over the values of the keyed columns (in Keyed order).
  IndexKeyDef KeyFor(const TableDef& def, const RealIndexDef& ri);
  // Whether `ri` holds an entry for a row whose keyed values are `values`.
  bool HoldsRow(const TableDef& def, const RealIndexDef& ri, const std::vector<Value>& values);

  std::string path_;
  bool catalog_damaged_;
  size_t threads_;    // reading rows, sorting entries
  size_t row_batch_;  // rows read at once
  const CancelFlag* cancel_;
  void CheckCancel() const {
    if (cancel_) cancel_->Check();
  }
  std::mutex keyed_mu_;
  std::map<uint32_t, Keyed> keyed_;      // by definition page
  std::vector<RowReader> readers_;       // by reading thread
  std::unique_ptr<EntryStore> entries_;  // the kept rows' index entries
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

// The columns of one table as its rows are read to be kept.
struct Salvager::RowPlan {
  const TableDef* def = nullptr;
  std::vector<const ColumnDef*> cols;  // by column number
  // For each of cols: its place among the keyed columns, or -1 when no
  // index uses it (its value is only proven readable).
  std::vector<int> keyed_at;
  size_t keyed = 0;
  // By real index: its key over the keyed values, or nullopt when the
  // encoder cannot make it.
  std::vector<std::optional<IndexKeyDef>> keys;
};

// What reading one row found.
struct Salvager::TakenRow {
  std::string lose;  // set: the row is lost, why
  uint16_t mask_offset = 0, mask_length = 0;
  // Values that cannot be read whole (column place in RowPlan::cols,
  // why); their null-mask bits are cleared.
  std::vector<std::pair<size_t, std::string>> lost_values;
  // By real index: a 2-byte length (kNoEntry: the index holds no entry
  // for the row), then the entry.
  Bytes entries;
  static constexpr uint16_t kNoEntry = 0xFFFF;
};

// A row to read: where it is addressed, where its bytes are (slot start
// and length on `page`, the page they are on).
struct Salvager::Pending {
  RowPointer at, data;
  uint16_t start = 0, length = 0;
  PageRef page;
};

// A reading thread's own handle on the file and buffers.
struct Salvager::RowReader {
  std::unique_ptr<PageSource> pages;
  RowLayout layout;
  std::vector<Value> values;
  std::vector<std::u16string> units;
  std::vector<const std::u16string*> unit_of;
  Bytes key;
};

}  // namespace jet::salvage_internal
