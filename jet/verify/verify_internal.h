// What the parts of the verifier share: who owns a page, what is known
// of a table while it is checked, and the Verifier itself, whose work is
// spread over verify.cc (the coordinator: the run, its threads, the merge
// of the tables' results, the catalog and the definitions), verify_rows.cc
// (data pages, rows, long values, the keys the rows encode to),
// verify_index.cc (index walks) and verify_pages.cc (page ownership, usage
// maps, leaked and unlisted pages, the space estimate). Internal to
// jet/verify; the contract is verify.h.
//
// Threads: a worker Verifier owns its TableState while it checks that
// table; a helper writes only its HelperPart, which its worker merges after
// the helper's thread has ended. Nothing here is locked.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "jet/base/cores.h"
#include "jet/base/runner.h"
#include "jet/format/data_page.h"
#include "jet/format/index_page.h"
#include "jet/format/long_value.h"
#include "jet/format/page_source.h"
#include "jet/format/row.h"
#include "jet/format/table_def.h"
#include "jet/format/text.h"
#include "jet/format/usage_map.h"
#include "jet/format/value.h"
#include "jet/keys/table_keys.h"
#include "jet/read/database.h"
#include "jet/verify/page_set.h"
#include "jet/verify/row_keys.h"
#include "jet/verify/sorted_entries.h"
#include "jet/verify/verify.h"

namespace jet::verify_internal {

// Who a page belongs to.
enum class Owner : uint8_t {
  kNone,
  kHeader,     // page 0
  kGlobalMap,  // page 1 and the global map's bitmap pages
  kMapHost,    // a data page holding usage-map rows (shared by many maps)
  kBitmap,     // a type-0x05 page of a reference map
  kTdef,
  kData,
  kIndex,
  kLongValue,
  kStaleIndex,  // listed by an index's map but outside its tree (freed page)
};

// What a page's owner is called in messages.
const char* OwnerName(Owner o);

// Four bytes a page. (Each table has a definition page of its own: fewer
// tables than pages, far fewer than 2^23.)
struct PageOwner {
  Owner kind : 8 = Owner::kNone;
  int32_t table : 24 = -1;  // index into the verifier's table list, -1 for none
};
static_assert(sizeof(PageOwner) == 4);

// A value per page of the file, kept in chunks of 4096 pages that are
// made when a page of theirs is first written: a worker's table, or a
// small one above all, touches only the chunks its pages are in, instead
// of a table the size of the file for every worker. Clear gives every
// chunk back.
template <typename T>
class PageTable {
 public:
  static constexpr unsigned kChunkBits = 12;
  static constexpr uint32_t kChunk = uint32_t{1} << kChunkBits;
  // A table of `pages` pages, each holding `fill`.
  void Reset(uint32_t pages, T fill = T{}) {
    fill_ = fill;
    chunks_.clear();
    chunks_.resize((size_t{pages} + kChunk - 1) >> kChunkBits);
  }
  // Every page holds the fill value again.
  void Clear() {
    for (std::unique_ptr<T[]>& c : chunks_) c.reset();
  }
  T Get(uint32_t p) const {
    const std::unique_ptr<T[]>& c = chunks_[p >> kChunkBits];
    return c ? c[p & (kChunk - 1)] : fill_;
  }
  T& operator[](uint32_t p) {
    std::unique_ptr<T[]>& c = chunks_[p >> kChunkBits];
    if (!c) {
      c = std::make_unique_for_overwrite<T[]>(kChunk);
      std::fill(c.get(), c.get() + kChunk, fill_);
    }
    return c[p & (kChunk - 1)];
  }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  T fill_{};
};

// What the verifier knows about one live row of a table.
struct LiveRow {
  uint32_t pointer;      // RowPointer::Stored() of the addressing slot
  uint32_t expect_mask;  // real indexes that must hold an entry for it
  uint32_t null_mask;    // real indexes with a null key column in this row
};

// A table's live rows, in chunks of a fixed count: the list grows without
// copying what it holds, and lists are joined a chunk at a time, each
// given back once copied, so that a large table's rows are never held
// twice. Every chunk but the last is full.
class RowList {
 public:
  static constexpr unsigned kChunkBits = 17;  // 1.5 MiB, served apart from the heaps
  static constexpr size_t kChunk = size_t{1} << kChunkBits;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  LiveRow& operator[](size_t i) { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
  const LiveRow& operator[](size_t i) const { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
  void push_back(const LiveRow& r) {
    Room().push_back(r);
    ++size_;
  }
  // Room for the first `rows` rows at once (up to a chunk) in an empty
  // list, instead of a chunk grown step by step.
  void Reserve(size_t rows) {
    if (chunks_.empty()) chunks_.emplace_back().reserve(std::min(rows, kChunk));
  }
  // Moves the rows of `other` to the end of this list, leaving it empty.
  // (Into an empty list its chunks move as they are.)
  void Append(RowList&& other) {
    if (size_ == 0) {
      std::swap(chunks_, other.chunks_);
      std::swap(size_, other.size_);
      other = RowList();
      return;
    }
    for (std::vector<LiveRow>& c : other.chunks_) {
      for (size_t i = 0; i < c.size();) {
        std::vector<LiveRow>& to = Room();
        const size_t n = std::min(c.size() - i, kChunk - to.size());
        to.insert(to.end(), c.begin() + static_cast<ptrdiff_t>(i), c.begin() + static_cast<ptrdiff_t>(i + n));
        i += n;
        size_ += n;
      }
      c = std::vector<LiveRow>();
    }
    other = RowList();
  }

 private:
  // The chunk the next row goes to, with room for at least one: the first
  // grows as a small table's list would, the others are made whole.
  std::vector<LiveRow>& Room() {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      chunks_.emplace_back();
      if (chunks_.size() > 1) chunks_.back().reserve(kChunk);
    }
    std::vector<LiveRow>& c = chunks_.back();
    if (c.size() == c.capacity()) c.reserve(std::min(std::max<size_t>(2 * c.capacity(), 64), kChunk));
    return c;
  }
  std::vector<std::vector<LiveRow>> chunks_;
  size_t size_ = 0;
};

struct TableState {
  CatalogEntry entry;
  const TableDef* def = nullptr;
  std::vector<uint32_t> data_pages;  // pages its map lists that it claimed, ascending
  RowList rows;                      // ascending by pointer
  // The live rows whose keys their values cannot give (damage, reported):
  // pointer and real indexes (bits by position), ascending by pointer.
  std::vector<std::pair<uint32_t, uint32_t>> unknown_keys;
  TableSpace space;
  size_t max_row_length = 0;
  size_t max_entry_length = 0;
  uint64_t lv_small_bytes = 0;  // long values that fit one row
  uint64_t lv_small_count = 0;
  size_t lv_max_small = 0;
  uint32_t lv_chain_pages = 0;  // full pages taken by chained long values
  size_t map_rows = 0;          // usage-map rows a rewrite would need
  size_t column_slots = 0;      // largest live column number + 1
  std::string def_error;        // why the definition cannot be read
  // The owned-pages map: whether it could be read, the page ranges it
  // could not tell about, and the rows (as the stored row count counts
  // them) on the data pages of the table that it lists.
  bool map_read = false;
  std::vector<std::pair<uint32_t, uint32_t>> map_unread;
  uint64_t listed_rows = 0;
  // Coordinator: data pages naming the table that nothing claimed, with rows.
  std::vector<UnlistedPage> unlisted;

  // Filled by the worker that checks the table, merged in table order
  // afterwards so that the report does not depend on thread timing.
  struct ClaimRecord {
    uint32_t page;
    Owner kind;
    // What claims it, shared by the claims made in a row by one structure
    // (the data pages of a table: one record per page of the file).
    std::shared_ptr<const std::string> what;
  };
  // The claims in the order made: a page and its kind each, and the `what`
  // once per run of claims that share it (every claim of every table is
  // kept until the run's end, one per page of the file).
  class ClaimList {
   public:
    void push_back(ClaimRecord c) {
      if (whats_.empty() || whats_.back().second != c.what) whats_.emplace_back(pages_.size(), std::move(c.what));
      pages_.push_back(Page{c.page, c.kind});
    }
    size_t size() const { return pages_.size(); }
    uint32_t page(size_t i) const { return pages_[i].page; }
    Owner kind(size_t i) const { return pages_[i].kind; }
    ClaimRecord operator[](size_t i) const {
      auto run = std::upper_bound(whats_.begin(), whats_.end(), i, [](size_t v, const auto& w) { return v < w.first; });
      return ClaimRecord{pages_[i].page, pages_[i].kind, std::prev(run)->second};
    }
    // Reads the claims in order, each with its `what`.
    class Iterator {
     public:
      Iterator(const ClaimList& list, size_t i) : list_(list), i_(i) {}
      ClaimRecord operator*() const {
        return ClaimRecord{list_.pages_[i_].page, list_.pages_[i_].kind, list_.whats_[run_].second};
      }
      Iterator& operator++() {
        ++i_;
        if (run_ + 1 < list_.whats_.size() && list_.whats_[run_ + 1].first <= i_) ++run_;
        return *this;
      }
      bool operator!=(const Iterator& o) const { return i_ != o.i_; }

     private:
      const ClaimList& list_;
      size_t i_;
      size_t run_ = 0;
    };
    Iterator begin() const { return Iterator(*this, 0); }
    Iterator end() const { return Iterator(*this, pages_.size()); }

   private:
    struct Page {
      uint32_t page;
      Owner kind;
    };
    std::vector<Page> pages_;
    std::vector<std::pair<size_t, std::shared_ptr<const std::string>>> whats_;  // first claim, what
  };
  ClaimList claims;             // every page the table's structures use
  std::vector<uint32_t> stale;  // index-map pages outside their tree
  std::vector<Finding> findings;
  std::map<int, size_t> per_kind;
  size_t suppressed = 0, suppressed_errors = 0;
};

// A set of row pointers (RowPointer::Stored()), by page: a page's 256
// slots are bits of one node, so that a page's rows cost one node.
class RowSet {
 public:
  bool contains(uint32_t pointer) const {
    auto it = pages_.find(pointer >> 8);
    return it != pages_.end() && (it->second[(pointer & 0xFF) >> 6] >> (pointer & 63) & 1);
  }
  // False when it was there already.
  bool insert(uint32_t pointer) {
    uint64_t& word = pages_[pointer >> 8][(pointer & 0xFF) >> 6];
    const uint64_t bit = uint64_t{1} << (pointer & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  // Adds the rows of `other`; false when the two share one.
  bool Merge(const RowSet& other) {
    bool disjoint = true;
    for (const auto& [page, words] : other.pages_) {
      std::array<uint64_t, 4>& mine = pages_[page];
      for (size_t i = 0; i < 4; ++i) {
        disjoint = disjoint && !(mine[i] & words[i]);
        mine[i] |= words[i];
      }
    }
    return disjoint;
  }
  void clear() { pages_.clear(); }

 private:
  std::unordered_map<uint32_t, std::array<uint64_t, 4>> pages_;
};

struct IndexWalk;
struct HelperPart;

// The page sources of a worker's helpers, each handed on to the next
// helper when one is done with it: the next one reads through the page
// buffers and the file handle the earlier one had, instead of allocating
// them afresh on a thread of its own (which grows a new heap a page at a
// time). A source's pages are the file's, whoever read them.
class HelperSources {
 public:
  using Opener = std::function<std::unique_ptr<RandomAccessFile>()>;
  HelperSources(Opener open, std::string path, const Format& f, size_t cache_pages)
      : open_(std::move(open)), path_(std::move(path)), f_(f), cache_pages_(cache_pages) {}
  // Gives a source back to the sources (or drops it, beyond a few idle);
  // nothing for a source lent by a verifier that waits meanwhile (`to`
  // unset).
  struct GiveBack {
    HelperSources* to = nullptr;
    void operator()(PageSource* p) const {
      if (to) to->Return(p);
    }
  };
  using Lease = std::unique_ptr<PageSource, GiveBack>;
  // An idle source, or a new one. Safe from several threads.
  Lease Take();

 private:
  void Return(PageSource* p);
  static constexpr size_t kMaxIdle = 24;

  Opener open_;
  std::string path_;
  const Format& f_;
  size_t cache_pages_;
  std::mutex mu_;
  std::vector<std::unique_ptr<PageSource>> idle_;
};

// Moved rows met by a scan of data pages.
struct MovedRows {
  std::unordered_set<uint32_t> targets;              // copies reached by a pointer (stored form)
  std::vector<std::pair<uint32_t, uint8_t>> copies;  // every moved-to copy, in page order
};

inline std::string PageText(uint32_t p) { return "page " + std::to_string(p); }
inline std::string PointerText(RowPointer r) {
  return "row " + std::to_string(r.row) + " of page " + std::to_string(r.page);
}

// "index 'name'": the logical name(s) that use a real index, for messages.
std::string IndexText(const TableDef& d, const RealIndexDef& idx);

// One Verifier coordinates a run (header, global map, catalog, merging,
// page accounting); worker Verifiers, each with its own page source, check
// whole tables. A worker records the pages a table claims and checks
// conflicts inside that table; conflicts between tables are found when the
// coordinator merges the claims, in table order.
class Verifier {
 public:
  using FileOpener = std::function<std::unique_ptr<RandomAccessFile>()>;

  Verifier(Database& db, PageSource& pages, const VerifyOptions& options, VerifyReport* report,
           std::vector<TableState>& tables, bool worker)
      : db_(db),
        pages_(pages),
        f_(db.format()),
        code_page_(db.header().code_page),
        options_(options),
        report_(*report),
        tables_(tables),
        worker_(worker) {}

  // The coordinator's whole run. `open` gives workers files of their own;
  // without it the tables are checked on this thread.
  void Run(const FileOpener& open);

 private:
  // ---- findings
  Finding& Add(Severity sev, FindingKind kind, int32_t table, uint32_t page, int row, std::string message);
  Finding Make(Severity sev, FindingKind kind, int32_t table, uint32_t page, int row, std::string message) const;
  // Records a finding made elsewhere (a helper's), as Add does.
  Finding& Keep(int32_t table, Finding fd);
  // Keeps a finding of table t (or of no table, t < 0) within the limits.
  Finding& Admit(int32_t t, Finding fd);
  Finding& Error(FindingKind kind, int32_t table, uint32_t page, int row, std::string message) {
    return Add(Severity::kError, kind, table, page, row, std::move(message));
  }
  Finding& Warn(FindingKind kind, int32_t table, uint32_t page, int row, std::string message) {
    return Add(Severity::kWarning, kind, table, page, row, std::move(message));
  }
  std::string TableName(int32_t t) const { return t >= 0 ? tables_[t].entry.name : std::string(); }

  // ---- ownership
  bool InFile(uint32_t p) const { return p < page_count_; }
  // Records that `kind` of table `t` uses page p; reports a second claim.
  // Returns false when the page was already someone else's.
  bool Claim(uint32_t p, Owner kind, int32_t t, const std::string& what);
  std::optional<UsageMap> ReadMap(RowPointer where, int32_t t, const std::string& what);
  // Claims the bitmap pages of a reference map and checks them.
  void CheckBitmapPages(const UsageMap& m, int32_t t, const std::string& what, Owner kind);

  // ---- phases
  void CheckHeader();
  void ReadGlobalMap();
  void CheckTable(int32_t t);
  void CheckTableDef(int32_t t);
  // What the catalog and the definitions say of each other: a foreign key
  // names its related table by id, and an id of the form tables have
  // (their definition page) is given by table rows only.
  void CheckReferences(const std::vector<int32_t>& todo);
  void ReadLongValueMaps(int32_t t);
  // The pages of the long-value maps no value was read from: each must be
  // a long-value page. Counts the space of all of them.
  void CheckLongValuePages(int32_t t);
  void ScanData(int32_t t, const UsageMap& map);
  // Checks the rows of data pages [begin, end) of the table's list.
  void ScanPages(int32_t t, size_t begin, size_t end, MovedRows* moved);
  // ScanPages over every page, in parts on helpers; false when the table
  // is not split, or a part may have depended on another (nothing of the
  // parts is kept then).
  bool ScanInParts(int32_t t, MovedRows* moved);
  // Every real index of the table, on helpers when it is split.
  void CheckIndexes(int32_t t);
  // Opens the file again for a helper of this worker whose findings,
  // claims and results go to part.out; or, given `lent`, lets it read
  // through that source (this verifier's, which it leaves be until the
  // helper is done).
  void StartHelper(HelperPart& part, PageSource* lent = nullptr) const;
  // Takes over a claim a helper made: the page is this table's unless
  // someone had it already, as the helper's own Claim decided.
  void TakeClaim(int32_t t, TableState::ClaimRecord c);
  bool Split(int32_t t) const {
    return open_ && options_.split_pages && tables_[t].data_pages.size() >= options_.split_pages;
  }
  // The owner of page p as this verifier sees it: a helper of indexes sees
  // its worker's claims (read only: the worker waits for it) under its own.
  PageOwner& OwnerOf(uint32_t p) {
    if (!base_owners_) return owners_[p];
    auto it = overlay_.find(p);
    return it != overlay_.end() ? it->second : overlay_.emplace(p, base_owners_->Get(p)).first->second;
  }
  // Where work on table t records what it finds: the table's own state,
  // or a helper's part of it.
  TableState& Out(int32_t t) { return local_ ? *local_ : tables_[t]; }
  // A page of data_pages holds rows of the table: a data page it owns.
  static bool IsTableDataPage(const TableDef& d, ByteSpan page) {
    return page[0] == kPageData && DataPageOwner(page) == d.page;
  }
  void CheckRow(int32_t t, uint32_t page, unsigned slot, ByteSpan row, RowPointer addr);
  // Follows a memo/OLE value; true when it was read whole. `keep`, when
  // given, receives its bytes (for an index key).
  bool CheckLongValue(int32_t t, const ColumnDef& col, uint32_t page, unsigned slot, ByteSpan field, Bytes* keep);
  void CheckIndex(int32_t t, const RealIndexDef& idx);
  // Walks the page on top of the walk's stack.
  void StepIndex(int32_t t, IndexWalk& w);
  // Walks the subtrees on the walk's stack on up to `budget` helpers,
  // merging them in order; what cannot be merged is left on the stack for
  // this thread.
  void WalkSubtreesBeside(int32_t t, IndexWalk& w, size_t claims_before, size_t budget);
  // Per real index of split table t, the parts its walk may take: the
  // table's share of them by the pages each index's map lists.
  std::vector<size_t> WalkBudgets(int32_t t);
  // Resolves the key of every real index of the table (an index whose keys
  // cannot be built is reported as info and not compared).
  void PrepareKeys(int32_t t);
  // Encodes the keys of a live row from `key_values_`; returns the
  // indexes (bits by position) whose key it cannot build.
  uint32_t AddRowKeys(int32_t t, uint32_t page, unsigned slot, uint32_t addr);
  // Sets key_values_[key_at] from a column's field as CheckRow met it (a
  // memo's value is set by SetLongKeyValue once it has been followed).
  void SetKeyValue(const ColumnDef& c, int key_at, const FieldBytes& fb);
  void SetLongKeyValue(int key_at, bool whole, const Bytes& bytes);
  // The share of the memory budget for table t's keys.
  size_t ShareOf(int32_t t) const { return Split(t) ? share_ : small_share_; }
  // The memory the in-memory keys of the rows scanned so far take.
  size_t KeysHeld() const;
  // Whether the keys of the rows to come, at the size of those of the
  // first `rows`, will overrun key_quota_: they go to the sorted entries
  // from then on, instead of being held until they do and then handed
  // over, each copied once more. (The stored row count it goes by may be
  // wrong: that only moves the moment.)
  bool KeysWillOverrun(size_t rows) const;
  // Room for the keys of the rows to come, at the size of those of the
  // first `rows`, when they will fit key_quota_: the buffers are made
  // once instead of grown step by step.
  void ReserveKeys(size_t rows);
  // Streaming: the sorted entries of table t made ready (sorted_).
  void StartSorted(int32_t t);
  // Gives the keys held in keys_ of the rows `rows` (this verifier's, or a
  // helper part's) to the sorted entries, and empties keys_; the keys of
  // the rows that follow go there directly (stream_).
  void StreamHeldKeys(const RowList& rows);
  // Streaming: adds entry_ (a key of real index r) with the row pointer
  // `addr` to the batch for its sorter.
  void AddEntry(size_t r, uint32_t addr);
  // Gives this verifier's batches of entries to their sorters.
  void FlushBatches();
  // The key (and, when it differs, the other writer's form of it) that the
  // live row at `pointer` encodes to for real index r, read from the file
  // again; false when it cannot be (not met for a row the scan kept).
  bool RowKeyAgain(int32_t t, uint32_t pointer, size_t r, Bytes* key, std::optional<Bytes>* other);
  // The key values of a row read again, as CheckRow set them.
  bool KeyValuesAgain(int32_t t, ByteSpan row);
  // Gives a helper what it needs to encode keys as this verifier does.
  void ShareKeyState(Verifier& h) const;
  // Reports an entry whose bytes `have` differ from its row's key `want`
  // (a warning when they are the other writer's form of it, `other`).
  void ReportKey(int32_t t, uint32_t page, const std::string& what, const IndexEntry& e, ByteSpan have, ByteSpan want,
                 const Bytes* other);
  // CompareKey for a streamed table: the row's key is read again.
  void CompareKeyAgain(int32_t t, uint32_t page, const std::string& what, size_t r, const LiveRow& row,
                       const IndexEntry& e);
  // Compares a leaf entry of index page `page` with the key of live row
  // `row` (its position in TableState::rows).
  void CompareKey(int32_t t, uint32_t page, const std::string& what, const RowKeys& keys, size_t row,
                  const IndexEntry& e);
  // Compares the global map with the owners found; reads the pages nobody
  // owns (on threads of their own, with files from `open`, when there are
  // many) and reports them.
  void CheckGlobalMapAgainstOwners(const FileOpener& open);
  // What the leaked-page pass needs of a page nobody owns.
  struct UnownedPage {
    uint8_t type = 0;
    uint32_t owner = 0;  // a data page's owner field
    unsigned rows = 0;   // a data page's counted rows
  };
  static UnownedPage ReadUnownedPage(const Format& f, ByteSpan page);
  // ReadUnownedPage of each of `pages`, in their order.
  std::vector<UnownedPage> ReadUnownedPages(const FileOpener& open, const std::vector<uint32_t>& pages);
  // What page p holds by its own bytes, for a message that finds it where
  // it does not belong: "a long-value page", "a data page of table 'T'".
  // Goes by the page and the shared table list only, so that workers and
  // helpers word it alike.
  std::string WhatPageHolds(uint32_t p);
  // A page nobody owns: a whole definition no catalog row names, or a data
  // page that names a live table and holds rows (recorded for
  // JudgeUnlistedPages; true then).
  bool CheckUnlistedDataPage(uint32_t p, const UnownedPage& page);
  // Each table's unlisted data pages: rows a lost map bit hid (error), or
  // pages left behind by a rewrite (warning).
  void JudgeUnlistedPages(int32_t t);
  void CheckOrphanDefinition(uint32_t p);
  void FinishSpace();

  // The Database is used by the coordinator only (one thread at a time);
  // workers read through their own PageSource and the table definitions
  // the coordinator read for them, which nobody changes while they run.
  Database& db_;
  PageSource& pages_;
  const Format& f_;
  uint16_t code_page_;
  const VerifyOptions& options_;
  VerifyReport& report_;
  uint32_t page_count_ = 0;
  PageTable<PageOwner> owners_;                    // coordinator: all claims; worker: this table's
  std::shared_ptr<const std::string> last_claim_;  // the `what` of the last claim recorded
  std::vector<TableState>& tables_;
  bool worker_;
  bool tables_done_ = false;
  std::map<int, size_t> global_per_kind_;
  std::vector<Finding> early_, late_;  // findings of no table, before / after the tables
  // What Admit hands back for a finding past its kind's limit: the caller
  // may still fill it in, and nothing keeps it. A member, not a
  // thread_local: the engine's threads outlive their jobs, parked, and a
  // thread_local with a destructor would live as long.
  Finding suppressed_;
  std::optional<UsageMap> global_;
  // LVAL rows already consumed by a long value (stored pointers).
  RowSet lv_rows_used_;
  // Long-value column maps of the table being checked: col_num -> pages
  // (claimed; not yet known to be long-value pages), and the pages values
  // were read from whole, which are.
  std::map<uint16_t, std::vector<uint32_t>> lv_pages_;
  // The maps a long value is checked against: the worker's own, which its
  // helpers read too (the worker leaves them be while they run).
  const std::map<uint16_t, std::vector<uint32_t>>* lv_pages_of_ = &lv_pages_;
  PageSet lv_pages_read_;
  uint64_t lv_budget_ = 0;                      // bytes of long values the run may still read
  std::map<uint32_t, int32_t> tables_by_tdef_;  // first tdef page -> table
  std::vector<uint8_t> present_;                // per row: which column numbers hold a value
  // For the table being checked: index into its rows of the first live
  // row on each page, or -1.
  PageTable<int32_t> first_row_on_page_;
  // For the table being checked: per real index, the keys of its rows;
  // per column, where its value goes in key_values_ (-1: in no key).
  std::vector<RowKeys> keys_;
  std::vector<int> key_slot_;         // per column of the definition, in definition order
  std::vector<Value> key_values_;     // the current row's key values, DecodeRow positions
  std::vector<uint8_t> key_unknown_;  // per DecodeRow position: value unreadable
  Bytes lv_key_bytes_;                // a memo key value's bytes
  // Per DecodeRow position: a Jet 4 text key value as UTF-16 units (when
  // key_text_ points to it, it stands in for key_values_).
  std::vector<std::u16string> key_units_;
  std::vector<const std::u16string*> key_text_;
  // Decodes the Jet 4 text `bytes` of key position `at` into key_units_;
  // false (nothing set) for Jet 3, or when the text holds a surrogate (its
  // key is then built through the decoded value, which mends unpaired ones).
  bool UnitsForKey(ByteSpan bytes, int at) {
    if (!f_.jet4()) return false;
    std::u16string& u = key_units_[at];
    u.clear();
    AppendJet4TextUnits(bytes, &u);
    for (char16_t c : u)
      if (c >= 0xD800 && c < 0xE000) return false;
    key_text_[at] = &u;
    return true;
  }
  // Per real index (at most 32) of the table being checked: whether each
  // key column holds a value in a row (booleans always do; a column the
  // table lacks never does).
  struct IndexColumnUse {
    enum Use : uint8_t { kIfPresent, kAlways, kNever };
    uint16_t col_num;
    Use use;
  };
  std::vector<std::vector<IndexColumnUse>> index_columns_;
  uint64_t lv_requested_ = 0;  // bytes of the long values followed so far
  // Slot tables of the page being scanned and of a moved row's target,
  // parsed into the same storage page after page.
  DataPage page_slots_, target_slots_;
  RowLayout layout_;  // the row being checked, parsed into the same storage row after row
  // Long values are read through one reader (which keeps the page it read
  // last) into one buffer.
  RowReader lv_rows_{pages_};
  LongValueData lv_data_;

  // Worker: opens the file again for a helper (unset: no helpers).
  FileOpener open_;
  // Worker: the page sources of helpers, shared by every worker of a run
  // and by helpers of helpers.
  HelperSources* sources_ = nullptr;
  // Worker: the turns large tables take (shared by the workers of a run).
  std::counting_semaphore<>* large_turns_ = nullptr;
  // Helper: the part of the table's state it fills (findings unlimited,
  // claims, rows, keys, space), merged by its worker.
  TableState* local_ = nullptr;
  // The keys an index check compares with, and the index of the table's
  // rows by page: the worker's own.
  const std::vector<RowKeys>* index_keys_ = &keys_;
  const PageTable<int32_t>* first_rows_ = &first_row_on_page_;
  // Helper of an index: the parts its walk may take (unset: kMaxParts).
  size_t walk_parts_ = 0;
  // Helper of indexes: its worker's page owners, and its own claims.
  const PageTable<PageOwner>* base_owners_ = nullptr;
  std::unordered_map<uint32_t, PageOwner> overlay_;

  // Streaming (verify_stream.cc): whether the table's rows give their
  // entries to the sorted entries instead of keys_, those entries, and the
  // batches a scan gathers per real index before taking their lock.
  bool stream_ = false;
  std::unique_ptr<SortedEntries> sorted_;  // worker
  SortedEntries* sorted_of_ = nullptr;     // the worker's, to which helpers add too
  std::vector<SortedEntries::Batch> batches_;
  // Worker: the memory budget's share of a table checked in parts (a few
  // at a time) and of one checked whole (up to one per worker).
  size_t share_ = 0, small_share_ = 0;
  // What this verifier's in-memory keys may take before they stream.
  size_t key_quota_ = SIZE_MAX;
  uint64_t expected_rows_ = 0;  // the rows the pages being scanned hold, by the stored count
  Bytes entry_;                 // the entry being built
  Bytes other_key_;             // a row's key in the other writer's form
  DataPage again_slots_;        // RowKeyAgain's page
  Bytes again_key_;

  void IndexRows(TableState& ts);
  void CheckTables(const FileOpener& open, const std::vector<int32_t>& todo);
  void MergeClaims(int32_t t);
  void AssembleFindings();
  // The live row `r`, and its position in the table's rows; null when
  // it is none.
  LiveRow* FindRow(TableState& ts, RowPointer r, size_t* at = nullptr);
};

// Workers and helpers read mostly in file order (data pages, then each
// index's pages): small caches with room to read ahead.
constexpr size_t kWorkerCachePages = 8 * PageSource::kReadAhead;
constexpr size_t kHelperCachePages = 4 * PageSource::kReadAhead;

// A helper of a worker, with its own file, and what it records.
struct HelperPart {
  HelperSources::Lease pages;
  TableState out;
  VerifyReport unused;  // the report a helper never writes
  std::unique_ptr<Verifier> v;
};

// Runs job(k) for k in [0, n) side by side, one thread for each (the
// caller's among them); failures are kept per job, not raised.
template <typename Job>
std::vector<std::exception_ptr> RunBeside(size_t n, const Job& job) {
  return ForEachOnThreads(n, n, [&](size_t k, size_t) { job(k); });
}

constexpr size_t kMaxParts = 8;
// Rows scanned between judgements of the memory their keys take.
constexpr size_t kKeySampleRows = 1024;

}  // namespace jet::verify_internal
