// The verifier. Each table is checked on its own (on worker threads when
// the file can be opened again): its structures are walked, checked, and
// every page they reach is recorded as claimed. The coordinator then merges
// the claims in table order (finding pages claimed by two tables), and a
// final pass over the page-ownership table finds pages the global map calls
// free while in use, leaked pages and orphaned definitions.
//
// Order per table matters: the long-value column maps are read before the
// rows (so that a row's long-value pointer can be checked against its
// column's map), the rows before the indexes (so that every index entry can
// be matched against the live rows). While the rows are checked, each one's
// key for every real index is encoded from its values (jet/keys/table_keys.h), so
// that the index walk can compare every stored entry with the key its row
// encodes to without reading the rows again.
//
// A large table is split further by the worker checking it: its data pages
// are scanned in contiguous parts, and its indexes walked, by helper
// verifiers on threads of their own. A helper only records what it finds;
// the worker merges the parts in page and index order. A part is merged
// only when it cannot have depended on another (no long-value row or
// moved-to copy reached from two parts, no page claimed by two indexes);
// otherwise the worker redoes that work itself. Either way the report is
// the one a single thread gives.
#include "jet/verify/verify.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <semaphore>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "jet/format/data_page.h"
#include "jet/read/database.h"
#include "jet/base/error.h"
#include "jet/format/index_page.h"
#include "jet/format/long_value.h"
#include "jet/format/row.h"
#include "jet/format/table_def.h"
#include "jet/keys/table_keys.h"
#include "jet/format/text.h"
#include "jet/format/usage_map.h"

namespace jet {

size_t VerifyReport::Count(Severity s) const {
  size_t n = 0;
  for (const Finding& f : findings) n += f.severity == s;
  return n;
}

namespace {

// Who a page belongs to.
enum class Owner : uint8_t {
  kNone,
  kHeader,      // page 0
  kGlobalMap,   // page 1 and the global map's bitmap pages
  kMapHost,     // a data page holding usage-map rows (shared by many maps)
  kBitmap,      // a type-0x05 page of a reference map
  kTdef,
  kData,
  kIndex,
  kLongValue,
  kStaleIndex,  // listed by an index's map but outside its tree (freed page)
};

const char* OwnerName(Owner o) {
  switch (o) {
    case Owner::kNone: return "nothing";
    case Owner::kHeader: return "the database header";
    case Owner::kGlobalMap: return "the global usage map";
    case Owner::kMapHost: return "usage-map rows";
    case Owner::kBitmap: return "a usage-map bitmap";
    case Owner::kTdef: return "a table definition";
    case Owner::kData: return "table data";
    case Owner::kIndex: return "an index";
    case Owner::kLongValue: return "long values";
    case Owner::kStaleIndex: return "a freed index page";
  }
  return "?";
}

struct PageOwner {
  Owner kind = Owner::kNone;
  int32_t table = -1;  // index into the verifier's table list, -1 for none
};

// What the verifier knows about one live row of a table.
struct LiveRow {
  uint32_t pointer;       // RowPointer::Stored() of the addressing slot
  uint32_t expect_mask;   // real indexes that must hold an entry for it
  uint32_t null_mask;     // real indexes with a null key column in this row
};

struct TableState {
  CatalogEntry entry;
  const TableDef* def = nullptr;
  std::vector<uint32_t> data_pages;  // valid data pages, ascending
  std::vector<LiveRow> rows;         // ascending by pointer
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
    std::string what;
  };
  std::vector<ClaimRecord> claims;  // every page the table's structures use
  std::vector<uint32_t> stale;      // index-map pages outside their tree
  std::vector<Finding> findings;
  std::map<int, size_t> per_kind;
  size_t suppressed = 0, suppressed_errors = 0;
};

// The keys the live rows of the table being checked encode to, for one
// real index: row i of TableState::rows has bytes [ends[i-1], ends[i]).
struct RowKeys {
  std::optional<IndexKeyDef> keydef;  // unset: the index's keys cannot be built
  Bytes bytes;
  std::vector<size_t> ends;
  std::vector<bool> unknown;  // the row's key could not be built (damage reported)
  // The index's keys in the other writer's form (TextKeyForm), when a Jet 4
  // text column can make them differ; per row whose key differs, that key.
  std::optional<IndexKeyDef> other_keydef;
  std::unordered_map<size_t, Bytes> other;
};

// An entry that is its row's key in the other writer's form.
constexpr const char* kOtherFormText =
    "written in another program's key form; Access may not find this row by this index; repair re-encodes it";

struct IndexWalk;
struct HelperPart;

// Two entries with the same key (their row pointers apart).
bool SameKey(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && a.size() >= 4 && std::equal(a.begin(), a.end() - 4, b.begin());
}
constexpr const char* kUniqueLoss = "one of the two rows from this table (it is kept in a recovery table)";

// Moved rows met by a scan of data pages.
struct MovedRows {
  std::unordered_set<uint32_t> targets;              // copies reached by a pointer (stored form)
  std::vector<std::pair<uint32_t, uint8_t>> copies;  // every moved-to copy, in page order
};

// Pages a first-fit packing of `count` items (`bytes` in all, none larger
// than `largest`) into pages of `usable` bytes can need at most: every page
// but the last is filled beyond usable - largest; any two neighbours hold
// more than `usable` together; and no page holds less than one item.
uint32_t PackedPages(uint64_t bytes, uint64_t count, uint64_t largest, uint64_t usable) {
  if (bytes == 0 || count == 0) return 0;
  uint64_t best = count;
  if (largest < usable) best = std::min<uint64_t>(best, PagesFor(bytes, usable - largest + 1) + 1);
  best = std::min<uint64_t>(best, PagesFor(2 * bytes, usable) + 1);
  return static_cast<uint32_t>(std::max<uint64_t>(best, PagesFor(bytes, usable)));
}

std::string PageText(uint32_t p) { return "page " + std::to_string(p); }
std::string PointerText(RowPointer r) {
  return "row " + std::to_string(r.row) + " of page " + std::to_string(r.page);
}

// "index 'name'": the logical name(s) that use a real index, for messages.
std::string IndexText(const TableDef& d, const RealIndexDef& idx) {
  std::string name;
  for (const LogicalIndexDef& l : d.logical_indexes)
    if (l.real_index == static_cast<int32_t>(idx.number)) name += (name.empty() ? "" : "/") + l.name;
  if (name.empty()) name = "#" + std::to_string(idx.number);
  return "index '" + name + "'";
}

// A key for messages: hexadecimal, cut after 48 bytes.
std::string KeyText(ByteSpan key) {
  constexpr size_t kShown = 48;
  if (key.size() <= kShown) return HexString(key);
  return HexString(key.first(kShown)) + "... (" + std::to_string(key.size()) + " bytes)";
}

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
      : db_(db), pages_(pages), f_(db.format()), code_page_(db.header().code_page), options_(options),
        report_(*report), tables_(tables), worker_(worker) {}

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
  // claims and results go to part.out.
  void StartHelper(HelperPart& part) const;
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
    return it != overlay_.end() ? it->second : overlay_.emplace(p, (*base_owners_)[p]).first->second;
  }
  // Where work on table t records what it finds: the table's own state,
  // or a helper's part of it.
  TableState& Out(int32_t t) { return local_ ? *local_ : tables_[t]; }
  void CheckRow(int32_t t, uint32_t page, unsigned slot, ByteSpan row, RowPointer addr);
  // Follows a memo/OLE value; true when it was read whole. `keep`, when
  // given, receives its bytes (for an index key).
  bool CheckLongValue(int32_t t, const ColumnDef& col, uint32_t page, unsigned slot, ByteSpan field,
                      Bytes* keep);
  void CheckIndex(int32_t t, const RealIndexDef& idx);
  // Walks the page on top of the walk's stack.
  void StepIndex(int32_t t, IndexWalk& w);
  // Walks the subtrees on the walk's stack on helpers, merging them in
  // order; what cannot be merged is left on the stack for this thread.
  void WalkSubtreesBeside(int32_t t, IndexWalk& w, size_t claims_before);
  // Resolves the key of every real index of the table (an index whose keys
  // cannot be built is reported as info and not compared).
  void PrepareKeys(int32_t t);
  // Encodes the keys of a live row from `key_values_`.
  void AddRowKeys(int32_t t, uint32_t page, unsigned slot);
  // Compares a leaf entry of index page `page` with the key of live row
  // `row` (its position in TableState::rows).
  void CompareKey(int32_t t, uint32_t page, const std::string& what, const RowKeys& keys, size_t row,
                  const IndexEntry& e);
  void CheckGlobalMapAgainstOwners();
  // What page p holds by its own bytes, for a message that finds it where
  // it does not belong: "a long-value page", "a data page of table 'T'".
  // Goes by the page and the shared table list only, so that workers and
  // helpers word it alike.
  std::string WhatPageHolds(uint32_t p);
  // A page nobody owns: a whole definition no catalog row names, or a data
  // page that names a live table and holds rows (recorded for
  // JudgeUnlistedPages; true then).
  bool CheckUnlistedDataPage(uint32_t p);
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
  std::vector<PageOwner> owners_;  // coordinator: all claims; worker: this table's
  std::vector<uint32_t> owned_list_;  // worker: pages set in owners_
  std::vector<TableState>& tables_;
  bool worker_;
  bool tables_done_ = false;
  std::map<int, size_t> global_per_kind_;
  std::vector<Finding> early_, late_;  // findings of no table, before / after the tables
  std::optional<UsageMap> global_;
  // LVAL rows already consumed by a long value (stored pointers).
  std::unordered_set<uint32_t> lv_rows_used_;
  // Long-value column maps of the table being checked: col_num -> pages.
  std::map<uint16_t, std::vector<uint32_t>> lv_pages_;
  uint64_t lv_budget_ = 0;  // bytes of long values the run may still read
  std::map<uint32_t, int32_t> tables_by_tdef_;  // first tdef page -> table
  std::vector<bool> present_;  // per row: which column numbers hold a value
  // For the table being checked: index into its rows of the first live
  // row on each page, or -1.
  std::vector<int32_t> first_row_on_page_;
  std::vector<uint32_t> indexed_pages_;  // pages set in first_row_on_page_
  // For the table being checked: per real index, the keys of its rows;
  // per column, where its value goes in key_values_ (-1: in no key).
  std::vector<RowKeys> keys_;
  std::vector<int> key_slot_;  // per column of the definition, in definition order
  std::vector<Value> key_values_;  // the current row's key values, DecodeRow positions
  std::vector<bool> key_unknown_;  // per DecodeRow position: value unreadable
  Bytes lv_key_bytes_;             // a memo key value's bytes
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
  uint64_t lv_requested_ = 0;      // bytes of the long values followed so far

  // Worker: opens the file again for a helper (unset: no helpers).
  FileOpener open_;
  // Worker: the turns large tables take (shared by the workers of a run).
  std::counting_semaphore<>* large_turns_ = nullptr;
  // Helper: the part of the table's state it fills (findings unlimited,
  // claims, rows, keys, space), merged by its worker.
  TableState* local_ = nullptr;
  // The keys an index check compares with, and the index of the table's
  // rows by page: the worker's own.
  const std::vector<RowKeys>* index_keys_ = &keys_;
  const std::vector<int32_t>* first_rows_ = &first_row_on_page_;
  // Helper of indexes: its worker's page owners, and its own claims.
  const std::vector<PageOwner>* base_owners_ = nullptr;
  std::unordered_map<uint32_t, PageOwner> overlay_;

  void IndexRows(TableState& ts);
  void CheckTables(const FileOpener& open, const std::vector<int32_t>& todo);
  void MergeClaims(int32_t t);
  void AssembleFindings();
  LiveRow* FindRow(TableState& ts, RowPointer r);
};

void Verifier::IndexRows(TableState& ts) {
  for (uint32_t p : indexed_pages_) first_row_on_page_[p] = -1;
  indexed_pages_.clear();
  if (first_row_on_page_.size() != page_count_) first_row_on_page_.assign(page_count_, -1);
  for (size_t i = 0; i < ts.rows.size(); ++i) {
    uint32_t p = ts.rows[i].pointer >> 8;
    if (first_row_on_page_[p] < 0) {
      first_row_on_page_[p] = static_cast<int32_t>(i);
      indexed_pages_.push_back(p);
    }
  }
}

LiveRow* Verifier::FindRow(TableState& ts, RowPointer r) {
  const std::vector<int32_t>& first_rows = *first_rows_;
  if (r.page >= page_count_ || first_rows[r.page] < 0) return nullptr;
  // The rows are in pointer order, a page's rows (at most 256) together.
  auto first = ts.rows.begin() + first_rows[r.page];
  auto last = first + std::min<ptrdiff_t>(256, ts.rows.end() - first);
  auto it = std::lower_bound(first, last, r.Stored(), [](const LiveRow& a, uint32_t v) { return a.pointer < v; });
  return it != last && it->pointer == r.Stored() ? &*it : nullptr;
}

Finding Verifier::Make(Severity sev, FindingKind kind, int32_t table, uint32_t page, int row,
                       std::string message) const {
  Finding fd;
  fd.severity = sev;
  fd.kind = kind;
  fd.table = TableName(table);
  fd.page = page;
  fd.row = row;
  fd.message = std::move(message);
  fd.repair_loses = RepairLossOf(kind);
  return fd;
}

Finding& Verifier::Add(Severity sev, FindingKind kind, int32_t table, uint32_t page, int row,
                       std::string message) {
  return Keep(table, Make(sev, kind, table, page, row, std::move(message)));
}

Finding& Verifier::Keep(int32_t table, Finding fd) {
  if (local_ && table >= 0) {
    // The limits are applied when the worker merges the part.
    local_->findings.push_back(std::move(fd));
    return local_->findings.back();
  }
  return Admit(table, std::move(fd));
}

Finding& Verifier::Admit(int32_t table, Finding fd) {
  static thread_local Finding sink;
  const Severity sev = fd.severity;
  const FindingKind kind = fd.kind;
  size_t* count;
  std::vector<Finding>* out;
  size_t *suppressed, *suppressed_errors;
  if (table >= 0) {
    TableState& ts = tables_[table];
    count = &ts.per_kind[static_cast<int>(kind)];
    out = &ts.findings;
    suppressed = &ts.suppressed;
    suppressed_errors = &ts.suppressed_errors;
  } else {
    count = &global_per_kind_[static_cast<int>(kind)];
    out = tables_done_ ? &late_ : &early_;
    suppressed = &report_.suppressed_findings;
    suppressed_errors = &report_.suppressed_errors;
  }
  if (++*count > options_.max_findings_per_kind) {
    ++*suppressed;
    if (sev == Severity::kError) ++*suppressed_errors;
    sink = Finding();
    return sink;
  }
  out->push_back(std::move(fd));
  return out->back();
}

bool Verifier::Claim(uint32_t p, Owner kind, int32_t t, const std::string& what) {
  if (!InFile(p)) return false;
  if (worker_ && t >= 0) Out(t).claims.push_back(TableState::ClaimRecord{p, kind, what});
  PageOwner& o = OwnerOf(p);
  if (o.kind == Owner::kNone) {
    o.kind = kind;
    o.table = t;
    if (worker_) owned_list_.push_back(p);
    return true;
  }
  // Map rows of many structures share host pages; page 1 may host them too.
  if (kind == Owner::kMapHost && (o.kind == Owner::kMapHost || o.kind == Owner::kGlobalMap)) return true;
  std::string first = OwnerName(o.kind);
  if (o.table >= 0) first += " of table '" + tables_[o.table].entry.name + "'";
  Error(FindingKind::kPageClaimedTwice, t, p, kNoRow,
        PageText(p) + " is claimed by " + what + " and already by " + first);
  return false;
}

std::optional<UsageMap> Verifier::ReadMap(RowPointer where, int32_t t, const std::string& what) {
  if (where.page == 0 || !InFile(where.page)) {
    if (where.IsNull()) {
      Error(FindingKind::kUsageMapFormat, t, kNoPage, kNoRow, what + " has no usage map");
    } else {
      Error(FindingKind::kPageOutOfRange, t, where.page, where.row,
            what + " names its usage map at " + PointerText(where) + ", past the end of the file");
    }
    return std::nullopt;
  }
  try {
    UsageMap m = ReadUsageMap(pages_, where);
    Claim(where.page, Owner::kMapHost, t, "the usage map of " + what);
    CheckBitmapPages(m, t, "the usage map of " + what, Owner::kBitmap);
    return m;
  } catch (const jet::Error& e) {
    if (e.code() == ErrorCode::kReadFailed) throw;
    Error(FindingKind::kUsageMapFormat, t, where.page, where.row,
          "the usage map of " + what + " at " + PointerText(where) + " cannot be read: " + e.what());
    return std::nullopt;
  }
}

void Verifier::CheckBitmapPages(const UsageMap& m, int32_t t, const std::string& what, Owner kind) {
  const uint64_t per_page = uint64_t{f_.page_size - 4} * 8;
  for (size_t j = 0; j < m.bitmap_pages.size(); ++j) {
    uint32_t bp = m.bitmap_pages[j];
    if (bp == 0) continue;
    const uint64_t first = j * per_page;
    if (!InFile(bp)) {
      // A bitmap for pages that all lie past the end of the file is never
      // consulted: harmless, but not a page number a writer should keep.
      if (first >= page_count_) {
        Warn(FindingKind::kUsageMapFormat, t, kNoPage, kNoRow,
             what + " names bitmap page " + std::to_string(bp) + " (not in the file) for pages " +
                 std::to_string(first) + " and up, which lie past the end of the file");
      } else {
        Error(FindingKind::kPageOutOfRange, t, bp, kNoRow,
              what + " names bitmap " + PageText(bp) + ", past the end of the file, for pages " +
                  std::to_string(first) + " and up");
      }
      continue;
    }
    Claim(bp, kind, t, what);
    PageRef page = pages_.Page(bp);
    if ((*page)[0] != kPageUsageMap)
      Error(FindingKind::kPageType, t, bp, kNoRow,
            what + " names bitmap " + PageText(bp) + ", which has type " + std::to_string((*page)[0]) + ", not 5");
  }
}

void Verifier::CheckHeader() {
  const DatabaseHeader& h = db_.header();
  report_.format = f_.jet4() ? "Jet 4" : "Jet 3";
  if (pages_.trailing_bytes() != 0) {
    Error(FindingKind::kFileSize, -1, page_count_, kNoRow,
          "the file ends in a partial page of " + std::to_string(pages_.trailing_bytes()) +
              " bytes (file size " + std::to_string(pages_.file_size()) + " is not a multiple of " +
              std::to_string(f_.page_size) + "): it was probably cut short");
  }
  if (page_count_ < 3) {
    Error(FindingKind::kFileSize, -1, kNoPage, kNoRow,
          "the file holds " + std::to_string(page_count_) +
              " whole pages; a database needs at least the header, the global map and the catalog");
  }
  // Code pages Jet uses for text in the database's own code page.
  static const uint16_t kCodePages[] = {437, 850, 852, 866, 874, 932, 936, 949, 950, 1250, 1251,
                                        1252, 1253, 1254, 1255, 1256, 1257, 1258};
  bool known_cp = std::find(std::begin(kCodePages), std::end(kCodePages), h.code_page) != std::end(kCodePages);
  if (!known_cp) {
    // Jet 3 text is stored in this code page; Jet 4 text is Unicode and
    // only names the code page, so an odd value there harms nothing.
    // Page 0 is copied as it is: repair does not change the code page.
    Add(f_.jet4() ? Severity::kWarning : Severity::kError, FindingKind::kHeaderField, -1, 0, kNoRow,
        "the header's code page " + std::to_string(h.code_page) + " is not a known Windows code page")
        .repairable = false;
  }
  if (h.sort_order == 0) {
    Error(FindingKind::kHeaderField, -1, 0, kNoRow, "the header's default sort order (LCID) is 0");
  }
  if (f_.jet4() && h.sort_order_version > 1) {
    Error(FindingKind::kHeaderField, -1, 0, kNoRow,
          "the header's sort-order version " + std::to_string(h.sort_order_version) + " is not 0 or 1");
  }
  if (f_.jet4() && (!std::isfinite(h.creation_date) || h.creation_date < -657434.0 ||
                    h.creation_date > 2958465.0)) {
    Warn(FindingKind::kHeaderField, -1, 0, kNoRow, "the header's creation date is not a valid date").repairable =
        false;  // page 0 is copied as it is
  }
}

void Verifier::ReadGlobalMap() {
  Claim(1, Owner::kGlobalMap, -1, "the global usage map");
  try {
    global_ = db_.GlobalUsageMap();
    CheckBitmapPages(*global_, -1, "the global usage map", Owner::kGlobalMap);
  } catch (const jet::Error& e) {
    if (e.code() == ErrorCode::kReadFailed) throw;
    Error(FindingKind::kUsageMapFormat, -1, 1, 0, std::string("the global usage map cannot be read: ") + e.what());
  }
  // Row 1 of page 1 is a second map of unknown purpose; its bitmap pages,
  // when it is a reference map, belong to it.
  try {
    UsageMap second = ReadUsageMap(pages_, RowPointer{1, 1});
    for (uint32_t bp : second.bitmap_pages)
      if (bp != 0 && InFile(bp)) Claim(bp, Owner::kGlobalMap, -1, "the second map on page 1");
  } catch (const jet::Error& e) {
    if (e.code() == ErrorCode::kReadFailed) throw;
  }
}

void Verifier::CheckTableDef(int32_t t) {
  TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  auto bad = [&](const std::string& m) { Error(FindingKind::kTableDefinition, t, d.page, kNoRow, m); };
  if (d.tdef_len != d.end_offset) {
    // Every definition Access writes stores the length of what it holds;
    // a writer copying the definition takes that many bytes.
    Finding& fd = Error(FindingKind::kTableDefinition, t, d.page, kNoRow,
                        "the definition stores a length of " + std::to_string(d.tdef_len) +
                            " bytes, but what it holds ends at byte " + std::to_string(d.end_offset));
    fd.repair_loses = "";
  }
  if (d.table_type != 'N' && d.table_type != 'S')
    Warn(FindingKind::kTableDefinition, t, d.page, kNoRow,
         "table type byte " + std::to_string(d.table_type) + " is neither 'N' nor 'S'")
        .repairable = false;  // definitions are copied with their bytes
  std::vector<bool> col_seen(d.max_cols, false), var_seen(d.num_var_cols, false);
  for (const ColumnDef& c : d.columns) {
    std::string cn = "column '" + c.name + "'";
    if (!KnownColumnType(c.type, db_.header().ace())) {
      // Later Access versions add types; an ACE file's values of a type
      // unknown here are still laid out as fixed or variable bytes, which
      // every operation keeps as they are.
      if (db_.header().ace())
        Warn(FindingKind::kTableDefinition, t, d.page, kNoRow,
             cn + " has type code " + std::to_string(c.type) + ", unknown to this engine: its values are kept as stored");
      else
        bad(cn + " has unknown type code " + std::to_string(c.type));
    }
    if (c.col_num >= d.max_cols) {
      bad(cn + " has number " + std::to_string(c.col_num) + ", not below the column count " +
          std::to_string(d.max_cols));
    } else if (col_seen[c.col_num]) {
      bad(cn + " reuses column number " + std::to_string(c.col_num));
    } else {
      col_seen[c.col_num] = true;
    }
    if (c.fixed()) {
      if (size_t{c.fixed_offset} + c.length > f_.page_size)
        bad(cn + " lies at fixed offset " + std::to_string(c.fixed_offset) + " with " +
            std::to_string(c.length) + " bytes, beyond any row");
    } else if (c.type != kTypeBoolean) {
      if (c.var_index >= d.num_var_cols) {
        bad(cn + " uses variable slot " + std::to_string(c.var_index) + ", not below the slot count " +
            std::to_string(d.num_var_cols));
      } else if (var_seen[c.var_index]) {
        bad(cn + " reuses variable slot " + std::to_string(c.var_index));
      } else {
        var_seen[c.var_index] = true;
      }
    }
  }
  if (d.real_indexes.size() > 32 || d.logical_indexes.size() > 64)
    bad("the definition holds " + std::to_string(d.real_indexes.size()) + " real and " +
        std::to_string(d.logical_indexes.size()) + " logical indexes");
  for (const RealIndexDef& r : d.real_indexes) {
    if (r.columns.empty()) bad("real index " + std::to_string(r.number) + " has no column");
    for (const IndexColumn& ic : r.columns)
      if (!d.FindColumn(ic.col_num))
        bad("real index " + std::to_string(r.number) + " uses column number " + std::to_string(ic.col_num) +
            ", which the table does not have");
  }
  for (const LogicalIndexDef& l : d.logical_indexes)
    if (l.real_index < 0 || static_cast<size_t>(l.real_index) >= d.real_indexes.size())
      bad("index '" + l.name + "' uses real index " + std::to_string(l.real_index) + " of " +
          std::to_string(d.real_indexes.size()));
  for (const LongValueMaps& m : d.lv_maps) {
    const ColumnDef* c = d.FindColumn(m.col_num);
    if (!c || !c->is_long_value())
      bad("a long-value map is given for column number " + std::to_string(m.col_num) +
          ", which is not a memo/OLE column of the table");
  }
}

void Verifier::CheckReferences(const std::vector<int32_t>& todo) {
  for (int32_t t : todo) {
    const TableDef* d = tables_[t].def;
    if (!d) continue;
    for (const LogicalIndexDef& l : d->logical_indexes) {
      if (l.related_table == 0 || tables_by_tdef_.count(l.related_table)) continue;
      Finding& fd = Error(FindingKind::kTableDefinition, t, d->page, kNoRow,
                          "index '" + l.name + "' refers to the related table with id " +
                              std::to_string(l.related_table) + ", which no table has");
      fd.repair_loses = "the index's link to that table (the relationship's rows stay)";
    }
  }
  // Other objects have ids with a high byte set; a row of another type
  // whose id names a table definition no table row names is a table row
  // whose type was damaged (a copy would leave the definition out and let
  // the id fall on another table). A linked ODBC table's row names its
  // definition as a table's row does, and is checked with the tables.
  auto catalog = tables_by_tdef_.find(kCatalogPage);
  const int32_t catalog_table = catalog == tables_by_tdef_.end() ? -1 : catalog->second;
  for (const CatalogEntry& e : db_.catalog()) {
    const uint32_t id = static_cast<uint32_t>(e.id);
    if (e.names_definition() || id < 3 || id > 0x00FFFFFFu || !InFile(id) || tables_by_tdef_.count(id)) continue;
    if ((*pages_.Page(id))[0] != kPageTableDef) continue;
    try {
      db_.GetTableDef(id);
    } catch (const jet::Error& err) {
      if (err.code() == ErrorCode::kReadFailed) throw;
      continue;  // not a definition that could be given back
    }
    Finding& fd = Error(FindingKind::kCatalog, catalog_table, e.location.page, e.location.row,
                        "the catalog row of '" + e.name + "' has type " + std::to_string(e.type) +
                            ", not 1 (a table), but its id names the table definition on " + PageText(id) +
                            ", which no table row names");
    fd.repair_loses = "";
  }
}

void Verifier::ReadLongValueMaps(int32_t t) {
  TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  lv_pages_.clear();
  for (const LongValueMaps& m : d.lv_maps) {
    const ColumnDef* c = d.FindColumn(m.col_num);
    if (!c || !c->is_long_value()) continue;
    std::string what = "column '" + c->name + "'";
    std::optional<UsageMap> owned = ReadMap(m.owned, t, what);
    if (!owned) continue;
    ts.map_rows += 2;
    if (owned->bits_past_end)
      Error(FindingKind::kPageOutOfRange, t, page_count_, kNoRow,
            "the long-value map of " + what + " lists " + std::to_string(owned->bits_past_end) +
                " pages past the end of the file");
    std::vector<uint32_t>& mine = lv_pages_[m.col_num];
    for (uint32_t p : owned->pages) {
      if (!Claim(p, Owner::kLongValue, t, "the long values of " + what)) continue;
      PageRef page = pages_.Page(p);
      const uint8_t* b = page->data();
      if (b[0] != kPageData || LoadU32(b + 4) != kLvalOwner) {
        Error(b[0] == kPageData ? FindingKind::kUsageMap : FindingKind::kPageType, t, p, kNoRow,
              "the long-value map of " + what + " lists " + PageText(p) + ", which is not a long-value page");
        continue;
      }
      mine.push_back(p);
      ts.space.long_value_pages++;
      ts.space.long_value_capacity += f_.page_size - f_.data_header_length;
    }
    if (!m.free.IsNull()) {
      std::optional<UsageMap> free_map = ReadMap(m.free, t, what + " (pages with room)");
      if (free_map)
        for (uint32_t p : free_map->pages)
          if (!owned->Contains(p))
            Error(FindingKind::kUsageMap, t, p, kNoRow,
                  "the free-space map of " + what + " lists " + PageText(p) + ", which its owned map does not");
    }
  }
  for (const ColumnDef& c : d.columns)
    if (c.is_long_value() && !d.FindLongValueMaps(c.col_num))
      Warn(FindingKind::kTableDefinition, t, d.page, kNoRow,
           "memo/OLE column '" + c.name + "' has no long-value map; its pages are listed nowhere")
          .repairable = false;  // a map record is not added to a definition
}

void Verifier::CheckTable(int32_t t) {
  TableState& ts = tables_[t];
  uint32_t tdef_page = ts.entry.tdef_page();
  ts.space.table = ts.entry.name;
  ts.space.system = ts.entry.is_system() || ts.entry.name.rfind("MSys", 0) == 0;
  if (!InFile(tdef_page) || tdef_page < 2) {
    Error(FindingKind::kPageOutOfRange, t, tdef_page, kNoRow,
          "the catalog places the table's definition at " + PageText(tdef_page) + ", which is not in the file");
    return;
  }
  // Start afresh: this worker's claims and long-value bookkeeping are the
  // table's own.
  for (uint32_t p : owned_list_) owners_[p] = PageOwner{};
  owned_list_.clear();
  lv_rows_used_.clear();
  lv_budget_ = 4 * pages_.file_size() + (1u << 20);
  lv_requested_ = 0;
  if (!ts.def) {
    Finding& fd = Error(FindingKind::kTableDefinition, t, tdef_page, kNoRow,
                        "the table definition cannot be read: " + ts.def_error);
    fd.repairable = false;
    // The chain's first page is still this table's, as far as we know.
    Claim(tdef_page, Owner::kTdef, t, "the definition of table '" + ts.entry.name + "'");
    ts.space.tdef_pages = 1;
    return;
  }
  const TableDef& d = *ts.def;
  for (uint32_t p : d.pages) Claim(p, Owner::kTdef, t, "the definition of table '" + ts.entry.name + "'");
  ts.space.tdef_pages = static_cast<uint32_t>(d.pages.size());
  CheckTableDef(t);
  for (const ColumnDef& c : d.columns) ts.column_slots = std::max<size_t>(ts.column_slots, c.col_num + 1u);
  PrepareKeys(t);
  ReadLongValueMaps(t);

  std::optional<UsageMap> owned = ReadMap(d.usage_map, t, "table '" + ts.entry.name + "'");
  ts.map_rows += 2;
  // Large tables, which are checked in parts, take their turns: three at
  // a time keep every core busy, and the memory in flight (their rows'
  // keys above all) is that of those few, not of every large table.
  struct Turn {
    std::counting_semaphore<>* turns = nullptr;
    ~Turn() {
      if (turns) turns->release();
    }
  } turn;
  if (owned && large_turns_ && open_ && options_.split_pages && owned->pages.size() >= options_.split_pages) {
    large_turns_->acquire();
    turn.turns = large_turns_;
  }
  if (owned) {
    ts.map_read = true;
    ts.map_unread = owned->unread;
    if (owned->bits_past_end)
      Error(FindingKind::kPageOutOfRange, t, page_count_, kNoRow,
            "the table's usage map lists " + std::to_string(owned->bits_past_end) +
                " pages past the end of the file (the file was cut short?)");
    ScanData(t, *owned);
    if (!d.free_map.IsNull()) {
      std::optional<UsageMap> free_map = ReadMap(d.free_map, t, "table '" + ts.entry.name + "' (pages with room)");
      if (free_map)
        for (uint32_t p : free_map->pages)
          if (!owned->Contains(p))
            Error(FindingKind::kUsageMap, t, p, kNoRow,
                  "the table's free-space map lists " + PageText(p) + ", which its owned map does not");
    }
  }
  IndexRows(ts);
  CheckIndexes(t);
  keys_.clear();  // memory in proportion to the table's rows: given back now
  keys_.shrink_to_fit();
  ts.space.live_rows = ts.rows.size();
  if (d.num_rows != ts.rows.size()) {
    Warn(FindingKind::kRowCount, t, d.page, kNoRow,
         "the definition stores a row count of " + std::to_string(d.num_rows) + " but the table has " +
             std::to_string(ts.rows.size()) + " live rows");
  }
}

void Verifier::ScanData(int32_t t, const UsageMap& map) {
  TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  // Pass 1: claim and type-check every listed page, so that moved-row
  // pointers can be checked against the table's whole page set.
  for (uint32_t p : map.pages) {
    if (!Claim(p, Owner::kData, t, "table '" + ts.entry.name + "'")) continue;
    PageRef page = pages_.Page(p);
    const uint8_t* b = page->data();
    uint32_t owner = LoadU32(b + 4);
    if (b[0] != kPageData) {
      Error(FindingKind::kPageType, t, p, kNoRow,
            "the table's usage map lists " + PageText(p) + ", which is not a data page: " + WhatPageHolds(p));
      continue;
    }
    if (owner != d.page) {
      Error(FindingKind::kUsageMap, t, p, kNoRow,
            "the table's usage map lists " + PageText(p) + ", which is not a page of the table: " + WhatPageHolds(p));
      continue;
    }
    ts.data_pages.push_back(p);
    ts.listed_rows += CountedRows(f_, ByteSpan(*page));
  }
  MovedRows moved;
  if (!ScanInParts(t, &moved)) {
    moved = MovedRows();
    ScanPages(t, 0, ts.data_pages.size(), &moved);
  }
  // Moved-to copies nothing points to are leftovers of rows moved again
  // or deleted: dead bytes, not damage.
  for (auto [page, slot] : moved.copies) {
    if (moved.targets.count(RowPointer{page, slot}.Stored())) continue;
    Warn(FindingKind::kMovedRow, t, page, slot,
         "a moved-to copy of a row that no moved row points to (left over; its bytes are reclaimable)");
  }
}

void Verifier::ScanPages(int32_t t, size_t begin, size_t end, MovedRows* moved) {
  const TableState& ts = tables_[t];
  TableState& out = Out(t);
  const size_t header = f_.data_header_length;
  std::unordered_set<uint32_t>& moved_targets = moved->targets;
  std::vector<std::pair<uint32_t, uint8_t>>& copies = moved->copies;
  for (size_t at = begin; at < end; ++at) {
    const uint32_t p = ts.data_pages[at];
    PageRef ref = pages_.Page(p);
    ByteSpan page(*ref);
    DataPage dp = ParseDataPage(f_, page);
    out.space.data_pages++;
    out.space.data_capacity += f_.page_size - header;
    if (!dp.error.empty()) Error(FindingKind::kRowOffset, t, p, kNoRow, "the slot table: " + dp.error);
    const size_t table_end = header + 2 * dp.slots.size();
    size_t prev_start = f_.page_size;
    uint64_t used = 0;
    bool layout_ok = dp.error.empty();
    for (unsigned i = 0; i < dp.slots.size(); ++i) {
      const Slot& s = dp.slots[i];
      size_t start = s.raw & 0x1FFF;
      if (start < table_end || start > f_.page_size) {
        Error(FindingKind::kRowOffset, t, p, static_cast<int>(i),
              "row offset " + std::to_string(start) + " lies outside the row area " + std::to_string(table_end) +
                  ".." + std::to_string(f_.page_size));
        layout_ok = false;
        continue;
      }
      if (start > prev_start) {
        Error(FindingKind::kRowsOverlap, t, p, static_cast<int>(i),
              "the row starts at " + std::to_string(start) + ", inside the row before it (which starts at " +
                  std::to_string(prev_start) + ")");
        layout_ok = false;
        continue;
      }
      used += prev_start - start;
      prev_start = start;
    }
    if (layout_ok && dp.free_space != f_.page_size - table_end - used)
      Warn(FindingKind::kPageFreeSpace, t, p, kNoRow,
           "the page says it has " + std::to_string(dp.free_space) + " free bytes; its rows leave " +
               std::to_string(f_.page_size - table_end - used));
    for (unsigned i = 0; i < dp.slots.size(); ++i) {
      const Slot& s = dp.slots[i];
      if (s.valid && s.moved_copy()) copies.emplace_back(p, static_cast<uint8_t>(i));
      if (!s.valid || s.deleted() || s.moved_copy()) continue;
      ByteSpan row = page.subspan(s.start, s.end - s.start);
      RowPointer addr{p, static_cast<uint8_t>(i)};
      if (!s.moved()) {
        CheckRow(t, p, i, row, addr);
        continue;
      }
      // A moved row: its first 4 bytes point to the moved-to copy.
      if (row.size() < 4) {
        Error(FindingKind::kMovedRow, t, p, static_cast<int>(i),
              "a moved row holds " + std::to_string(row.size()) + " bytes, too few for its pointer");
        continue;
      }
      RowPointer to = RowPointer::FromStored(LoadU32(row.data()));
      if (!std::binary_search(ts.data_pages.begin(), ts.data_pages.end(), to.page)) {
        // A page whose header names this table but that its map leaves
        // out: the map and the pages tell two states of the table apart.
        const bool ours = InFile(to.page) && (*pages_.Page(to.page))[0] == kPageData &&
                          LoadU32(pages_.Page(to.page)->data() + 4) == ts.def->page;
        Error(FindingKind::kMovedRow, t, p, static_cast<int>(i),
              "the moved row points to " + PointerText(to) +
                  (ours ? ", a page whose header names this table but which the table's usage map does not list"
                        : ", which is not a data page of the table: " + WhatPageHolds(to.page)));
        continue;
      }
      PageRef tref = pages_.Page(to.page);
      ByteSpan tpage(*tref);
      DataPage tdp = ParseDataPage(f_, tpage);
      if (to.row >= tdp.slots.size() || !tdp.slots[to.row].valid || !tdp.slots[to.row].moved_copy()) {
        Error(FindingKind::kMovedRow, t, p, static_cast<int>(i),
              "the moved row points to " + PointerText(to) + ", which is not a moved-to copy");
        continue;
      }
      if (!moved_targets.insert(to.Stored()).second) {
        Error(FindingKind::kMovedRow, t, p, static_cast<int>(i),
              "the moved row points to " + PointerText(to) + ", which another moved row already points to");
        continue;
      }
      const Slot& ts2 = tdp.slots[to.row];
      CheckRow(t, p, i, tpage.subspan(ts2.start, ts2.end - ts2.start), addr);
    }
  }
}

// Workers and helpers read mostly in file order (data pages, then each
// index's pages): small caches with room to read ahead.
constexpr size_t kWorkerCachePages = 8 * PageSource::kReadAhead;
constexpr size_t kHelperCachePages = 4 * PageSource::kReadAhead;

// A helper of a worker, with its own file, and what it records.
struct HelperPart {
  std::unique_ptr<PageSource> pages;
  TableState out;
  VerifyReport unused;  // the report a helper never writes
  std::unique_ptr<Verifier> v;
};

void Verifier::StartHelper(HelperPart& part) const {
  part.pages = std::make_unique<PageSource>(open_(), db_.path(), f_, kHelperCachePages);
  part.v = std::make_unique<Verifier>(db_, *part.pages, options_, &part.unused, tables_, /*worker=*/true);
  part.v->page_count_ = page_count_;
  part.v->local_ = &part.out;
}

void Verifier::TakeClaim(int32_t t, TableState::ClaimRecord c) {
  PageOwner& owner = OwnerOf(c.page);
  if (owner.kind == Owner::kNone) {
    owner = PageOwner{c.kind, t};
    if (!base_owners_) owned_list_.push_back(c.page);
  }
  Out(t).claims.push_back(std::move(c));
}

// Runs job(k) for k in [0, n) on threads of their own; failures are kept
// per job, not raised.
template <typename Job>
std::vector<std::exception_ptr> RunBeside(size_t n, const Job& job) {
  std::vector<std::exception_ptr> failed(n);
  std::vector<std::thread> pool;
  pool.reserve(n);
  for (size_t k = 0; k < n; ++k)
    pool.emplace_back([&, k] {
      try {
        job(k);
      } catch (...) {
        failed[k] = std::current_exception();
      }
    });
  for (std::thread& th : pool) th.join();
  return failed;
}

constexpr size_t kMaxParts = 8;

bool Verifier::ScanInParts(int32_t t, MovedRows* moved) {
  if (!Split(t)) return false;
  TableState& ts = tables_[t];
  const size_t n = ts.data_pages.size();
  const size_t parts = std::min(kMaxParts, n / options_.split_pages);
  if (parts < 2) return false;
  struct Part : HelperPart {
    MovedRows moved;
  };
  std::vector<Part> ps(parts);
  for (Part& part : ps) {
    StartHelper(part);
    Verifier& h = *part.v;
    h.keys_.resize(keys_.size());
    for (size_t r = 0; r < keys_.size(); ++r) {
      h.keys_[r].keydef = keys_[r].keydef;
      h.keys_[r].other_keydef = keys_[r].other_keydef;
    }
    h.key_slot_ = key_slot_;
    h.index_columns_ = index_columns_;
    h.key_values_ = key_values_;
    h.key_unknown_ = key_unknown_;
    h.key_units_.assign(key_units_.size(), std::u16string());
    h.key_text_.assign(key_text_.size(), nullptr);
    h.lv_pages_ = lv_pages_;
    h.lv_budget_ = lv_budget_;
  }
  std::vector<std::exception_ptr> failed =
      RunBeside(parts, [&](size_t k) { ps[k].v->ScanPages(t, n * k / parts, n * (k + 1) / parts, &ps[k].moved); });
  // The parts saw each other's work only through the long-value rows and
  // moved-to copies they reached, and the shared budget of long-value
  // bytes: when none of that was shared or exhausted, one thread would
  // have found exactly what the parts found.
  uint64_t requested = 0;
  std::unordered_set<uint32_t> lv_rows, targets;
  for (size_t k = 0; k < parts; ++k) {
    if (failed[k]) return false;
    requested += ps[k].v->lv_requested_;
    for (uint32_t r : ps[k].v->lv_rows_used_)
      if (!lv_rows.insert(r).second) return false;
    for (uint32_t r : ps[k].moved.targets)
      if (!targets.insert(r).second) return false;
  }
  if (requested > lv_budget_) return false;
  const uint64_t budget = lv_budget_;
  {
    size_t rows = ts.rows.size();
    std::vector<size_t> key_bytes(keys_.size());
    for (size_t r = 0; r < keys_.size(); ++r) key_bytes[r] = keys_[r].bytes.size();
    for (Part& part : ps) {
      rows += part.out.rows.size();
      for (size_t r = 0; r < keys_.size(); ++r) key_bytes[r] += part.v->keys_[r].bytes.size();
    }
    ts.rows.reserve(rows);
    for (size_t r = 0; r < keys_.size(); ++r) {
      keys_[r].bytes.reserve(key_bytes[r]);
      keys_[r].ends.reserve(rows);
      keys_[r].unknown.reserve(rows);
    }
  }
  for (Part& part : ps) {
    TableState& o = part.out;
    ts.rows.insert(ts.rows.end(), o.rows.begin(), o.rows.end());
    for (size_t r = 0; r < keys_.size(); ++r) {
      RowKeys& to = keys_[r];
      RowKeys& from = part.v->keys_[r];
      const size_t base = to.bytes.size();
      for (auto& [row, key] : from.other) to.other.emplace(to.ends.size() + row, std::move(key));
      to.bytes.insert(to.bytes.end(), from.bytes.begin(), from.bytes.end());
      for (size_t e : from.ends) to.ends.push_back(base + e);
      to.unknown.insert(to.unknown.end(), from.unknown.begin(), from.unknown.end());
      from = RowKeys();  // given back part by part
    }
    ts.space.data_pages += o.space.data_pages;
    ts.space.data_capacity += o.space.data_capacity;
    ts.space.live_row_bytes += o.space.live_row_bytes;
    ts.space.live_long_value_bytes += o.space.live_long_value_bytes;
    ts.max_row_length = std::max(ts.max_row_length, o.max_row_length);
    ts.lv_small_bytes += o.lv_small_bytes;
    ts.lv_small_count += o.lv_small_count;
    ts.lv_max_small = std::max(ts.lv_max_small, o.lv_max_small);
    ts.lv_chain_pages += o.lv_chain_pages;
    o.rows = {};
    for (Finding& fd : o.findings) Admit(t, std::move(fd));
    moved->copies.insert(moved->copies.end(), part.moved.copies.begin(), part.moved.copies.end());
    lv_budget_ -= std::min(lv_budget_, budget - part.v->lv_budget_);
  }
  moved->targets = std::move(targets);
  lv_rows_used_ = std::move(lv_rows);
  lv_requested_ += requested;
  return true;
}

void Verifier::CheckIndexes(int32_t t) {
  TableState& ts = tables_[t];
  const std::vector<RealIndexDef>& indexes = ts.def->real_indexes;
  if (!Split(t) || indexes.size() < 2) {
    for (const RealIndexDef& idx : indexes) CheckIndex(t, idx);
    return;
  }
  // Each index is walked by a helper that sees the pages claimed before
  // the indexes; one that reaches a page an earlier index claimed is
  // walked again here, after the earlier ones, as one thread would.
  std::vector<HelperPart> ps(indexes.size());
  std::atomic<size_t> next{0};
  const size_t threads = std::min(kMaxParts, indexes.size());
  std::vector<std::exception_ptr> failed(indexes.size());
  std::vector<std::exception_ptr> pool_failed = RunBeside(threads, [&](size_t) {
    for (size_t k; (k = next.fetch_add(1)) < ps.size();) {
      HelperPart& part = ps[k];
      try {
        StartHelper(part);
        part.v->base_owners_ = &owners_;
        part.v->first_rows_ = &first_row_on_page_;
        part.v->index_keys_ = &keys_;
        part.v->open_ = open_;
        part.v->CheckIndex(t, indexes[k]);
      } catch (...) {
        failed[k] = std::current_exception();
      }
      // Its file and claims are given back as soon as the walk ends.
      part.pages.reset();
      if (part.v) part.v->overlay_ = {};
    }
  });
  for (const std::exception_ptr& e : pool_failed)
    if (e) std::rethrow_exception(e);
  // Pages claimed by the indexes merged so far: true while every claim of
  // the page was for usage-map rows, which share host pages and give the
  // same outcome whoever made the first.
  std::unordered_map<uint32_t, bool> claimed;
  auto record = [&](const TableState::ClaimRecord& c) {
    auto [it, fresh] = claimed.emplace(c.page, c.kind == Owner::kMapHost);
    if (!fresh) it->second = it->second && c.kind == Owner::kMapHost;
  };
  for (size_t k = 0; k < ps.size(); ++k) {
    TableState& o = ps[k].out;
    bool independent = !failed[k];
    for (size_t c = 0; independent && c < o.claims.size(); ++c) {
      auto it = claimed.find(o.claims[c].page);
      independent = it == claimed.end() || (it->second && o.claims[c].kind == Owner::kMapHost);
    }
    if (!independent) {
      const size_t before = ts.claims.size();
      CheckIndex(t, indexes[k]);
      for (size_t c = before; c < ts.claims.size(); ++c) record(ts.claims[c]);
      continue;
    }
    for (TableState::ClaimRecord& c : o.claims) {
      record(c);
      TakeClaim(t, std::move(c));
    }
    for (Finding& fd : o.findings) Admit(t, std::move(fd));
    ts.map_rows += o.map_rows;
    ts.space.index_pages += o.space.index_pages;
    ts.space.index_entry_bytes += o.space.index_entry_bytes;
    ts.space.index_capacity += o.space.index_capacity;
    ts.max_entry_length = std::max(ts.max_entry_length, o.max_entry_length);
    ts.stale.insert(ts.stale.end(), o.stale.begin(), o.stale.end());
  }
}

void Verifier::CheckRow(int32_t t, uint32_t page, unsigned slot, ByteSpan row, RowPointer addr) {
  TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  RowLayout layout;
  std::string err;
  if (!ParseRowLayout(f_, d, row, &layout, &err)) {
    Error(FindingKind::kRowStructure, t, page, static_cast<int>(slot), "the row does not fit the table: " + err);
    return;
  }
  if (layout.col_count > d.max_cols) {
    Error(FindingKind::kRowStructure, t, page, static_cast<int>(slot),
          "the row has " + std::to_string(layout.col_count) + " columns, the table at most " +
              std::to_string(d.max_cols));
    return;
  }
  if (layout.var_count > d.num_var_cols) {
    Error(FindingKind::kRowStructure, t, page, static_cast<int>(slot),
          "the row has " + std::to_string(layout.var_count) + " variable columns, the table at most " +
              std::to_string(d.num_var_cols));
    return;
  }
  bool ok = true;
  // Sized by the live columns, not by max_cols: a damaged count must not
  // make every row cost 65535 steps.
  std::vector<bool>& present = present_;
  present.assign(ts.column_slots, false);
  for (const ColumnDef& c : d.columns) {
    FieldBytes fb;
    if (!LocateField(f_, c, layout, row, &fb, &err)) {
      Error(FindingKind::kRowStructure, t, page, static_cast<int>(slot), "column '" + c.name + "': " + err);
      ok = false;
      break;
    }
    if (c.col_num < present.size()) present[c.col_num] = fb.present;
    // A value some index key is made of: decoded as Database::DecodeRow
    // does (a memo's text once its value has been followed below).
    const int key_at = key_slot_[static_cast<size_t>(&c - d.columns.data())];
    if (key_at >= 0) {
      Value& v = key_values_[key_at];
      key_text_[key_at] = nullptr;
      if (c.type == kTypeText && fb.present && UnitsForKey(fb.bytes, key_at)) {
        v = Value::Null(c.type);
        v.null = false;
      } else {
        v = c.is_long_value() ? Value::Null(c.type) : DecodeFixedOrVarValue(f_, c, fb, code_page_);
      }
      key_unknown_[key_at] = !v.error.empty();
    }
    if (!fb.present || c.type == kTypeBoolean) continue;
    if (c.is_long_value()) {
      Bytes* keep = key_at >= 0 ? &lv_key_bytes_ : nullptr;
      bool whole = CheckLongValue(t, c, page, slot, fb.bytes, keep);
      if (keep) {
        Value& v = key_values_[key_at];
        v.null = false;
        if (whole && !UnitsForKey(*keep, key_at))
          v.text = f_.jet4() ? DecodeJet4Text(*keep) : DecodeCodePage(*keep, code_page_);
        key_unknown_[key_at] = !whole;  // the damage is reported as a long-value finding
      }
      continue;
    }
    // Only a value in a variable slot can be too short for its type (the
    // fixed area hands out exactly the type's size); text and binary
    // values have no size rule. Decoding the others would only cost time.
    if (c.fixed() || c.type == kTypeText || c.type == kTypeBinary) continue;
    Value v = DecodeFixedOrVarValue(f_, c, fb, code_page_);
    if (!v.error.empty()) {
      Error(FindingKind::kRowStructure, t, page, static_cast<int>(slot), "column '" + c.name + "': " + v.error);
      ok = false;
      break;
    }
  }
  if (!ok) return;
  // Which indexes must list this row: all, except ignore-nulls indexes
  // when every key column is null.
  uint32_t expect = 0, nulls = 0;
  for (size_t r = 0; r < index_columns_.size(); ++r) {
    bool all_null = true, some_null = false;
    for (const IndexColumnUse& ic : index_columns_[r]) {
      bool has = ic.use == IndexColumnUse::kAlways ||
                 (ic.use == IndexColumnUse::kIfPresent && ic.col_num < present.size() && present[ic.col_num]);
      all_null = all_null && !has;
      some_null = some_null || !has;
    }
    if (!(d.real_indexes[r].ignore_nulls() && all_null)) expect |= 1u << r;
    if (some_null) nulls |= 1u << r;
  }
  AddRowKeys(t, page, slot);
  TableState& out = Out(t);
  out.rows.push_back(LiveRow{addr.Stored(), expect, nulls});
  out.space.live_row_bytes += row.size() + 2;
  out.max_row_length = std::max(out.max_row_length, row.size());
}

bool Verifier::CheckLongValue(int32_t t, const ColumnDef& col, uint32_t page, unsigned slot, ByteSpan field,
                              Bytes* keep) {
  TableState& ts = Out(t);
  const int row = static_cast<int>(slot);
  std::string cn = "column '" + col.name + "'";
  LongValueRef ref = ParseLongValueRef(field);
  if (!ref.valid) {
    Error(FindingKind::kLongValue, t, page, row, cn + ": the long-value header cannot be decoded");
    return false;
  }
  if (ref.kind == LongValueRef::kInline) {
    if (ref.inline_data.size() < ref.length)
      Error(FindingKind::kLongValue, t, page, row,
            cn + ": the inline value claims " + std::to_string(ref.length) + " bytes but holds " +
                std::to_string(ref.inline_data.size()));
    else if (keep)
      keep->assign(ref.inline_data.begin(), ref.inline_data.begin() + ref.length);
    return ref.inline_data.size() >= ref.length;
  }
  // The first row must be on a long-value page of this column.
  auto col_pages = lv_pages_.find(col.col_num);
  auto on_column_page = [&](uint32_t p) {
    return col_pages != lv_pages_.end() && std::binary_search(col_pages->second.begin(), col_pages->second.end(), p);
  };
  if (!on_column_page(ref.first.page)) {
    Error(FindingKind::kLongValue, t, page, row,
          cn + ": the value points to " + PointerText(ref.first) + ", not a long-value page of the column (" +
              WhatPageHolds(ref.first.page) + ")");
    return false;
  }
  if (lv_rows_used_.count(ref.first.Stored())) {
    Error(FindingKind::kLongValue, t, page, row,
          cn + ": the value starts at " + PointerText(ref.first) + ", which another value already uses");
    return false;
  }
  if (ref.length > lv_budget_) {
    // Bounded work: a file cannot make the verifier read more long-value
    // bytes than a small multiple of its own size.
    Add(Severity::kInfo, FindingKind::kLongValue, t, page, row,
        cn + ": not followed; the long values read so far exceed what the file can hold");
    return false;
  }
  lv_requested_ += ref.length;
  LongValueData data = ReadLongValue(pages_, ref, ref.length);
  lv_budget_ -= std::min<uint64_t>(lv_budget_, data.bytes.size());
  for (RowPointer r : data.rows) {
    if (!on_column_page(r.page)) {
      Error(FindingKind::kLongValue, t, page, row,
            cn + ": the value's chain reaches " + PointerText(r) + ", not a long-value page of the column");
      return false;
    }
    if (!lv_rows_used_.insert(r.Stored()).second) {
      Error(FindingKind::kLongValue, t, page, row,
            cn + ": the value's chain reaches " + PointerText(r) + ", which another value already uses");
      return false;
    }
  }
  if (!data.error.empty()) {
    Error(FindingKind::kLongValue, t, page, row, cn + ": " + data.error);
    return false;
  }
  if (data.bytes.size() != ref.length) {
    Error(FindingKind::kLongValue, t, page, row,
          cn + ": the value claims " + std::to_string(ref.length) + " bytes but its rows hold " +
              std::to_string(data.bytes.size()));
    return false;
  }
  if (!data.flagged_row.IsNull()) {
    // Other readers take the entry as it is, flags and all, and read other
    // bytes (or loop); a rewrite stores the row without them.
    Finding& fd = Error(FindingKind::kLongValue, t, page, row,
                        cn + ": the offset entry of the value's " + PointerText(data.flagged_row) +
                            " carries flag bits, which long-value rows never have");
    fd.repair_loses = "";
  }
  // Space: a value of one row packs with others; a chain takes full pages.
  const size_t chunk = f_.page_size - f_.data_header_length - 2 - 4;
  ts.space.live_long_value_bytes += ref.length + 2 * data.rows.size() + (ref.kind == LongValueRef::kChain ? 4 * data.rows.size() : 0);
  if (ref.kind == LongValueRef::kSingle || ref.length + 4 <= chunk) {
    ts.lv_small_bytes += ref.length + 2 + (ref.kind == LongValueRef::kChain ? 4 : 0);
    ts.lv_small_count++;
    ts.lv_max_small = std::max<size_t>(ts.lv_max_small, ref.length + 4);
  } else {
    ts.lv_chain_pages += static_cast<uint32_t>(ref.length / chunk);
    size_t tail = ref.length % chunk;
    if (tail) {
      ts.lv_small_bytes += tail + 6;
      ts.lv_small_count++;
      ts.lv_max_small = std::max(ts.lv_max_small, tail + 4);
    }
  }
  if (keep) *keep = std::move(data.bytes);
  return true;
}

void Verifier::PrepareKeys(int32_t t) {
  const TableDef& d = *tables_[t].def;
  const std::vector<const ColumnDef*> by_number = d.ColumnsByNumber();
  key_slot_.assign(d.columns.size(), -1);
  key_values_.assign(by_number.size(), Value());
  key_unknown_.assign(by_number.size(), false);
  key_units_.assign(by_number.size(), std::u16string());
  key_text_.assign(by_number.size(), nullptr);
  // As many indexes as the row masks track; a definition with more is
  // reported as damaged.
  keys_.assign(std::min<size_t>(d.real_indexes.size(), 32), RowKeys());
  index_columns_.assign(keys_.size(), {});
  for (size_t r = 0; r < keys_.size(); ++r)
    for (const IndexColumn& ic : d.real_indexes[r].columns) {
      const ColumnDef* c = d.FindColumn(ic.col_num);
      index_columns_[r].push_back({ic.col_num, !c                           ? IndexColumnUse::kNever
                                               : c->type == kTypeBoolean ? IndexColumnUse::kAlways
                                                                         : IndexColumnUse::kIfPresent});
    }
  for (size_t r = 0; r < keys_.size(); ++r) {
    const RealIndexDef& idx = d.real_indexes[r];
    if (std::optional<std::string> why = UnsupportedIndexReason(f_.version, d, idx)) {
      // Nothing is known to be wrong, but repair, which rebuilds every
      // index from the rows, could not rebuild this one either.
      Add(Severity::kInfo, FindingKind::kIndexKeyMismatch, t, d.page, kNoRow,
          IndexText(d, idx) + ": its entries are not compared with the keys of their rows (" + *why + ")")
          .repairable = false;
      continue;
    }
    keys_[r].keydef = ResolveIndexKey(f_.version, d, idx);
    keys_[r].other_keydef = PerCharacterKeyDef(*keys_[r].keydef);
    for (size_t at : keys_[r].keydef->value_index)
      key_slot_[static_cast<size_t>(by_number[at] - d.columns.data())] = static_cast<int>(at);
  }
}

void Verifier::AddRowKeys(int32_t t, uint32_t page, unsigned slot) {
  for (size_t r = 0; r < keys_.size(); ++r) {
    RowKeys& k = keys_[r];
    if (!k.keydef) continue;
    bool unknown = false;
    for (size_t at : k.keydef->value_index) unknown = unknown || key_unknown_[at];
    if (!unknown) {
      const size_t before = k.bytes.size();
      try {
        AppendIndexKey(*k.keydef, key_values_, key_text_, &k.bytes);
        if (k.other_keydef && KeyFormsMayDiffer(*k.keydef, key_values_, key_text_)) {
          Bytes other;
          AppendIndexKey(*k.other_keydef, key_values_, key_text_, &other);
          if (!std::equal(other.begin(), other.end(), k.bytes.begin() + before, k.bytes.end()))
            k.other.emplace(k.ends.size(), std::move(other));
        }
      } catch (const jet::Error& e) {
        // A value the encoder refuses (it does not fit its column).
        if (e.code() != ErrorCode::kInvalidArgument) throw;
        k.bytes.resize(before);
        unknown = true;
        Error(FindingKind::kIndexKeyMismatch, t, page, static_cast<int>(slot),
              IndexText(*tables_[t].def, tables_[t].def->real_indexes[r]) +
                  ": the key of this row cannot be built from its values: " + e.what());
      }
    }
    k.ends.push_back(k.bytes.size());
    k.unknown.push_back(unknown);
  }
}

void Verifier::CompareKey(int32_t t, uint32_t page, const std::string& what, const RowKeys& keys, size_t row,
                          const IndexEntry& e) {
  if (row >= keys.unknown.size() || keys.unknown[row] || e.whole.size() < 4) return;
  const size_t from = row ? keys.ends[row - 1] : 0;
  ByteSpan want(keys.bytes.data() + from, keys.ends[row] - from);
  ByteSpan have(e.whole.data(), e.whole.size() - 4);
  if (std::equal(have.begin(), have.end(), want.begin(), want.end())) return;
  if (auto it = keys.other.find(row);
      it != keys.other.end() && std::equal(have.begin(), have.end(), it->second.begin(), it->second.end())) {
    // Another writer's entry: Seek in Access's form may miss it, but nothing
    // else is wrong, and a compaction copies it as it is.
    Warn(FindingKind::kIndexKeyMismatch, t, page, kNoRow,
         what + ": the entry for " + PointerText(e.row) + " is " + kOtherFormText);
    return;
  }
  Error(FindingKind::kIndexKeyMismatch, t, page, kNoRow,
        what + ": the entry for " + PointerText(e.row) + " holds the key " + KeyText(have) +
            ", but the row's values encode to " + KeyText(want));
}

struct TreeLeaf {
  uint32_t page;
  uint32_t prev, next;
};

// A page still to walk. A child's entries must lie above the separator
// before it and at or below its own separator in the parent. Access writes
// each separator equal to the child's last entry; writers that delete
// entries may leave it larger, which searches tolerate, so only the bounds
// are checked.
struct IndexFrame {
  uint32_t page;
  int depth;
  std::optional<Bytes> lower;  // entries must sort after this
  std::optional<Bytes> upper;  // and not after this
};

// A depth-first walk of an index tree, or of some of its subtrees (on a
// helper). Each page is entered at most once; the depth is bounded; leaves
// are collected in key order.
struct IndexWalk {
  std::string what;
  const RowKeys* keys = nullptr;  // the keys the rows encode to, if known
  const UsageMap* map = nullptr;
  uint32_t bit = 0;
  bool unique = false;
  std::vector<IndexFrame> stack;
  std::unordered_set<uint32_t> entered;
  std::vector<uint32_t> tree_pages;
  std::vector<TreeLeaf> leaves;
  std::vector<bool> seen;  // rows an entry names
  bool list_seen = false;  // a part: also lists them in seen_rows
  std::vector<uint32_t> seen_rows;
  Bytes prev_entry;  // the last leaf entry so far
  bool have_prev = false, prev_keyed = false;
  bool broken = false;
  uint64_t entry_bytes = 0;
  size_t max_entry = 0;
  IndexPage page_buffer;  // reused from page to page
  // A part's first leaf entry, checked against the entry before it when
  // the part is merged, and how many findings the part had made by then.
  bool has_first = false;
  Bytes first_entry;
  uint32_t first_page = 0;
  bool first_keyed = false;
  size_t first_mark = 0;
};

std::string UniqueMessage(const std::string& what, RowPointer row, const Bytes& prev) {
  return what + " is unique, but " + PointerText(row) + " has the same key as " +
         PointerText(RowPointer{LoadU24BE(&prev[prev.size() - 4]), prev.back()});
}

void Verifier::StepIndex(int32_t t, IndexWalk& w) {
  const TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  const std::string& what = w.what;
  IndexFrame fr = std::move(w.stack.back());
  w.stack.pop_back();
  uint32_t p = fr.page;
  if (!InFile(p)) {
    Error(FindingKind::kPageOutOfRange, t, p, kNoRow, what + " links to " + PageText(p) + ", past the end of the file");
    w.broken = true;
    return;
  }
  if (!w.entered.insert(p).second) {
    Error(FindingKind::kIndexStructure, t, p, kNoRow, what + " reaches " + PageText(p) + " twice (a loop)");
    w.broken = true;
    return;
  }
  if (fr.depth > 16) {
    Error(FindingKind::kIndexStructure, t, p, kNoRow, what + " is deeper than 16 levels");
    w.broken = true;
    return;
  }
  if (!Claim(p, Owner::kIndex, t, what + " of table '" + ts.entry.name + "'")) {
    w.broken = true;
    return;
  }
  w.tree_pages.push_back(p);
  PageRef ref = pages_.Page(p);
  ParseIndexPageInto(f_, p, ByteSpan(*ref), &w.page_buffer);
  const IndexPage& ip = w.page_buffer;
  if (ip.type != kPageIndexLeaf && ip.type != kPageIndexNode) {
    Error(FindingKind::kPageType, t, p, kNoRow,
          what + " reaches " + PageText(p) + ", which is not an index page (type " + std::to_string(ip.type) + ")")
        .repair_loses = "";  // repair rebuilds every index from the rows
    w.broken = true;
    return;
  }
  if (!ip.error.empty()) {
    Error(FindingKind::kIndexStructure, t, p, kNoRow, what + ": " + ip.error);
    w.broken = true;
    return;
  }
  if (ip.owner != d.page)
    Error(FindingKind::kIndexStructure, t, p, kNoRow,
          what + ": the page names table page " + std::to_string(ip.owner) + " as its owner");
  if (w.map && !w.map->Contains(p))
    Error(FindingKind::kUsageMap, t, p, kNoRow, what + "'s usage map does not list its tree " + PageText(p));
  size_t stored = 0;
  for (const IndexEntry& e : ip.entries) stored = std::max<size_t>(stored, e.stored_end);
  w.entry_bytes += stored;
  // Header fields writers keep consistent; their use by the engine is
  // not known, so a wrong value is worth a warning, not an error. (The
  // level byte is not checked: Access sets it on intermediate pages, other
  // writers leave it 0.)
  if (ip.jet4_unknown != 0)
    Warn(FindingKind::kIndexStructure, t, p, kNoRow, what + ": header bytes 8-11 are not zero");
  if (ip.free_space != f_.page_size - f_.index_entry_area - stored)
    Warn(FindingKind::kIndexStructure, t, p, kNoRow,
         what + ": the page says it has " + std::to_string(ip.free_space) + " free bytes; its entries leave " +
             std::to_string(f_.page_size - f_.index_entry_area - stored));
  if (!ip.entries.empty()) {
    auto key_part = [&](const IndexEntry& e) {
      return ip.leaf() ? e.whole : Bytes(e.whole.begin(), e.whole.end() - 4);
    };
    if (fr.lower && !(*fr.lower < key_part(ip.entries.front())))
      Error(FindingKind::kIndexOrder, t, p, kNoRow,
            what + ": the first entry of " + PageText(p) + " does not sort after the parent's separator before it");
    if (fr.upper && *fr.upper < key_part(ip.entries.back()))
      Error(FindingKind::kIndexOrder, t, p, kNoRow,
            what + ": the last entry of " + PageText(p) + " sorts after the parent's separator for it");
  }
  if (ip.leaf()) {
    if (ip.tail != 0) Error(FindingKind::kIndexStructure, t, p, kNoRow, what + ": a leaf page has a tail pointer");
    w.leaves.push_back(TreeLeaf{p, ip.prev, ip.next});
    for (const IndexEntry& e : ip.entries) {
      w.max_entry = std::max(w.max_entry, e.whole.size());
      if (!w.have_prev && !w.has_first) {
        w.has_first = true;
        w.first_entry = e.whole;
        w.first_page = p;
        w.first_mark = local_ ? local_->findings.size() : 0;
      }
      if (w.have_prev && !(w.prev_entry < e.whole)) {
        Error(FindingKind::kIndexOrder, t, p, kNoRow,
              what + ": an entry for " + PointerText(e.row) + " does not sort after the entry before it");
      }
      const LiveRow* it = FindRow(tables_[t], e.row);
      // A unique index holds each key once; rows with a null key column
      // are exempt (Access lets several of them share a key).
      const bool keyed = it && !(it->null_mask & w.bit);
      if (!w.have_prev) w.first_keyed = keyed;
      if (w.unique && w.have_prev && w.prev_keyed && keyed && SameKey(e.whole, w.prev_entry)) {
        Error(FindingKind::kIndexUnique, t, p, kNoRow, UniqueMessage(what, e.row, w.prev_entry)).repair_loses =
            kUniqueLoss;
      }
      w.prev_entry.assign(e.whole.begin(), e.whole.end());
      w.prev_keyed = keyed;
      w.have_prev = true;
      if (!it) {
        std::string slots;  // when the page has no such slot at all, how many it has
        if (InFile(e.row.page) && (*pages_.Page(e.row.page))[0] == kPageData) {
          const size_t n = ParseDataPage(f_, ByteSpan(*pages_.Page(e.row.page))).slots.size();
          if (e.row.row >= n) slots = " (" + PageText(e.row.page) + " has " + std::to_string(n) + " row slots)";
        }
        Error(FindingKind::kIndexEntryDangling, t, p, kNoRow,
              what + ": an entry names " + PointerText(e.row) + ", which is no live row of the table" + slots);
        continue;
      }
      const size_t row = static_cast<size_t>(it - ts.rows.data());
      if (w.seen[row]) {
        Error(FindingKind::kIndexEntryDangling, t, p, kNoRow, what + ": a second entry names " + PointerText(e.row));
      } else {
        w.seen[row] = true;
        if (w.list_seen) w.seen_rows.push_back(static_cast<uint32_t>(row));
        if (w.keys) CompareKey(t, p, what, *w.keys, row, e);
      }
    }
    return;
  }
  // Intermediate page: children are the listed entries' pages, then the
  // tail. Push in reverse so that the left-most child is walked first.
  std::vector<Bytes> seps;
  seps.reserve(ip.entries.size());
  for (const IndexEntry& e : ip.entries) seps.emplace_back(e.whole.begin(), e.whole.end() - 4);
  if (ip.tail == 0) {
    Error(FindingKind::kIndexStructure, t, p, kNoRow, what + ": an intermediate page has no tail");
  } else {
    w.stack.push_back(IndexFrame{ip.tail, fr.depth + 1, seps.empty() ? fr.lower : std::optional<Bytes>(seps.back()),
                                 fr.upper});
  }
  for (size_t i = ip.entries.size(); i-- > 0;) {
    std::optional<Bytes> lower = i ? std::optional<Bytes>(seps[i - 1]) : fr.lower;
    w.stack.push_back(IndexFrame{ip.entries[i].child, fr.depth + 1, std::move(lower), seps[i]});
  }
}

void Verifier::WalkSubtreesBeside(int32_t t, IndexWalk& w, size_t claims_before) {
  // The subtrees in walk order, in contiguous groups, one per helper.
  std::vector<IndexFrame> order(std::make_move_iterator(w.stack.rbegin()), std::make_move_iterator(w.stack.rend()));
  w.stack.clear();
  // The indexes of the table are walked side by side too: fewer parts
  // each when there are many.
  const size_t indexes = std::max<size_t>(1, tables_[t].def->real_indexes.size());
  const size_t parts = std::min(order.size(), std::clamp<size_t>(2 * kMaxParts / indexes, 2, kMaxParts));
  struct Part : HelperPart {
    IndexWalk walk;
  };
  std::vector<Part> ps(parts);
  for (size_t k = 0; k < parts; ++k) {
    IndexWalk& pw = ps[k].walk;
    pw.what = w.what;
    pw.keys = w.keys;
    pw.map = w.map;
    pw.bit = w.bit;
    pw.unique = w.unique;
    pw.list_seen = true;
    for (size_t i = order.size() * (k + 1) / parts; i-- > order.size() * k / parts;) pw.stack.push_back(order[i]);
  }
  std::vector<std::exception_ptr> failed = RunBeside(parts, [&](size_t k) {
    Part& part = ps[k];
    StartHelper(part);
    part.v->base_owners_ = base_owners_ ? base_owners_ : &owners_;
    part.v->first_rows_ = first_rows_;
    part.v->index_keys_ = index_keys_;
    IndexWalk& pw = part.walk;
    pw.seen.assign(w.seen.size(), false);
    while (!pw.stack.empty() && !pw.broken) part.v->StepIndex(t, pw);
    part.pages.reset();
    part.v->overlay_ = {};
  });
  // Pages this walk has claimed so far (usage-map host pages apart: they
  // are shared, and whoever claims first, the outcome is the same).
  std::unordered_set<uint32_t> claimed;
  TableState& out = Out(t);
  for (size_t c = claims_before; c < out.claims.size(); ++c)
    if (out.claims[c].kind != Owner::kMapHost) claimed.insert(out.claims[c].page);
  for (size_t k = 0; k < parts; ++k) {
    Part& part = ps[k];
    IndexWalk& pw = part.walk;
    // A part that stopped, or met a page or a row the walk before it had
    // reached, is walked here again, with the rest, as one thread would.
    bool independent = !failed[k] && !pw.broken;
    for (size_t c = 0; independent && c < part.out.claims.size(); ++c)
      independent = part.out.claims[c].kind == Owner::kMapHost || !claimed.count(part.out.claims[c].page);
    for (size_t i = 0; independent && i < pw.seen_rows.size(); ++i) independent = !w.seen[pw.seen_rows[i]];
    if (!independent) {
      for (size_t i = order.size(); i-- > order.size() * k / parts;) w.stack.push_back(std::move(order[i]));
      return;
    }
    // The part's first entry against the entry before it.
    std::vector<Finding> boundary;
    if (pw.has_first && w.have_prev) {
      RowPointer first{LoadU24BE(&pw.first_entry[pw.first_entry.size() - 4]), pw.first_entry.back()};
      if (!(w.prev_entry < pw.first_entry))
        boundary.push_back(Make(Severity::kError, FindingKind::kIndexOrder, t, pw.first_page, kNoRow,
                                w.what + ": an entry for " + PointerText(first) +
                                    " does not sort after the entry before it"));
      if (w.unique && w.prev_keyed && pw.first_keyed && SameKey(pw.first_entry, w.prev_entry)) {
        boundary.push_back(Make(Severity::kError, FindingKind::kIndexUnique, t, pw.first_page, kNoRow,
                                UniqueMessage(w.what, first, w.prev_entry)));
        boundary.back().repair_loses = kUniqueLoss;
      }
    }
    std::vector<Finding>& found = part.out.findings;
    for (size_t i = 0; i <= found.size(); ++i) {
      if (i == pw.first_mark)
        for (Finding& fd : boundary) Keep(t, std::move(fd));
      if (i < found.size()) Keep(t, std::move(found[i]));
    }
    for (TableState::ClaimRecord& c : part.out.claims) {
      if (c.kind != Owner::kMapHost) claimed.insert(c.page);
      TakeClaim(t, std::move(c));
    }
    w.entered.insert(pw.entered.begin(), pw.entered.end());
    w.tree_pages.insert(w.tree_pages.end(), pw.tree_pages.begin(), pw.tree_pages.end());
    w.leaves.insert(w.leaves.end(), pw.leaves.begin(), pw.leaves.end());
    for (uint32_t r : pw.seen_rows) w.seen[r] = true;
    w.entry_bytes += pw.entry_bytes;
    w.max_entry = std::max(w.max_entry, pw.max_entry);
    if (pw.have_prev) {
      w.prev_entry = std::move(pw.prev_entry);
      w.prev_keyed = pw.prev_keyed;
      w.have_prev = true;
    }
  }
}

void Verifier::CheckIndex(int32_t t, const RealIndexDef& idx) {
  TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  TableState& out = Out(t);
  const size_t claims_before = out.claims.size();
  IndexWalk w;
  w.what = IndexText(d, idx);
  const std::string& what = w.what;
  // The keys its rows encode to (none when they cannot be built).
  const size_t position = static_cast<size_t>(&idx - d.real_indexes.data());
  const std::vector<RowKeys>& all_keys = *index_keys_;
  w.keys = position < all_keys.size() && all_keys[position].keydef ? &all_keys[position] : nullptr;
  w.seen.assign(ts.rows.size(), false);
  std::optional<UsageMap> map = ReadMap(idx.usage_map, t, what);
  out.map_rows += 1;
  w.map = map ? &*map : nullptr;
  w.bit = idx.number < 32 ? 1u << idx.number : 0;
  w.unique = idx.unique();

  uint32_t root = idx.root_page;
  if (!InFile(root) || root < 2) {
    Error(FindingKind::kPageOutOfRange, t, root, kNoRow,
          what + " has its root at " + PageText(root) + ", which is not in the file");
    return;
  }
  if (OwnerOf(root).kind == Owner::kIndex && OwnerOf(root).table == t) {
    Error(FindingKind::kPageClaimedTwice, t, root, kNoRow, what + " shares its root page with another index");
    return;
  }
  w.stack.push_back(IndexFrame{root, 0, std::nullopt, std::nullopt});
  // The root here; in a large table its subtrees side by side.
  StepIndex(t, w);
  if (open_ && Split(t) && !w.broken && w.stack.size() >= 2) WalkSubtreesBeside(t, w, claims_before);
  while (!w.stack.empty() && !w.broken) StepIndex(t, w);

  std::vector<uint32_t>& tree_pages = w.tree_pages;
  const std::vector<TreeLeaf>& leaves = w.leaves;
  out.space.index_pages += static_cast<uint32_t>(tree_pages.size());
  out.space.index_entry_bytes += w.entry_bytes;
  out.space.index_capacity += uint64_t{tree_pages.size()} * (f_.page_size - f_.index_entry_area);
  out.max_entry_length = std::max(out.max_entry_length, w.max_entry);
  if (w.broken) return;
  // Leaf chain: each leaf links to its neighbours in key order.
  for (size_t i = 0; i < leaves.size(); ++i) {
    uint32_t want_prev = i ? leaves[i - 1].page : 0;
    uint32_t want_next = i + 1 < leaves.size() ? leaves[i + 1].page : 0;
    if (leaves[i].prev != want_prev || leaves[i].next != want_next) {
      Error(FindingKind::kIndexStructure, t, leaves[i].page, kNoRow,
            what + ": the leaf links to " + std::to_string(leaves[i].prev) + " / " + std::to_string(leaves[i].next) +
                " instead of its neighbours " + std::to_string(want_prev) + " / " + std::to_string(want_next));
      break;
    }
  }
  // Map pages outside the tree: freed pages the map still lists.
  if (map) {
    std::sort(tree_pages.begin(), tree_pages.end());
    for (uint32_t p : map->pages) {
      if (std::binary_search(tree_pages.begin(), tree_pages.end(), p)) continue;
      out.stale.push_back(p);
      Warn(FindingKind::kIndexMapPage, t, p, kNoRow,
           what + "'s usage map lists " + PageText(p) + ", which is not in its tree (a freed page)");
    }
  }
  for (size_t i = 0; i < ts.rows.size(); ++i) {
    const LiveRow& r = ts.rows[i];
    if ((r.expect_mask & w.bit) && !w.seen[i]) {
      RowPointer rp = RowPointer::FromStored(r.pointer);
      Error(FindingKind::kIndexEntryMissing, t, rp.page, rp.row, what + " has no entry for this live row");
    }
  }
}

bool Verifier::CheckUnlistedDataPage(uint32_t p) {
  PageRef ref = pages_.Page(p);
  ByteSpan page(*ref);
  if (page[0] == kPageTableDef) {
    CheckOrphanDefinition(p);
    return false;
  }
  if (page[0] != kPageData) return false;
  auto it = tables_by_tdef_.find(LoadU32(page.data() + 4));
  if (it == tables_by_tdef_.end() || !tables_[it->second].def) return false;
  const unsigned rows = CountedRows(f_, page);
  if (rows == 0) return false;
  tables_[it->second].unlisted.push_back(UnlistedPage{p, rows});
  return true;
}

void Verifier::JudgeUnlistedPages(int32_t t) {
  TableState& ts = tables_[t];
  if (ts.unlisted.empty()) return;
  const std::string table = "table '" + ts.entry.name + "'";
  auto rows_text = [](uint32_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); };
  UnlistedPages sorted = SortUnlistedPages(pages_, *ts.def, ts.map_read, ts.map_unread, ts.listed_rows, ts.unlisted);
  for (const UnlistedPage& u : sorted.unread)
    Error(FindingKind::kUsageMap, t, u.page, kNoRow,
          PageText(u.page) + " is a data page of the table with " + rows_text(u.rows) + ", in use, " +
              (ts.map_read ? "in the part of the table's usage map whose bitmap page cannot be read"
                           : "but the table's usage map cannot be read") +
              ": its rows are invisible (repair finds the table's pages by their owner field)");
  for (const UnlistedPage& u : sorted.hidden)
    Error(FindingKind::kUsageMap, t, u.page, kNoRow,
          PageText(u.page) + " is a data page of the table with " + rows_text(u.rows) +
              " that its usage map does not list, although " +
              (u.indexed ? "the table's indexes name rows on it"
                         : "the stored row count of " + std::to_string(sorted.stored) + " is " +
                               std::to_string(sorted.missing) + " above the rows on the listed pages") +
              ": the map lost this page, and its rows are invisible (repair lists it again)");
  const std::string why =
      sorted.choice.exact
          ? "neither the table's indexes nor its stored row count of " + std::to_string(sorted.stored) +
                " count its rows"
          : "the table's indexes do not name its rows; the stored row count of " + std::to_string(sorted.stored) +
                " is " + std::to_string(sorted.choice.rest) +
                " above the rows found, but no choice of unlisted pages holds exactly that many, so none is taken "
                "for hidden";
  for (const UnlistedPage& u : sorted.left_behind)
    Warn(FindingKind::kPageLeaked, t, u.page, kNoRow,
         PageText(u.page) + " names " + table + " as its owner and holds " + rows_text(u.rows) +
             ", but the table's usage map does not list it and " + why +
             ": a page left behind when Access rewrote the table, holding rows the table no longer has, which "
             "Access does not read (reclaimable space)");
}

void Verifier::CheckOrphanDefinition(uint32_t p) {
  // A definition no catalog row names: a dropped table whose pages were
  // not all freed, or a table whose catalog row was lost. Its data is
  // still there, so repair may want it back; it is no damage by itself.
  try {
    TableDef d = ReadTableDef(pages_, p);
    if (d.columns.empty()) return;
    size_t data_pages = 0;
    try {
      data_pages = ReadUsageMap(pages_, d.usage_map).pages.size();
    } catch (const jet::Error& e) {
      if (e.code() == ErrorCode::kReadFailed) throw;
    }
    Warn(FindingKind::kOrphanTable, -1, p, kNoRow,
         PageText(p) + " holds the definition of a table with " + std::to_string(d.columns.size()) +
             " columns and " + std::to_string(d.num_rows) + " stored rows (its map lists " +
             std::to_string(data_pages) + " pages) that no catalog row names: a dropped table, or a lost catalog row");
  } catch (const jet::Error& e) {
    if (e.code() == ErrorCode::kReadFailed) throw;  // not a whole definition: just a leaked page
  }
}

std::string Verifier::WhatPageHolds(uint32_t p) {
  if (!InFile(p)) return "a page past the end of the file";
  PageRef ref = pages_.Page(p);
  const uint8_t* b = ref->data();
  const uint32_t owner = LoadU32(b + 4);
  std::string what;
  switch (b[0]) {
    case kPageData:
      if (owner == kLvalOwner) {
        what = "a long-value page";
      } else if (owner <= 1) {
        what = "a page of usage maps";
      } else {
        what = "a data page of the table defined on page " + std::to_string(owner);
        for (const TableState& ts : tables_)
          if (ts.entry.tdef_page() == owner) what = "a data page of table '" + ts.entry.name + "'";
      }
      break;
    case kPageTableDef: what = "a table definition page"; break;
    case kPageIndexNode:
    case kPageIndexLeaf: what = "an index page"; break;
    case kPageUsageMap: what = "a usage-map bitmap page"; break;
    default:
      // Type 9 pages carry a long-value page's header; Access leaves them
      // behind among its free pages.
      what = owner == kLvalOwner ? "an old long-value page (type " + std::to_string(b[0]) + ")"
                                 : "a page of type " + std::to_string(b[0]);
  }
  return what;
}

void Verifier::CheckGlobalMapAgainstOwners() {
  auto is_free = [&](uint32_t p) -> std::optional<bool> {
    if (!global_) return std::nullopt;
    if (global_->kind == UsageMap::kInline &&
        (p < global_->start_page || p - global_->start_page >= global_->bitmap_bits))
      return std::nullopt;  // outside the map's window: not described
    return global_->Contains(p);
  };
  uint32_t run_start = 0, run_len = 0;
  auto flush_run = [&] {
    if (run_len == 0) return;
    std::string what = run_len == 1 ? PageText(run_start)
                                    : "pages " + std::to_string(run_start) + "-" +
                                          std::to_string(run_start + run_len - 1) + " (" +
                                          std::to_string(run_len) + " pages)";
    Warn(FindingKind::kPageLeaked, -1, run_start, kNoRow,
         what + " " + (run_len == 1 ? "is in use but belongs" : "are in use but belong") + " to no table, index or map: reclaimable space");
    run_len = 0;
  };
  for (uint32_t p = 0; p < page_count_; ++p) {
    const PageOwner& o = owners_[p];
    std::optional<bool> free = is_free(p);
    bool used = o.kind != Owner::kNone && o.kind != Owner::kStaleIndex;
    if (used && free.value_or(false)) {
      Error(FindingKind::kUsageMap, o.table, p, kNoRow,
            "the global usage map marks " + PageText(p) + " free, but it holds " + OwnerName(o.kind) +
                (o.table >= 0 ? " of table '" + tables_[o.table].entry.name + "'" : std::string()));
    }
    if ((o.kind == Owner::kNone || o.kind == Owner::kStaleIndex) && free.value_or(false)) {
      report_.space.free_pages++;
    } else if (o.kind == Owner::kNone || o.kind == Owner::kStaleIndex) {
      report_.space.leaked_pages++;
      if (o.kind == Owner::kNone) {
        if (CheckUnlistedDataPage(p)) {
          flush_run();  // reported with its table
          continue;
        }
        if (run_len && run_start + run_len == p) ++run_len;
        else {
          flush_run();
          run_start = p;
          run_len = 1;
        }
        continue;
      }
    }
    flush_run();
  }
  flush_run();
  for (int32_t t = 0; t < static_cast<int32_t>(tables_.size()); ++t) JudgeUnlistedPages(t);
}

void Verifier::FinishSpace() {
  SpaceReport& s = report_.space;
  s.page_size = f_.page_size;
  s.total_pages = page_count_;
  const uint64_t data_usable = f_.page_size - f_.data_header_length;
  const uint64_t index_usable = f_.page_size - f_.index_entry_area;
  size_t map_rows = 0;
  for (TableState& ts : tables_) {
    TableSpace& sp = ts.space;
    map_rows += ts.map_rows;
    uint32_t est = sp.tdef_pages ? 1 : 0;
    if (ts.def && ts.def->tdef_len > f_.page_size)
      est += PagesFor(ts.def->tdef_len - f_.page_size, f_.page_size - 8);
    est += PackedPages(sp.live_row_bytes, ts.rows.size(), ts.max_row_length + 2, data_usable);
    if (ts.def && ts.def->real_indexes.size()) {
      uint64_t fill = index_usable > ts.max_entry_length ? index_usable - ts.max_entry_length + 1 : 1;
      uint64_t per_index_bytes = sp.index_entry_bytes;
      uint32_t leaves = std::max<uint32_t>(PagesFor(per_index_bytes, fill),
                                           static_cast<uint32_t>(ts.def->real_indexes.size()));
      uint32_t fanout = static_cast<uint32_t>(std::max<uint64_t>(2, index_usable / (ts.max_entry_length + 4)));
      uint32_t nodes = leaves > ts.def->real_indexes.size() ? PagesFor(leaves, fanout) : 0;
      est += leaves + nodes;
    }
    est += ts.lv_chain_pages + PackedPages(ts.lv_small_bytes, ts.lv_small_count, ts.lv_max_small + 2, data_usable);
    sp.estimated_pages = est;
    s.tables.push_back(sp);
  }
  const uint64_t map_row = f_.jet4() ? 69 + 2 : 133 + 2;
  s.structure_pages = 0;
  for (uint32_t p = 0; p < page_count_; ++p) {
    Owner k = owners_[p].kind;
    s.structure_pages += k == Owner::kHeader || k == Owner::kGlobalMap || k == Owner::kMapHost || k == Owner::kBitmap;
  }
  s.estimated_structure_pages = 2 + std::max<uint32_t>(1, PagesFor(map_rows * map_row, data_usable));
}

void Verifier::MergeClaims(int32_t t) {
  for (const TableState::ClaimRecord& c : tables_[t].claims) {
    PageOwner& o = owners_[c.page];
    if (o.kind == Owner::kNone) {
      o = PageOwner{c.kind, t};
      continue;
    }
    if (c.kind == Owner::kMapHost && (o.kind == Owner::kMapHost || o.kind == Owner::kGlobalMap)) continue;
    if (o.table == t) continue;  // inside one table: reported while checking it
    std::string first = OwnerName(o.kind);
    if (o.table >= 0) first += " of table '" + tables_[o.table].entry.name + "'";
    Error(FindingKind::kPageClaimedTwice, t, c.page, kNoRow,
          PageText(c.page) + " is claimed by " + c.what + " and already by " + first);
  }
}

void Verifier::CheckTables(const FileOpener& open, const std::vector<int32_t>& todo) {
  unsigned threads = options_.threads ? options_.threads : std::min(8u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, todo.size())));
  if (!open) threads = 1;
  // Workers and their page sources are made here, on this thread; the
  // threads then only run them.
  VerifyReport unused;
  std::counting_semaphore<> large_turns(3);
  std::vector<std::unique_ptr<PageSource>> sources;
  std::vector<std::unique_ptr<Verifier>> workers;
  for (unsigned i = 0; i < threads; ++i) {
    PageSource* pages = &pages_;
    if (threads > 1) {
      sources.push_back(std::make_unique<PageSource>(open(), db_.path(), f_, kWorkerCachePages));
      pages = sources.back().get();
    }
    workers.push_back(std::make_unique<Verifier>(db_, *pages, options_, &unused, tables_, /*worker=*/true));
    workers.back()->page_count_ = page_count_;
    if (threads > 1) {
      workers.back()->open_ = open;
      workers.back()->large_turns_ = &large_turns;
    }
    workers.back()->owners_.assign(page_count_, PageOwner{});
  }
  // The largest tables (by their stored row counts) are started first, so
  // that they do not end the run alone; the report does not depend on the
  // order, since the claims are merged in table order afterwards.
  std::vector<int32_t> order = todo;
  auto rows_of = [&](int32_t t) { return tables_[t].def ? uint64_t{tables_[t].def->num_rows} : 0; };
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return rows_of(a) > rows_of(b); });
  std::atomic<size_t> next{0};
  auto work = [&](Verifier& w) {
    for (size_t i; (i = next.fetch_add(1)) < order.size();) w.CheckTable(order[i]);
  };
  if (threads == 1) {
    work(*workers[0]);
    return;
  }
  std::vector<std::thread> pool;
  std::vector<std::exception_ptr> failures(threads);
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      try {
        work(*workers[i]);
      } catch (...) {
        failures[i] = std::current_exception();
        next.store(order.size());  // stop the others soon
      }
    });
  }
  for (std::thread& th : pool) th.join();
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
}

void Verifier::AssembleFindings() {
  auto take = [&](std::vector<Finding>& from) {
    for (Finding& f : from) {
      if (report_.findings.size() >= options_.max_findings) {
        ++report_.suppressed_findings;
        if (f.severity == Severity::kError) ++report_.suppressed_errors;
        continue;
      }
      report_.findings.push_back(std::move(f));
    }
    from.clear();
  };
  take(early_);
  for (TableState& ts : tables_) {
    take(ts.findings);
    report_.suppressed_findings += ts.suppressed;
    report_.suppressed_errors += ts.suppressed_errors;
  }
  take(late_);
}

void Verifier::Run(const FileOpener& open) {
  page_count_ = pages_.page_count();
  owners_.assign(page_count_, PageOwner{});
  if (page_count_ > 0) owners_[0] = PageOwner{Owner::kHeader, -1};
  CheckHeader();
  if (page_count_ > 1) ReadGlobalMap();
  for (const CatalogEntry& e : db_.TableDefinitions()) {
    TableState ts;
    ts.entry = e;
    tables_.push_back(std::move(ts));
  }
  std::map<uint32_t, int32_t>& by_page = tables_by_tdef_;
  std::vector<int32_t> todo;
  for (int32_t t = 0; t < static_cast<int32_t>(tables_.size()); ++t) {
    TableState& ts = tables_[t];
    const CatalogEntry& e = ts.entry;
    if (static_cast<uint32_t>(e.id) > 0x00FFFFFFu) {
      Error(FindingKind::kCatalog, t, kNoPage, kNoRow,
            "the catalog gives the table id " + std::to_string(e.id) + ", which is no page number");
      continue;
    }
    auto [it, fresh] = by_page.emplace(e.tdef_page(), t);
    if (!fresh) {
      Error(FindingKind::kCatalog, t, e.tdef_page(), kNoRow,
            "the catalog gives this table the definition of table '" + tables_[it->second].entry.name + "'");
      continue;
    }
    // Definitions are read here, on one thread (the database caches them).
    if (InFile(e.tdef_page()) && e.tdef_page() >= 2) {
      try {
        ts.def = &db_.GetTableDef(e.tdef_page());
      } catch (const jet::Error& err) {
        if (err.code() == ErrorCode::kReadFailed) throw;
        ts.def_error = err.what();
      }
    }
    todo.push_back(t);
  }
  if (!by_page.count(kCatalogPage))
    Error(FindingKind::kCatalog, -1, kCatalogPage, kNoRow, "the catalog does not list MSysObjects itself");
  CheckReferences(todo);
  CheckTables(open, todo);
  for (int32_t t : todo) MergeClaims(t);
  for (int32_t t : todo)
    for (uint32_t p : tables_[t].stale)
      if (owners_[p].kind == Owner::kNone) owners_[p] = PageOwner{Owner::kStaleIndex, t};
  tables_done_ = true;
  CheckGlobalMapAgainstOwners();
  FinishSpace();
  AssembleFindings();
}

}  // namespace

namespace {

// The one handle of a file that cannot hand out others, read by the
// calling thread alone.
class SharedView final : public RandomAccessFile {
 public:
  explicit SharedView(std::shared_ptr<RandomAccessFile> file) : file_(std::move(file)) {}
  size_t Read(uint64_t offset, size_t n, uint8_t* buf) override { return file_->Read(offset, n, buf); }
  uint64_t Size() const override { return file_->Size(); }

 private:
  std::shared_ptr<RandomAccessFile> file_;
};

VerifyReport Verify(std::unique_ptr<RandomAccessFile> file, const std::string& path, const VerifyOptions& options,
                    const Verifier::FileOpener& open) {
  VerifyReport report;
  report.path = path;
  OpenOptions open_options;
  if (!options.password.empty()) open_options.password = options.password;
  std::unique_ptr<Database> db;
  try {
    db = Database::OpenFile(std::move(file), path, open_options);
  } catch (const jet::Error& e) {
    if (e.code() != ErrorCode::kCorrupt) throw;
    // The header is readable (otherwise the format would be unrecognised)
    // but the catalog is not: that is damage, reported as such.
    Finding fd;
    fd.severity = Severity::kError;
    fd.kind = FindingKind::kCatalog;
    fd.page = kCatalogPage;
    fd.message = std::string("the catalog (MSysObjects) cannot be read: ") + e.what();
    fd.repairable = false;
    fd.repair_loses = "everything: without the catalog no table can be found";
    report.findings.push_back(std::move(fd));
    return report;
  }
  std::vector<TableState> tables;
  Verifier(*db, db->pages(), options, &report, tables, /*worker=*/false).Run(open);
  return report;
}

}  // namespace

VerifyReport VerifyFile(std::unique_ptr<RandomAccessFile> file, const std::string& path,
                        const VerifyOptions& options) {
  return Verify(std::move(file), path, options, nullptr);
}

VerifyReport VerifyOpenFile(std::shared_ptr<RandomAccessFile> file, const std::string& path,
                            const VerifyOptions& options) {
  // Workers read through handles of their own (a handle is not shared
  // between threads), duplicated from the one file: never by name again.
  std::unique_ptr<RandomAccessFile> first = file->Duplicate();
  if (!first) return Verify(std::make_unique<SharedView>(std::move(file)), path, options, nullptr);
  return Verify(std::move(first), path, options, [file] { return file->Duplicate(); });
}

VerifyReport VerifyDatabase(Env* env, const std::string& path, const VerifyOptions& options) {
  const bool lock = options.lock_shared;
  std::shared_ptr<RandomAccessFile> file = env->OpenForRead(path, lock);
  if (!file->Duplicate())  // a file that cannot be shared: each worker opens the name
    return Verify(std::make_unique<SharedView>(std::move(file)), path, options,
                  [env, path, lock] { return env->OpenForRead(path, lock); });
  return VerifyOpenFile(std::move(file), path, options);
}

}  // namespace jet
