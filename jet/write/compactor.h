// The compactor's own parts, shared by the files that make it up: the plan
// of every table, the work on other threads, and the Compactor that copies
// a database into an Output and compares the result with its source.
//
//   compactor.cc         the plan (definitions' pages, ids), the run over
//                        the tables, the definitions and maps written last
//   compact_rows.cc      reading a table, placing its rows and long values
//   compact_indexes.cc   collecting, re-pointing and sorting index entries
//   compact_compare.cc   the read-back comparison of the result
//
// Internal to jet/write: the contract is CompactDatabase (compact.h).
#pragma once

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jet/base/progress.h"
#include "jet/base/runner.h"
#include "jet/base/spill_file.h"
#include "jet/format/long_value.h"
#include "jet/format/row.h"
#include "jet/read/database.h"
#include "jet/write/compact.h"
#include "jet/write/output.h"
#include "jet/write/page_builders.h"

namespace jet::compaction {

// Columns that hold object ids; a table's id is its definition page, so
// their values follow the tables to their new pages.
struct IdColumn {
  const char* table;
  const char* column;
};
inline constexpr IdColumn kIdColumns[] = {
    {"MSysObjects", "Id"},
    {"MSysACEs", "ObjectId"},
    {"MSysNavPaneObjectIDs", "Id"},
    {"MSysNavPaneGroupToObjects", "ObjectID"},
    {"MSysNavPaneGroups", "ObjectID"},
    // ACE: each complex column names its table, its hidden flat table and
    // its complex type's table.
    {"MSysComplexColumns", "ConceptualTableID"},
    {"MSysComplexColumns", "FlatTableID"},
    {"MSysComplexColumns", "ComplexTypeObjectID"},
};

// kNeedsRepair: the source cannot be copied as it is.
[[noreturn]] void NeedsRepair(const std::string& path, const std::string& what);
// kVerifyFailed: the result differs from its source.
[[noreturn]] void Mismatch(const std::string& what);

struct LvWriter {
  explicit LvWriter(const Format& f) : builder(f, kLvalOwner) {}
  DataPageBuilder builder;
  uint32_t page = 0;
  bool open = false;
  PageSet owned, free;
};

// A digest of a sequence of index entries (two independent 64-bit lanes
// over the bytes, taken 8 at a time, each entry closed by its length), so
// that the entries written can be compared with the entries read back
// without keeping them.
class EntryDigest {
 public:
  void Add(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      Mix(w);
    }
    if (i < n) {
      uint64_t w = 0;
      std::memcpy(&w, p + i, n - i);
      Mix(w);
    }
    Mix(n);
    ++count_;
  }
  friend bool operator==(const EntryDigest&, const EntryDigest&) = default;
  uint64_t count() const { return count_; }

 private:
  void Mix(uint64_t w) {
    a_ = std::rotl((a_ ^ w) * 0x9E3779B97F4A7C15ull, 29);
    b_ = std::rotl((b_ ^ std::rotl(w, 32)) * 0xC2B2AE3D27D4EB4Full, 31) + 1;
  }
  uint64_t a_ = 0xCBF29CE484222325ull, b_ = 0x84222325CBF29CE4ull, count_ = 0;
};

struct IndexResult {
  uint32_t root = 0;
  PageSet pages;
  uint32_t entries = 0, distinct = 0;
  EntryDigest digest;
};

// One rebuilt index: what the definition and the read-back need of its
// tree and its entries (made on the thread that collected them; the pages
// themselves go through the index's TreeRuns).
struct CollectedIndex {
  uint32_t root = 0;
  uint32_t pages = 0;
  uint32_t entries = 0;
  uint32_t distinct = 0;  // distinct keys
  EntryDigest digest;
};

// The pages of one index tree, handed from the thread that makes them to
// the copying thread in runs of consecutive pages, a few runs queued at
// most: a large tree is never held whole.
class TreeRuns {
 public:
  static constexpr size_t kRunPages = 64;
  static constexpr size_t kMaxQueued = 4;
  // The maker's side: waits while kMaxQueued runs are queued. Raises
  // kCancelled once the taker is gone (Abandon).
  void Push(std::vector<Bytes> run);
  // No more runs (after the last one, or on a failure).
  void Close();
  // The taker's side: the next run, or false once closed and every run
  // taken.
  bool Pop(std::vector<Bytes>* run);
  // The taker is gone: Push no longer waits, and queued runs are dropped.
  void Abandon();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<Bytes>> queue_;
  bool closed_ = false, abandoned_ = false;
};

// Where a row of the source was (the data location, stored form) and
// where it is in the new file (stored form).
struct PlacedRow {
  uint32_t source = 0;
  uint32_t now = 0;
};
// The places of a table's rows, in the new order, kept for the read-back:
// in memory while the places of every table fit their share of the
// budget, else in a scratch file the tables share (a table's places in
// one stretch of it). Filled by Compactor::AddPlace and EndPlaces, read by
// Compactor::ReadPlaces.
struct RowPlaces {
  size_t count = 0;
  std::vector<PlacedRow> memory;  // places [in_file, count)
  size_t in_file = 0;             // places [0, in_file) are in the file
  uint64_t file_offset = 0;       // where place 0 is in the file
};

struct TablePlan {
  CatalogEntry entry;
  const TableDef* def = nullptr;
  uint32_t new_page = 0;
  std::vector<uint32_t> tdef_pages;
  Bytes buffer;  // the definition as it will be written
  std::vector<const ColumnDef*> id_columns;
  // Filled while copying.
  RowPlaces places;  // where each row was and is, in the new order
  std::vector<std::pair<uint32_t, uint32_t>>
      remap;  // old addressing slot -> new slot, sorted; dropped once the indexes are built
  // Where each old page's entries start in remap: remap_start[p - remap_page]
  // for the pages remap_page ..., one more entry at the end.
  uint32_t remap_page = 0;
  std::vector<uint32_t> remap_start;
  PageSet data_pages, data_free;
  std::map<uint16_t, std::unique_ptr<LvWriter>> lv;
  std::vector<IndexResult> indexes;  // per real index
  uint32_t live_rows = 0;
};

// What the copy of a table needs from the source before it places rows:
// where its live rows are, their lengths, and the order they take.
// Both in stored form (RowPointer::Stored, which orders them as pointers),
// 8 bytes a row.
struct RowPlace {
  uint32_t location;       // the slot that addresses the row (index entries point here)
  uint32_t data_location;  // where its bytes are (differs for moved rows)
};
struct TableRead {
  std::vector<RowPlace> rows;
  std::vector<uint16_t> lengths;
  std::vector<uint32_t> order;  // indexes into rows, in the order they are placed
  uint64_t pages_scanned = 0;
};

// The work on one table that runs on other threads. The promises are
// declared after the collectors' futures, so that when the table is
// dropped on a failure they are broken (releasing the collectors waiting
// for them) before the futures wait for the collectors.
struct TableWork {
  // Releases the collectors still handing over pages before the futures
  // wait for them.
  ~TableWork() {
    for (auto& r : tree_runs) r->Abandon();
  }
  std::vector<std::shared_ptr<TreeRuns>> tree_runs;  // per real index: its tree's pages
  std::vector<Task<CollectedIndex>> collected;       // per real index
  std::vector<std::future<uint32_t>> tree_pages;     // per real index: its tree's page count
  std::promise<void> rows_placed;                    // set once every row has its new place
  std::vector<std::promise<uint32_t>> tree_first;    // per real index: its tree's first page
  Task<TableRead> read;
};

struct MapRequest {
  TablePlan* table;
  size_t offset;  // where the row pointer goes in the table's buffer
  const PageSet* pages;
};

// Where a row holds the 4 bytes of an id column, or SIZE_MAX (compact_rows.cc).
size_t IdFieldOffset(const ColumnDef& c, const RowLayout& layout, ByteSpan row);

// Handles on the source for the work of other threads, kept for the next
// task once one is done with: opening a Database reads its catalog, which
// costs more than many a task does. A handle is used by one thread at a
// time (a Database is not shared between threads). At most kKept free
// handles are kept, so memory stays bounded.
// The page cache of a handle that walks an index: a walk reads each leaf
// once, in the order of the leaves, and its parents only on the way down,
// so a few pages serve it (enough to keep the read-ahead of pages asked for
// in file order).
constexpr size_t kWalkCachePages = 4 * PageSource::kReadAhead;

class HandlePool {
 public:
  using Opener = std::function<std::unique_ptr<Database>()>;
  explicit HandlePool(Opener open) : open_(std::move(open)) { free_.reserve(kKept); }
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A handle of the caller's own until the pointer is dropped (it then
  // goes back to the pool, which must outlive it). `cache_pages`, when
  // given, bounds its page cache below the one it was opened with, for a
  // task that revisits few pages. A handle goes back without its cached
  // pages: an idle one holds no page memory.
  std::shared_ptr<Database> Acquire(size_t cache_pages = 0);

 private:
  static constexpr size_t kKept = 8;
  Opener open_;
  std::mutex mu_;
  std::vector<Database*> free_;  // owned
};

class Compactor {
 public:
  // `open_source` opens another handle on the source, for work done on
  // other threads (a Database is not shared between threads).
  using Opener = std::function<std::unique_ptr<Database>()>;
  Compactor(Database& db, Output& out, const CompactOptions& options, Opener open_source)
      : db_(db), out_(out), options_(options), f_(db.format()), sources_(std::move(open_source)) {}

  CompactResult Run();

  // Entries of one real index of the source, re-pointed at the new rows
  // (keys on id columns re-encoded), sorted. The source index is walked at
  // once; the new row pointers are filled in once `placed` is ready (the
  // table's rows are placed and t.remap is final).
  // The tree is laid out there too: its page count is handed over through
  // `pages`, and its pages are made once `first` gives its first page.
  // The pages go to `runs` (closed at the end, whatever the way out).
  // With `key_rows` (the index is the primary key that orders the rows),
  // the row pointers of its entries, in key order, are handed there once
  // it is walked.
  // Past the index's share of the memory budget, the entries are kept in
  // scratch files beside the destination (SetScratch) and sorted there.
  CollectedIndex CollectEntries(PageSource& src, const TablePlan& t, const RealIndexDef& ri,
                                std::shared_future<void> placed, std::promise<uint32_t>& pages,
                                std::shared_future<uint32_t> first, TreeRuns& runs,
                                std::promise<std::vector<uint32_t>>* key_rows = nullptr) const;
  // Where what does not fit the memory budget goes: scratch files made by
  // `env` beside `near` (the destination). Without it, everything stays in
  // memory.
  void SetScratch(Env* env, std::string near) {
    scratch_env_ = env;
    scratch_near_ = std::move(near);
  }
  void VerifyResult(Database& dst, const Opener& open_result);
  // The place of the table's next row, and the end of them.
  void AddPlace(TablePlan& t, uint32_t source, uint32_t now);
  void EndPlaces(TablePlan& t);
  void SpillPlaces(RowPlaces& p);
  // Places [begin, end) of the table; callable from any thread.
  void ReadPlaces(const TablePlan& t, size_t begin, size_t end, std::vector<PlacedRow>* out) const;

 private:
  void Plan();
  // Starts the read-only work on a table (ReadTable, and the collection
  // of its index entries) on threads of their own.
  std::unique_ptr<TableWork> StartTable(const TablePlan& t) const;
  // The rows' places and lengths, and their order: that of the primary
  // key's row pointers when `key_order` brings them, else stored order.
  TableRead ReadTable(const TablePlan& t, std::future<std::vector<uint32_t>> key_order) const;
  void CopyTable(TablePlan& t, TableWork& work);
  // The primary key whose order the rows take, or nullptr for stored order.
  const RealIndexDef* OrderingKey(const TablePlan& t) const;
  // The order the rows take: that of the key's row pointers (whose list
  // it takes over), or stored order without them.
  std::vector<uint32_t> RowOrder(const TablePlan& t, const std::vector<RowPlace>& rows,
                                 std::vector<uint32_t>* key_order) const;
  // Whether the table's rows hold anything the copy rewrites (long-value
  // pointers, ids of tables); PatchRow rewrites it.
  static bool Patched(const TablePlan& t);
  void PatchRow(TablePlan& t, Bytes& row);
  // Gives the memory freed by every thread back to the system
  // (ReturnFreedMemory) once kPagesBetweenReturns more pages are written
  // since it last did; called by the copy as it writes pages.
  void ReturnFreedMemoryNowAndThen();
  RowPointer WriteLongValue(LvWriter& w, const Bytes& value, uint8_t kind, uint32_t extra);
  void OpenLv(LvWriter& w);
  void FlushLv(LvWriter& w);
  void Finalize();
  void RequireFieldsWithinDefinition(const TablePlan& t) const;
  void WriteDefinitions();
  void WritePageOneAndHeader();
  void CompareDefinition(const TablePlan& t, const TableDef& d) const;
  // Rows [begin, end) of the table (whole data pages of the new file).
  void CompareRows(Database& src, Database& dst, const TablePlan& t, const TableDef& d, size_t begin, size_t end) const;
  // What CompareRows does not: the row count, the pages the rows fill, and
  // the maps of the table's data and long-value pages.
  void CompareTablePages(Database& dst, const TablePlan& t, const TableDef& d) const;
  void CompareIndex(Database& dst, const TablePlan& t, const TableDef& d, size_t k) const;
  // Reports a stage's progress; callable from any of the compaction's
  // threads (the reports are serialised).
  void Report(Stage stage, uint64_t done, uint64_t total, const std::string& table = "") const;
  // Values of the id columns in the definition area's range that name no
  // object of the source.
  std::set<uint32_t> DanglingIds() const;
  bool MapId(uint32_t old, uint32_t* out) const {
    auto it = ids_.find(old);
    if (it == ids_.end()) return false;
    *out = it->second;
    return true;
  }
  void RekeyEntry(const TablePlan& t, const RealIndexDef& ri, uint8_t* key, size_t size) const;
  // The ids of tables in a row's id columns, rewritten to the new ids.
  void RemapIds(const TablePlan& t, const RowLayout& layout, Bytes& row) const;
  RowPointer NewLocation(const TablePlan& t, RowPointer old) const;

  size_t MemoryBudget() const;
  // The pool the collectors of the two tables read at once share for the
  // index entries they hold in memory: a quarter of the budget. The check
  // of the source, which runs beside them, has half of it (compact.cc),
  // and the row places an eighth: the shares are within the budget, since
  // what each holds comes on top of what no share bounds (page caches,
  // row lists, and the slack of the heaps of many threads).
  size_t EntryPool() const;
  // The memory of the external sort of one index of t: an even share of
  // the pool among its indexes, held beside the pool (the index gave its
  // claim back when it spilled); it runs only for spilled entries that are
  // not in order once re-pointed, which is rare.
  size_t SorterBudget(const TablePlan& t) const;
  // Gives the entry (key, then 4 bytes holding the source row in stored
  // form) the row's new pointer.
  void RepointEntry(const TablePlan& t, uint8_t* entry, size_t size) const;
  CollectedIndex SpilledEntries(const TablePlan& t, SpillFile& walked, std::promise<uint32_t>& pages,
                                std::shared_future<uint32_t> first, TreeRuns& runs) const;
  // One index's sorted entries checked (no entry twice), counted and
  // digested into *out, and laid out into *layout (the count pass).
  void CountEntries(const TablePlan& t, const std::function<bool(ByteSpan*)>& next, CollectedIndex* out,
                    IndexTreeLayout* layout) const;
  // The page count handed over, then the tree's pages made of the same
  // entries again (`next`) and handed to `runs`.
  CollectedIndex MakePages(const TablePlan& t, CollectedIndex out, const IndexTreeLayout& layout,
                           const std::function<bool(ByteSpan*)>& next, std::promise<uint32_t>& pages,
                           std::shared_future<uint32_t> first, TreeRuns& runs) const;

  Database& db_;
  Output& out_;
  Env* scratch_env_ = nullptr;
  std::string scratch_near_;
  // Bytes of index entries held in memory by the collectors at once
  // (beside the external sorts), within MemoryBudget().
  mutable std::atomic<size_t> entry_memory_{0};
  // The row places that went to a scratch file, and the places of every
  // table still in memory.
  std::unique_ptr<SpillFile> places_file_;
  mutable std::mutex places_mu_;
  size_t places_in_memory_ = 0;
  const CompactOptions& options_;
  const Format& f_;
  mutable HandlePool sources_;      // handles on the source for other threads
  RowReader lv_rows_{db_.pages()};  // the source's long-value rows
  LongValueData lv_data_;           // the value being copied (its buffer reused)
  RowLayout row_layout_;            // of the row being copied (its buffer reused)
  std::vector<TablePlan> tables_;
  std::unordered_map<uint32_t, uint32_t> ids_;  // old tdef page -> new
  std::vector<uint32_t> free_gaps_;             // pages left free among the definitions
  std::vector<MapRequest> maps_;
  uint32_t next_page_ = 0;
  // The check of the source and the collectors free memory on many
  // threads all through the copy, which their heaps keep: it is given back
  // every 16384 pages written (64 MiB of 4 KiB pages; at 1.5 GB about 12
  // times). Each return costs a walk of the heaps and a system call per
  // stretch given back, which shows in the CPU time when done much more
  // often, for little less memory.
  static constexpr uint64_t kPagesBetweenReturns = 16384;
  uint64_t next_return_ = kPagesBetweenReturns;
  CompactResult result_;
  // Copying is counted in source pages: a table's share is the pages its
  // data and long-value maps list (plus one, so that empty tables count),
  // handed out as its rows are copied.
  uint64_t copied_ = 0, to_copy_ = 0;
  std::vector<uint64_t> copy_units_;  // per table, in tables_ order
  mutable std::mutex progress_mu_;
};

}  // namespace jet::compaction
