#include "jet/write/compact.h"
#include "jet/write/convert.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <cstring>
#include <exception>
#include <future>
#include <thread>
#include <map>
#include <set>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jet/format/data_page.h"
#include "jet/read/database.h"
#include "jet/base/error.h"
#include "jet/format/index_page.h"
#include "jet/format/long_value.h"
#include "jet/write/page_builders.h"
#include "jet/verify/read_check.h"
#include "jet/format/row.h"

namespace jet {

std::string LockFileName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".ldb";
  // Access 2007 and later lock an .accdb with a ".laccdb" file.
  const char* lock = path.compare(dot, std::string::npos, ".accdb") == 0 ? ".laccdb" : ".ldb";
  return path.substr(0, dot) + lock;
}

namespace {

// Columns that hold object ids; a table's id is its definition page, so
// their values follow the tables to their new pages.
struct IdColumn {
  const char* table;
  const char* column;
};
constexpr IdColumn kIdColumns[] = {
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

[[noreturn]] void NeedsRepair(const std::string& path, const std::string& what) {
  throw Error(ErrorCode::kNeedsRepair,
              "The database '" + path + "' needs repair: " + what + ".");
}
[[noreturn]] void Mismatch(const std::string& what) {
  throw Error(ErrorCode::kVerifyFailed, "The compacted database does not match its source: " + what + ".");
}

// The destination file: created exclusively, removed again unless the
// compaction completes. Pages are gathered into runs of consecutive pages
// and each run is written with one call (a few runs are open at a time:
// a table's data pages and its long-value pages grow side by side). The
// calls are made by a thread of the Output's own, in the order the runs
// are handed over (a few are queued at most), so that the copy goes on
// while the file takes them; a failed write therefore surfaces at a later
// WritePage or at Flush(), always before the file is read back.
class Output {
 public:
  Output(Env* env, std::string path, const Format& f) : env_(env), path_(std::move(path)), format_(f) {
    file_ = env_->CreateExclusive(path_);
    try {
      writer_ = std::thread([this] { WriteQueued(); });
    } catch (...) {
      Abandon();  // no destructor runs for an object not made
      throw;
    }
  }
  ~Output() { Abandon(); }

  // Checked before every page is taken.
  void SetCancel(const CancelFlag* cancel) { cancel_ = cancel; }

  void WritePage(uint32_t n, const Bytes& page) {
    if (cancel_) cancel_->Check();
    if (page.size() != format_.page_size) throw Error(ErrorCode::kInternal, "page of the wrong size");
    Run* run = nullptr;
    for (Run& r : runs_)
      if (r.count > 0 && r.first + r.count == n) run = &r;
    if (!run) {
      // A new run in an empty slot, else in place of the oldest.
      Run* oldest = &runs_[0];
      for (Run& r : runs_) {
        if (r.count == 0) {
          oldest = &r;
          break;
        }
        if (r.started < oldest->started) oldest = &r;
      }
      WriteRun(*oldest);
      run = oldest;
      run->first = n;
      run->started = ++runs_started_;
    }
    run->bytes.resize(size_t{run->count + 1} * format_.page_size);
    std::memcpy(run->bytes.data() + size_t{run->count} * format_.page_size, page.data(), page.size());
    ++run->count;
    ++written_;
    if (run->count == kRunPages) WriteRun(*run);
  }
  uint64_t written() const { return written_; }
  // Writes every page still gathered, the runs in the order they were
  // started (so the page handed in last, page 0, is still written last),
  // and waits until the file has taken every one. Raises the error of a
  // failed write.
  void Flush() {
    for (;;) {
      Run* oldest = nullptr;
      for (Run& r : runs_)
        if (r.count > 0 && (!oldest || r.started < oldest->started)) oldest = &r;
      if (!oldest) break;
      WriteRun(*oldest);
    }
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
    if (failed_) std::rethrow_exception(failed_);
  }
  void Finish() {
    Flush();
    StopWriter();
    file_->Sync();
    file_->Close();
    file_.reset();
  }
  void Keep() { kept_ = true; }
  // Removes the file; never throws (a failure to remove is reported by the
  // caller's error, which is already on its way).
  void Abandon() noexcept {
    StopWriter();
    if (kept_ || removed_) return;
    removed_ = true;
    file_.reset();
    try {
      env_->RemoveFile(path_);
    } catch (...) {
    }
  }

 private:
  Env* env_;
  const CancelFlag* cancel_ = nullptr;
  std::string path_;
  const Format& format_;
  static constexpr uint32_t kRunPages = 64;
  static constexpr size_t kMaxQueued = 16;
  struct Run {
    uint32_t first = 0, count = 0;
    uint64_t started = 0;
    Bytes bytes;
  };
  struct Queued {
    uint32_t first = 0, count = 0;
    Bytes bytes;
  };
  // Hands the run to the writer thread (waiting while kMaxQueued runs are
  // queued) and gives the run an empty buffer. Raises the error of an
  // earlier failed write; the run is dropped then (the file is abandoned).
  void WriteRun(Run& r) {
    if (r.count == 0) return;
    const uint32_t count = r.count;
    r.count = 0;
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return queue_.size() < kMaxQueued || failed_; });
    if (failed_) std::rethrow_exception(failed_);
    queue_.push_back(Queued{r.first, count, std::move(r.bytes)});
    r.bytes.clear();
    if (!spare_.empty()) {
      r.bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    changed_.notify_all();
  }
  void WriteQueued() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || stop_; });
      if (queue_.empty()) return;
      Queued q = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      if (!failed_) {
        lock.unlock();
        std::exception_ptr failure;
        try {
          file_->Write(uint64_t{q.first} * format_.page_size, q.bytes.data(), size_t{q.count} * format_.page_size);
        } catch (...) {
          failure = std::current_exception();
        }
        lock.lock();
        if (failure) failed_ = failure;
      }
      busy_ = false;
      q.bytes.clear();
      spare_.push_back(std::move(q.bytes));
      changed_.notify_all();
    }
  }
  void StopWriter() noexcept {
    if (!writer_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    writer_.join();
  }

  std::unique_ptr<WritableFile> file_;
  Run runs_[4];
  uint64_t runs_started_ = 0;
  uint64_t written_ = 0;
  bool kept_ = false;
  bool removed_ = false;
  // Shared with the writer thread, under mu_.
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  std::vector<Bytes> spare_;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr failed_;
  std::thread writer_;
};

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

// One rebuilt index: the pages of its tree, with what the definition and
// the read-back need of its entries (made on the thread that collected
// them).
struct CollectedIndex {
  IndexTree tree;
  uint32_t entries = 0;
  uint32_t distinct = 0;  // distinct keys
  EntryDigest digest;
};

struct TablePlan {
  CatalogEntry entry;
  const TableDef* def = nullptr;
  uint32_t new_page = 0;
  std::vector<uint32_t> tdef_pages;
  Bytes buffer;  // the definition as it will be written
  std::vector<const ColumnDef*> id_columns;
  // Filled while copying.
  std::vector<RowPointer> source_rows;  // data location of each source row, in the new order
  std::vector<uint32_t> new_rows;  // new location (stored form) of each row, in order
  std::vector<std::pair<uint32_t, uint32_t>> remap;  // old addressing slot -> new slot, sorted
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
struct RowPlace {
  RowPointer location;       // the slot that addresses the row (index entries point here)
  RowPointer data_location;  // where its bytes are (differs for moved rows)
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
  std::vector<std::future<CollectedIndex>> collected;  // per real index
  std::vector<std::future<uint32_t>> tree_pages;       // per real index: its tree's page count
  std::promise<void> rows_placed;                      // set once every row has its new place
  std::vector<std::promise<uint32_t>> tree_first;      // per real index: its tree's first page
  std::future<TableRead> read;
};

struct MapRequest {
  TablePlan* table;
  size_t offset;  // where the row pointer goes in the table's buffer
  const PageSet* pages;
};

size_t FixedKeyWidth(uint8_t type) {
  switch (type) {
    case kTypeBoolean: case kTypeByte: return 1;
    case kTypeInt: return 2;
    case kTypeLong: case kTypeFloat: return 4;
    case kTypeCurrency: case kTypeDouble: case kTypeDateTime: return 8;
    case kTypeGuid: return 18;
    default: return 0;
  }
}

class Compactor {
 public:
  // `open_source` opens another handle on the source, for work done on
  // other threads (a Database is not shared between threads).
  using Opener = std::function<std::unique_ptr<Database>()>;
  Compactor(Database& db, Output& out, const CompactOptions& options, Opener open_source)
      : db_(db), out_(out), options_(options), f_(db.format()),
        open_source_(std::move(open_source)) {}

  CompactResult Run();

  // Entries of one real index of the source, re-pointed at the new rows
  // (keys on id columns re-encoded), sorted. The source index is walked at
  // once; the new row pointers are filled in once `placed` is ready (the
  // table's rows are placed and t.remap is final).
  // The tree is laid out there too: its page count is handed over through
  // `pages`, and its pages are made once `first` gives its first page.
  CollectedIndex CollectEntries(PageSource& src, const TablePlan& t, const RealIndexDef& ri,
                                std::shared_future<void> placed, std::promise<uint32_t>& pages,
                                std::shared_future<uint32_t> first) const;
  void VerifyResult(Database& dst, const Opener& open_result);

 private:
  void Plan();
  // Starts the read-only work on a table (ReadTable, and the collection
  // of its index entries) on threads of their own.
  std::unique_ptr<TableWork> StartTable(const TablePlan& t) const;
  TableRead ReadTable(const TablePlan& t) const;
  void CopyTable(TablePlan& t, TableWork& work);
  // The primary key whose order the rows take, or nullptr for stored order.
  const RealIndexDef* OrderingKey(const TablePlan& t) const;
  // The row pointers of the key's entries, in key order.
  std::vector<uint32_t> KeyOrder(PageSource& src, const TablePlan& t, const RealIndexDef& key) const;
  std::vector<uint32_t> RowOrder(const TablePlan& t, const std::vector<RowPlace>& rows,
                                 const std::vector<uint32_t>* key_order) const;
  void PatchRow(TablePlan& t, Bytes& row);
  RowPointer WriteLongValue(LvWriter& w, const Bytes& value, uint8_t kind, uint32_t extra);
  void OpenLv(LvWriter& w);
  void FlushLv(LvWriter& w);
  void Finalize();
  void RequireFieldsWithinDefinition(const TablePlan& t) const;
  void WriteDefinitions();
  void WritePageOneAndHeader();
  void CompareDefinition(const TablePlan& t, const TableDef& d) const;
  // Rows [begin, end) of the table (whole data pages of the new file).
  void CompareRows(Database& src, Database& dst, const TablePlan& t, const TableDef& d, size_t begin,
                   size_t end) const;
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

  Database& db_;
  Output& out_;
  const CompactOptions& options_;
  const Format& f_;
  Opener open_source_;
  RowReader lv_rows_{db_.pages()};  // the source's long-value rows
  LongValueData lv_data_;           // the value being copied (its buffer reused)
  RowLayout row_layout_;            // of the row being copied (its buffer reused)
  std::vector<TablePlan> tables_;
  std::unordered_map<uint32_t, uint32_t> ids_;  // old tdef page -> new
  std::vector<uint32_t> free_gaps_;             // pages left free among the definitions
  std::vector<MapRequest> maps_;
  uint32_t next_page_ = 0;
  CompactResult result_;
  // Copying is counted in source pages: a table's share is the pages its
  // data and long-value maps list (plus one, so that empty tables count),
  // handed out as its rows are copied.
  uint64_t copied_ = 0, to_copy_ = 0;
  std::vector<uint64_t> copy_units_;  // per table, in tables_ order
  mutable std::mutex progress_mu_;
};

void Compactor::Report(Stage stage, uint64_t done, uint64_t total, const std::string& table) const {
  if (options_.cancel) options_.cancel->Check();
  if (!options_.progress) return;
  Progress p;
  p.stage = stage;
  p.total = std::max(done, total);
  p.done = done;
  p.table = table;
  std::lock_guard<std::mutex> lock(progress_mu_);
  options_.progress(p);
}

void Compactor::Plan() {
  for (const CatalogEntry& e : db_.catalog()) {
    if (!e.is_table()) continue;
    TablePlan t;
    t.entry = e;
    tables_.push_back(std::move(t));
  }
  std::sort(tables_.begin(), tables_.end(),
            [](const TablePlan& a, const TablePlan& b) { return a.entry.tdef_page() < b.entry.tdef_page(); });
  for (size_t i = 0; i + 1 < tables_.size(); ++i)
    if (tables_[i].entry.tdef_page() == tables_[i + 1].entry.tdef_page())
      NeedsRepair(db_.path(), "two catalog rows name the table definition on page " +
                                  std::to_string(tables_[i].entry.tdef_page()));
  if (tables_.empty() || tables_[0].entry.tdef_page() != kCatalogPage)
    NeedsRepair(db_.path(), "the catalog does not list MSysObjects on page 2");
  // First definition pages from page 2 on, in old-id order; continuation
  // pages after all of them. A page number that an id column holds without
  // naming any object (a reference left by a deleted object) is passed
  // over: the value stays as it is, and must not come to name a table.
  // Continuation pages fill such gaps first; the rest stay free pages.
  const std::set<uint32_t> dangling = DanglingIds();
  uint32_t next = 2;
  for (TablePlan& t : tables_) {
    t.def = &db_.GetTableDef(t.entry.tdef_page());
    while (dangling.count(next)) free_gaps_.push_back(next++);
    t.new_page = next++;
    ids_[t.entry.tdef_page()] = t.new_page;
    t.tdef_pages.push_back(t.new_page);
    if (t.def->tdef_len > t.def->buffer.size() || t.def->tdef_len < f_.tdef_header_end)
      NeedsRepair(db_.path(), "the definition of table '" + t.entry.name + "' has a wrong length");
    t.buffer.assign(t.def->buffer.begin(), t.def->buffer.begin() + t.def->tdef_len);
    RequireFieldsWithinDefinition(t);
    for (const IdColumn& ic : kIdColumns) {
      if (t.entry.name != ic.table) continue;
      const ColumnDef* c = t.def->FindColumn(ic.column);
      if (c && c->type == kTypeLong) t.id_columns.push_back(c);
    }
  }
  std::reverse(free_gaps_.begin(), free_gaps_.end());
  for (TablePlan& t : tables_) {
    uint32_t n = TableDefinitionPages(f_, t.def->tdef_len);
    for (uint32_t i = 1; i < n; ++i) {
      if (free_gaps_.empty()) {
        t.tdef_pages.push_back(next++);
      } else {
        t.tdef_pages.push_back(free_gaps_.back());
        free_gaps_.pop_back();
      }
    }
  }
  std::sort(free_gaps_.begin(), free_gaps_.end());
  for (uint32_t p : free_gaps_) out_.WritePage(p, Bytes(f_.page_size, 0));
  next_page_ = next;
  for (const TablePlan& t : tables_) {
    uint64_t units = 1;
    try {
      units += ReadUsageMap(db_.pages(), t.def->usage_map).pages.size();
      for (const LongValueMaps& lv : t.def->lv_maps)
        if (!lv.owned.IsNull()) units += ReadUsageMap(db_.pages(), lv.owned).pages.size();
    } catch (const Error&) {
      // A map that cannot be read is the copy's to report, in its place.
    }
    copy_units_.push_back(units);
    to_copy_ += units;
  }
  Report(Stage::kReading, 1, 1);
}

RowPointer Compactor::NewLocation(const TablePlan& t, RowPointer old) const {
  if (old.page < t.remap_page || old.page - t.remap_page + 1 >= t.remap_start.size()) return RowPointer{};
  const uint32_t key = old.Stored();
  const size_t k = old.page - t.remap_page;
  for (size_t i = t.remap_start[k]; i < t.remap_start[k + 1]; ++i)
    if (t.remap[i].first == key) return RowPointer::FromStored(t.remap[i].second);
  return RowPointer{};
}

const RealIndexDef* Compactor::OrderingKey(const TablePlan& t) const {
  // Tables without a primary key, and system tables, keep their stored
  // order: the order of the rows' bytes in the data pages, where a moved
  // row is met at its data, not at its pointer (that is the order other
  // readers show; some look rows up in MSysObjects by scanning for the
  // first match, and a query and a report may share a name).
  if (t.entry.is_system() || t.entry.name.rfind("MSys", 0) == 0) return nullptr;
  for (const auto& li : t.def->logical_indexes)
    if (li.primary_key() && li.real_index >= 0 && static_cast<size_t>(li.real_index) < t.def->real_indexes.size())
      return &t.def->real_indexes[li.real_index];
  return nullptr;
}

std::vector<uint32_t> Compactor::KeyOrder(PageSource& src, const TablePlan& t, const RealIndexDef& key) const {
  std::vector<uint32_t> rows;
  IndexWalker walk(src, key.root_page);
  ByteSpan bytes;
  RowPointer row;
  while (walk.NextKey(&bytes, &row)) rows.push_back(row.Stored());
  if (!walk.error().empty())
    NeedsRepair(db_.path(), "the primary key of table '" + t.entry.name + "': " + walk.error());
  return rows;
}

std::vector<uint32_t> Compactor::RowOrder(const TablePlan& t, const std::vector<RowPlace>& rows,
                                          const std::vector<uint32_t>* key_order) const {
  std::vector<uint32_t> order;
  order.reserve(rows.size());
  if (!key_order) {
    for (uint32_t i = 0; i < rows.size(); ++i) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return rows[a].data_location < rows[b].data_location;
    });
    return order;
  }
  // Rows in the order of the primary key's entries; rows the index does
  // not reach (there should be none) follow in stored order.
  std::vector<std::pair<uint32_t, uint32_t>> by_location;
  by_location.reserve(rows.size());
  for (uint32_t i = 0; i < rows.size(); ++i) by_location.emplace_back(rows[i].location.Stored(), i);
  std::sort(by_location.begin(), by_location.end());
  std::vector<bool> taken(rows.size(), false);
  for (uint32_t row : *key_order) {
    auto it = std::lower_bound(by_location.begin(), by_location.end(), std::make_pair(row, uint32_t{0}));
    if (it == by_location.end() || it->first != row)
      NeedsRepair(db_.path(), "the primary key of table '" + t.entry.name + "' names a row that does not exist");
    if (taken[it->second])
      NeedsRepair(db_.path(), "the primary key of table '" + t.entry.name + "' lists a row twice");
    taken[it->second] = true;
    order.push_back(it->second);
  }
  for (uint32_t i = 0; i < rows.size(); ++i)
    if (!taken[i]) order.push_back(i);
  return order;
}

void Compactor::OpenLv(LvWriter& w) {
  w.page = next_page_++;
  w.open = true;
  w.owned.Add(w.page);
}

void Compactor::FlushLv(LvWriter& w) {
  if (!w.open) return;
  if (w.builder.free_space() >= DataPageBuilder::Capacity(f_) / 8) w.free.Add(w.page);
  out_.WritePage(w.page, w.builder.Finish());
  w.open = false;
}

RowPointer Compactor::WriteLongValue(LvWriter& w, const Bytes& value, uint8_t kind, uint32_t extra) {
  const size_t max_row = DataPageBuilder::MaxRow(f_);
  if (kind == LongValueRef::kSingle) {
    if (value.size() > max_row) throw Error(ErrorCode::kInternal, "single long value larger than a page");
    if (w.open && !w.builder.Fits(value.size())) FlushLv(w);
    if (!w.open) OpenLv(w);
    uint8_t slot = w.builder.Add(value);
    return RowPointer{w.page, slot};
  }
  // A chain: the first piece fills what the current page has left (when
  // that is worth a row), every further piece starts a new page.
  const size_t max_chunk = max_row - 4;
  constexpr size_t kMinPiece = 64;
  size_t first;
  if (w.open && w.builder.Fits(4 + std::min(value.size(), kMinPiece))) {
    first = std::min(value.size(), w.builder.free_space() - 2 - 4);
  } else {
    FlushLv(w);
    OpenLv(w);
    first = std::min(value.size(), max_chunk);
  }
  size_t more = value.size() - first;
  uint32_t pieces = static_cast<uint32_t>((more + max_chunk - 1) / max_chunk);
  uint32_t following = next_page_;  // the page the second piece will open
  RowPointer start{w.page, static_cast<uint8_t>(w.builder.rows())};
  if (f_.jet4() && extra != 0 && !w.builder.has_extra()) w.builder.set_extra(extra);
  // Each piece: the pointer to the next piece, then its part of the value.
  uint8_t next[4];
  StoreU32(next, pieces > 0 ? RowPointer{following, 0}.Stored() : 0);
  w.builder.Add(next, ByteSpan(value.data(), first));
  size_t pos = first;
  for (uint32_t i = 1; i <= pieces; ++i) {
    FlushLv(w);
    OpenLv(w);
    if (w.page != following + i - 1) throw Error(ErrorCode::kInternal, "long-value page numbering");
    size_t n = std::min(value.size() - pos, max_chunk);
    StoreU32(next, i < pieces ? RowPointer{following + i, 0}.Stored() : 0);
    w.builder.Add(next, ByteSpan(value.data() + pos, n));
    pos += n;
  }
  return start;
}

void Compactor::PatchRow(TablePlan& t, Bytes& row) {
  const TableDef& def = *t.def;
  bool has_lv = false;
  for (const ColumnDef& c : def.columns) has_lv |= c.is_long_value();
  if (!has_lv && t.id_columns.empty()) return;
  RowLayout& layout = row_layout_;
  std::string err;
  if (!ParseRowLayout(f_, def, row, &layout, &err))
    NeedsRepair(db_.path(), "a row of table '" + t.entry.name + "' does not fit its definition (" + err + ")");
  for (const ColumnDef& c : def.columns) {
    if (!c.is_long_value()) continue;
    FieldBytes fb;
    if (!LocateField(f_, c, layout, row, &fb, &err))
      NeedsRepair(db_.path(), "a row of table '" + t.entry.name + "' is damaged (" + err + ")");
    if (!fb.present || fb.bytes.empty()) continue;
    LongValueRef ref = ParseLongValueRef(fb.bytes);
    if (!ref.valid)
      NeedsRepair(db_.path(), "a long value of column '" + c.name + "' in table '" + t.entry.name + "' is damaged");
    if (ref.kind == LongValueRef::kInline) continue;
    LongValueData& data = lv_data_;
    ReadLongValue(lv_rows_, ref, &data);
    if (!data.error.empty() || data.bytes.size() != ref.length)
      NeedsRepair(db_.path(), "a long value of column '" + c.name + "' in table '" + t.entry.name +
                                  "' cannot be read (" + data.error + ")");
    auto& w = t.lv[c.col_num];
    if (!w) w = std::make_unique<LvWriter>(f_);
    RowPointer at = WriteLongValue(*w, data.bytes, ref.kind, ref.extra);
    size_t off = static_cast<size_t>(fb.bytes.data() - row.data());
    StoreU32(row.data() + off + 4, at.Stored());
    ++result_.long_values;
  }
  RemapIds(t, layout, row);
}

// Where a row holds the 4 bytes of an id column, or SIZE_MAX. The bytes are
// taken wherever the row has them, even when the row's column count says
// the column is younger than the row: other readers decide by the
// variable-slot count (and for fixed columns by the count of fixed ones)
// and see a value there, and the value must name the same table for them
// after the copy. Where every reader sees NULL the bytes mean nothing, so
// moving them changes nothing anyone reads.
size_t IdFieldOffset(const ColumnDef& c, const RowLayout& layout, ByteSpan row) {
  size_t a, b;
  if (c.fixed()) {
    a = layout.fixed_start + c.fixed_offset;
    b = a + 4;
    if (b > layout.fixed_end) return SIZE_MAX;
  } else {
    if (c.var_index >= layout.var_count) return SIZE_MAX;
    a = layout.var_offsets[c.var_index];
    b = layout.var_offsets[c.var_index + 1];
  }
  return b == a + 4 && b <= row.size() ? a : SIZE_MAX;
}

void Compactor::RemapIds(const TablePlan& t, const RowLayout& layout, Bytes& row) const {
  for (const ColumnDef* c : t.id_columns) {
    const size_t off = IdFieldOffset(*c, layout, row);
    if (off == SIZE_MAX) continue;
    uint32_t now;
    if (MapId(LoadU32(row.data() + off), &now)) StoreU32(row.data() + off, now);
  }
}

std::set<uint32_t> Compactor::DanglingIds() const {
  // Only values that could be a page of the new file's definition area
  // matter (a table's id is its first definition page). A value is read
  // where RemapIds finds it.
  const uint32_t bound = static_cast<uint32_t>(2 * tables_.size() + 2);
  std::set<uint32_t> named;
  for (const CatalogEntry& e : db_.catalog()) named.insert(static_cast<uint32_t>(e.id));
  std::set<uint32_t> out;
  for (const TablePlan& t : tables_)
    for (const IdColumn& ic : kIdColumns) {
      if (t.entry.name != ic.table) continue;
      const TableDef& def = db_.GetTableDef(t.entry.tdef_page());
      const ColumnDef* c = def.FindColumn(ic.column);
      if (!c || c->type != kTypeLong) continue;
      TableScanner scan(db_, def);
      RowRecord rec;
      RowLayout layout;
      std::string err;
      while (scan.Next(&rec)) {
        if (!ParseRowLayout(f_, def, rec.bytes, &layout, &err)) continue;
        const size_t off = IdFieldOffset(*c, layout, rec.bytes);
        if (off == SIZE_MAX) continue;
        const uint32_t id = LoadU32(rec.bytes.data() + off);
        if (id >= 2 && id < bound && !named.count(id)) out.insert(id);
      }
    }
  return out;
}

std::unique_ptr<TableWork> Compactor::StartTable(const TablePlan& t) const {
  auto work = std::make_unique<TableWork>();
  // The entries of every real index are walked on threads of their own
  // (each with a handle of its own on the source) while the rows are
  // scanned and placed; they only wait for the rows' new locations before
  // they are re-pointed and sorted.
  std::shared_future<void> placed = work->rows_placed.get_future().share();
  for (const RealIndexDef& ri : t.def->real_indexes) {
    std::promise<uint32_t> pages;
    work->tree_pages.push_back(pages.get_future());
    std::shared_future<uint32_t> first = work->tree_first.emplace_back().get_future().share();
    work->collected.push_back(
        std::async(std::launch::async, [this, &t, &ri, placed, first, pages = std::move(pages)]() mutable {
          // Held here, so that a failure breaks the promise on its way out
          // (the copy waiting for the page count then asks for the error).
          std::promise<uint32_t> count = std::move(pages);
          std::unique_ptr<Database> own = open_source_();
          return CollectEntries(own->pages(), t, ri, placed, count, first);
        }));
  }
  work->read = std::async(std::launch::async, [this, &t] { return ReadTable(t); });
  return work;
}

TableRead Compactor::ReadTable(const TablePlan& t) const {
  // The primary key is walked on another thread while the rows are scanned.
  const RealIndexDef* key = OrderingKey(t);
  std::future<std::vector<uint32_t>> key_walk;
  if (key)
    key_walk = std::async(std::launch::async, [this, &t, key] {
      std::unique_ptr<Database> own = open_source_();
      return KeyOrder(own->pages(), t, *key);
    });
  TableRead read;
  {
    std::unique_ptr<Database> own = open_source_();
    TableScanner scan(*own, *t.def);
    RowRecord rec;
    while (scan.Next(&rec)) {
      if (rec.bytes.size() > DataPageBuilder::MaxRow(f_))
        NeedsRepair(db_.path(), "a row of table '" + t.entry.name + "' is longer than a page");
      read.lengths.push_back(static_cast<uint16_t>(rec.bytes.size()));
      read.rows.push_back({rec.location, rec.data_location});
    }
    if (!scan.broken_moves().empty())
      NeedsRepair(db_.path(), "table '" + t.entry.name + "' has a moved row that cannot be followed (" +
                                  scan.broken_moves().front().second + ")");
    read.pages_scanned = scan.usage_map().pages.size();
  }
  std::vector<uint32_t> key_order;
  if (key) key_order = key_walk.get();
  read.order = RowOrder(t, read.rows, key ? &key_order : nullptr);
  return read;
}

void Compactor::CopyTable(TablePlan& t, TableWork& work) {
  Report(Stage::kCopying, copied_, to_copy_, t.entry.name);
  const uint64_t units = copy_units_[static_cast<size_t>(&t - tables_.data())];
  TableRead read = work.read.get();
  const std::vector<RowPlace>& rows = read.rows;
  const std::vector<uint16_t>& lengths = read.lengths;
  const std::vector<uint32_t>& order = read.order;

  // The data pages are counted first (rows keep their length), so that
  // the long values can follow them.
  uint32_t data_pages = 0;
  {
    size_t free = 0, slots = DataPageBuilder::kMaxSlots;
    for (uint32_t i : order) {
      if (slots >= DataPageBuilder::kMaxSlots || lengths[i] + 2u > free) {
        ++data_pages;
        free = DataPageBuilder::Capacity(f_);
        slots = 0;
      }
      free -= lengths[i] + 2u;
      ++slots;
    }
  }
  const uint32_t data_first = next_page_;
  next_page_ += data_pages;
  if (data_pages) t.data_pages.AddRange(data_first, data_first + data_pages);

  DataPageBuilder page(f_, t.new_page);
  uint32_t current = data_first;
  auto flush = [&] {
    if (page.free_space() >= DataPageBuilder::Capacity(f_) / 8) t.data_free.Add(current);
    out_.WritePage(current, page.Finish());
    ++current;
  };
  RowReader fetch(db_.pages());
  Bytes bytes;
  t.source_rows.reserve(order.size());
  std::vector<uint32_t> placed_at(rows.size());  // new location of rows[i]
  for (uint32_t i : order) {
    ByteSpan stored = fetch.Row(rows[i].data_location);
    bytes.assign(stored.begin(), stored.end());
    if (bytes.size() != lengths[i]) throw Error(ErrorCode::kReadFailed, "the source changed while it was read");
    PatchRow(t, bytes);
    if (!page.Fits(bytes.size())) flush();
    uint8_t slot = page.Add(bytes);
    placed_at[i] = RowPointer{current, slot}.Stored();
    t.new_rows.push_back(RowPointer{current, slot}.Stored());
    t.source_rows.push_back(rows[i].data_location);
    if ((t.source_rows.size() & 4095) == 0)
      Report(Stage::kCopying, copied_ + units * t.source_rows.size() / order.size(), to_copy_, t.entry.name);
  }
  copied_ += units;
  if (!page.empty()) flush();
  if (current != data_first + data_pages) throw Error(ErrorCode::kInternal, "data page count");
  for (auto& [col, w] : t.lv) FlushLv(*w);
  // The scan meets the rows in the order of their addresses, so the map
  // from old to new places is made in that order (sorted only if not).
  t.remap.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) t.remap.emplace_back(rows[i].location.Stored(), placed_at[i]);
  if (!std::is_sorted(t.remap.begin(), t.remap.end())) std::sort(t.remap.begin(), t.remap.end());
  placed_at = {};
  if (!t.remap.empty()) {
    t.remap_page = t.remap.front().first >> 8;
    const uint32_t pages = (t.remap.back().first >> 8) - t.remap_page + 1;
    t.remap_start.assign(size_t{pages} + 1, 0);
    for (const auto& [from, to] : t.remap) ++t.remap_start[(from >> 8) - t.remap_page + 1];
    for (size_t k = 1; k < t.remap_start.size(); ++k) t.remap_start[k] += t.remap_start[k - 1];
  }
  work.rows_placed.set_value();
  t.live_rows = static_cast<uint32_t>(order.size());
  result_.rows += order.size();
  read = {};

  // Every real index, rebuilt densely from its re-pointed entries. The
  // trees are laid out and made on the collecting threads; they are
  // numbered here, in index order, as soon as their page counts are
  // known, and written here.
  const size_t n = work.collected.size();
  std::vector<uint32_t> first_page(n);
  for (size_t k = 0; k < n; ++k) {
    uint32_t pages = 0;
    try {
      pages = work.tree_pages[k].get();
    } catch (const std::future_error&) {
      work.collected[k].get();  // the collector's own error
      throw;
    }
    first_page[k] = next_page_;
    work.tree_first[k].set_value(next_page_);
    next_page_ += pages;
  }
  for (size_t k = 0; k < n; ++k) {
    CollectedIndex got = work.collected[k].get();
    const IndexTree& tree = got.tree;
    if (k + 1 < n ? first_page[k] + tree.pages.size() != first_page[k + 1]
                  : first_page[k] + tree.pages.size() != next_page_)
      throw Error(ErrorCode::kInternal, "index page count");
    for (size_t i = 0; i < tree.pages.size(); ++i) {
      out_.WritePage(first_page[k] + static_cast<uint32_t>(i), tree.pages[i]);
    }
    IndexResult ir;
    ir.entries = got.entries;
    ir.digest = got.digest;
    ir.distinct = got.distinct;
    ir.root = tree.root;
    ir.pages.AddRange(first_page[k], first_page[k] + static_cast<uint32_t>(tree.pages.size()));
    result_.index_entries += got.entries;
    t.indexes.push_back(std::move(ir));
  }

  // The maps this table's definition points to, built once every page is
  // placed.
  const TableDef& def = *t.def;
  if (!def.usage_map.IsNull()) maps_.push_back({&t, f_.tdef_usage_map, &t.data_pages});
  if (!def.free_map.IsNull()) maps_.push_back({&t, f_.tdef_free_map, &t.data_free});
  for (size_t k = 0; k < def.real_indexes.size(); ++k)
    if (!def.real_indexes[k].usage_map.IsNull())
      maps_.push_back({&t, def.real_indexes[k].record_offset + f_.real_idx_usage_map, &t.indexes[k].pages});
  for (const LongValueMaps& lm : def.lv_maps) {
    auto& w = t.lv[lm.col_num];
    if (!w) w = std::make_unique<LvWriter>(f_);
    if (!lm.owned.IsNull()) maps_.push_back({&t, lm.offset + kLvMapOwned, &w->owned});
    if (!lm.free.IsNull()) maps_.push_back({&t, lm.offset + kLvMapFree, &w->free});
  }
}

void Compactor::RekeyEntry(const TablePlan& t, const RealIndexDef& ri, uint8_t* key, size_t size) const {
  if (t.id_columns.empty()) return;
  size_t off = 0;
  for (const IndexColumn& ic : ri.columns) {
    const ColumnDef* c = t.def->FindColumn(ic.col_num);
    if (!c) return;
    bool is_id = std::find(t.id_columns.begin(), t.id_columns.end(), c) != t.id_columns.end();
    if (off >= size) return;
    uint8_t flag = key[off];
    bool present = flag == 0x7F || flag == 0x80;
    if (is_id && present && off + 5 <= size) {
      uint32_t v = LoadU32BE(key + off + 1);
      if (!ic.ascending) v = ~v;
      v ^= 0x80000000u;
      uint32_t now;
      if (MapId(v, &now)) {
        uint32_t w = now ^ 0x80000000u;
        if (!ic.ascending) w = ~w;
        StoreU32BE(key + off + 1, w);
      }
    }
    size_t width = FixedKeyWidth(c->type);
    if (width == 0) {
      // A variable-width segment: later id columns cannot be found.
      for (const IndexColumn& later : ri.columns) {
        const ColumnDef* lc = t.def->FindColumn(later.col_num);
        if (lc && lc != c && &later > &ic &&
            std::find(t.id_columns.begin(), t.id_columns.end(), lc) != t.id_columns.end())
          throw Error(ErrorCode::kInternal, "cannot rebuild a key with an id column after a text column");
      }
      return;
    }
    off += 1 + (present ? width : 0);
  }
}

CollectedIndex Compactor::CollectEntries(PageSource& src, const TablePlan& t, const RealIndexDef& ri,
                                         std::shared_future<void> placed, std::promise<uint32_t>& pages,
                                         std::shared_future<uint32_t> first) const {
  // Each entry: its (re-encoded) key and 4 bytes for the new row pointer,
  // filled in below; `old` holds the source row each entry names.
  EntryList entries;
  std::vector<RowPointer> old;
  {
    IndexWalker walk(src, ri.root_page);
    ByteSpan key;
    RowPointer row;
    while (walk.NextKey(&key, &row)) {
      uint8_t* p = entries.Append(key.size() + 4);
      if (!key.empty()) std::memcpy(p, key.data(), key.size());
      RekeyEntry(t, ri, p, key.size());
      old.push_back(row);
    }
    if (!walk.error().empty())
      NeedsRepair(db_.path(), "an index of table '" + t.entry.name + "' cannot be read: " + walk.error());
  }
  placed.get();
  for (size_t i = 0; i < entries.size(); ++i) {
    RowPointer now = NewLocation(t, old[i]);
    if (now.IsNull())
      NeedsRepair(db_.path(), "an index of table '" + t.entry.name + "' names a row that does not exist");
    uint8_t* ptr = entries.data(i) + entries[i].size() - 4;
    StoreU24BE(ptr, now.page);
    ptr[3] = now.row;
  }
  old = {};
  CollectedIndex out;
  const EntryList sorted = SortIndexEntries(std::move(entries));
  out.entries = static_cast<uint32_t>(sorted.size());
  for (size_t k = 0; k < sorted.size(); ++k) {
    const ByteSpan e = sorted[k];
    if (k > 0 && std::ranges::equal(e, sorted[k - 1]))
      NeedsRepair(db_.path(), "an index of table '" + t.entry.name + "' lists a row twice");
    if (k == 0 || e.size() != sorted[k - 1].size() || std::memcmp(e.data(), sorted[k - 1].data(), e.size() - 4) != 0)
      ++out.distinct;
    out.digest.Add(e.data(), e.size());
  }
  IndexTreeLayout layout(f_, sorted);
  pages.set_value(layout.pages());
  out.tree = layout.Build(f_, t.new_page, sorted, first.get());
  return out;
}

// Every field the compactor rewrites in a table definition must lie inside
// the definition's stated length: a definition whose records point past it
// (possible in a damaged file, or in a salvaged one) is refused before any
// byte is written rather than patched out of bounds.
void Compactor::RequireFieldsWithinDefinition(const TablePlan& t) const {
  const TableDef& def = *t.def;
  const size_t len = t.buffer.size();
  bool ok = f_.tdef_usage_map + 4 <= len && f_.tdef_free_map + 4 <= len && f_.tdef_num_rows + 4 <= len;
  for (const RealIndexDef& ri : def.real_indexes)
    ok = ok && ri.record_offset + f_.real_idx_usage_map + 4 <= len && ri.record_offset + f_.real_idx_root + 4 <= len &&
         ri.count_entry_offset + 8 <= len;
  for (const LogicalIndexDef& li : def.logical_indexes) ok = ok && li.record_offset + f_.logical_idx_related_table + 4 <= len;
  for (const LongValueMaps& lm : def.lv_maps) ok = ok && lm.offset + kLvMapEntryLength <= len;
  if (!ok)
    NeedsRepair(db_.path(), "the definition of table '" + t.entry.name + "' has records past its stated length");
}

void Compactor::Finalize() {
  // Usage maps: inline when small, else a reference map with bitmap pages.
  const size_t max_inline = DataPageBuilder::MaxRow(f_) / 4;
  std::vector<Bytes> rows(maps_.size());
  for (size_t i = 0; i < maps_.size(); ++i) {
    const PageSet& set = *maps_[i].pages;
    if (FitsInline(f_, set, max_inline)) {
      rows[i] = InlineMapRow(f_, set);
    } else {
      MapImage m = ReferenceMap(f_, set, next_page_);
      next_page_ += static_cast<uint32_t>(m.bitmap_pages.size());
      for (const auto& [n, bytes] : m.bitmap_pages) out_.WritePage(n, bytes);
      rows[i] = std::move(m.row);
    }
  }
  DataPageBuilder host(f_, 0);
  uint32_t host_page = 0;
  for (size_t i = 0; i < maps_.size(); ++i) {
    if (!host.empty() && !host.Fits(rows[i].size())) out_.WritePage(host_page, host.Finish());
    if (host.empty()) host_page = next_page_++;
    uint8_t slot = host.Add(rows[i]);
    StoreU32(maps_[i].table->buffer.data() + maps_[i].offset, RowPointer{host_page, slot}.Stored());
  }
  if (!host.empty()) out_.WritePage(host_page, host.Finish());
  WriteDefinitions();
  WritePageOneAndHeader();
}

void Compactor::WriteDefinitions() {
  for (TablePlan& t : tables_) {
    const TableDef& def = *t.def;
    uint8_t* buf = t.buffer.data();
    StoreU32(buf + f_.tdef_num_rows, t.live_rows);
    for (size_t k = 0; k < def.real_indexes.size(); ++k) {
      const RealIndexDef& ri = def.real_indexes[k];
      StoreU32(buf + ri.record_offset + f_.real_idx_root, t.indexes[k].root);
      StoreU32(buf + ri.count_entry_offset, t.indexes[k].entries);
      StoreU32(buf + ri.count_entry_offset + 4, t.indexes[k].distinct);
    }
    for (const LogicalIndexDef& li : def.logical_indexes) {
      if (li.related_table == 0) continue;
      uint32_t now;
      if (!MapId(li.related_table, &now))
        NeedsRepair(db_.path(), "index '" + li.name + "' of table '" + t.entry.name +
                                    "' refers to a table that does not exist");
      StoreU32(buf + li.record_offset + f_.logical_idx_related_table, now);
    }
    std::vector<Bytes> pages = SplitTableDefinition(f_, t.buffer, t.tdef_pages);
    for (size_t k = 0; k < pages.size(); ++k) out_.WritePage(t.tdef_pages[k], pages[k]);
  }
}

void Compactor::WritePageOneAndHeader() {
  // Row 1 of page 1 has no known meaning: an inline one is kept as it is,
  // a reference one (whose bitmap page is not copied) becomes an empty
  // inline map of the same length.
  Bytes row1;
  {
    PageRef p1 = db_.pages().Page(1);
    DataPage dp = ParseDataPage(f_, *p1);
    auto b = SlotBytes(dp, *p1, 1);
    bool usable = b && b->size() >= 5 && b->size() <= StandardMapRowLength(f_) * 4;
    if (usable && (*b)[0] == 0x00)
      row1.assign(b->begin(), b->end());
    else
      row1.assign(usable ? b->size() : StandardMapRowLength(f_), 0);
  }
  const size_t max_row0 = DataPageBuilder::Capacity(f_) - 4 - row1.size();
  uint32_t total = next_page_;
  uint32_t extra = 0;
  for (;;) {
    uint32_t need = CountGlobalBitmapPages(f_, total + extra, max_row0);
    if (need <= extra) break;
    extra = need;
  }
  MapImage g = GlobalMap(f_, total + extra, max_row0, total);
  if (g.bitmap_pages.size() != extra) throw Error(ErrorCode::kInternal, "free-page map size");
  for (uint32_t p : free_gaps_) {
    // Bit p of the map (an inline map starts at page 0; a reference map's
    // first bitmap page covers the first pages).
    uint8_t* bits = g.bitmap_pages.empty() ? g.row.data() + 5 : g.bitmap_pages.front().second.data() + 4;
    bits[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
  }
  for (const auto& [n, bytes] : g.bitmap_pages) out_.WritePage(n, bytes);
  next_page_ = total + extra;
  DataPageBuilder p1(f_, 1);
  p1.Add(g.row);
  p1.Add(row1);
  out_.WritePage(1, p1.Finish());
  out_.WritePage(0, db_.header().raw);
}

CompactResult Compactor::Run() {
  Report(Stage::kReading, 0, 1);
  Plan();
  // Each table's reading runs ahead while the table before it is copied
  // (one table ahead at most, which bounds the memory it takes).
  std::unique_ptr<TableWork> next;
  if (!tables_.empty()) next = StartTable(tables_[0]);
  for (size_t i = 0; i < tables_.size(); ++i) {
    std::unique_ptr<TableWork> now = std::move(next);
    if (i + 1 < tables_.size()) next = StartTable(tables_[i + 1]);
    CopyTable(tables_[i], *now);
  }
  Report(Stage::kCopying, to_copy_, to_copy_);
  Report(Stage::kWriting, 0, 1);
  Finalize();
  result_.source_pages = db_.pages().page_count();
  result_.result_pages = next_page_;
  if (out_.written() != next_page_) throw Error(ErrorCode::kInternal, "not every page of the new file was written");
  return result_;
}

// ---------------------------------------------------------------------------
// Reading the result back


void Compactor::CompareDefinition(const TablePlan& t, const TableDef& d) const {
  const TableDef& s = *t.def;
  const std::string where = "table '" + t.entry.name + "'";
  if (d.tdef_len != s.tdef_len || d.buffer.size() < d.tdef_len) Mismatch("the definition length of " + where);
  if (d.pages != t.tdef_pages) Mismatch("the definition pages of " + where);
  // Every byte equal except the fields a compaction rewrites.
  Bytes a(s.buffer.begin(), s.buffer.begin() + s.tdef_len);
  Bytes b(d.buffer.begin(), d.buffer.begin() + d.tdef_len);
  auto blank = [&](size_t off, size_t n) {
    for (size_t i = off; i < off + n && i < a.size(); ++i) a[i] = b[i] = 0;
  };
  blank(0, 8);  // page header
  blank(f_.tdef_num_rows, 4);
  blank(f_.tdef_usage_map, 4);
  blank(f_.tdef_free_map, 4);
  for (const RealIndexDef& ri : s.real_indexes) {
    blank(ri.record_offset + f_.real_idx_usage_map, 4);
    blank(ri.record_offset + f_.real_idx_root, 4);
    blank(ri.count_entry_offset, 8);
  }
  for (const LogicalIndexDef& li : s.logical_indexes) blank(li.record_offset + f_.logical_idx_related_table, 4);
  for (const LongValueMaps& lm : s.lv_maps) blank(lm.offset + kLvMapOwned, kLvMapEntryLength - kLvMapOwned);
  if (a != b) Mismatch("the definition of " + where);
  if (d.num_rows != t.live_rows) Mismatch("the row count of " + where);
  if (d.logical_indexes.size() != s.logical_indexes.size() || d.real_indexes.size() != s.real_indexes.size())
    Mismatch("the indexes of " + where);
  for (size_t k = 0; k < s.logical_indexes.size(); ++k) {
    uint32_t want = 0;
    if (s.logical_indexes[k].related_table) MapId(s.logical_indexes[k].related_table, &want);
    if (d.logical_indexes[k].related_table != want) Mismatch("a foreign key of " + where);
  }
}

// Each row of the new file must be the source row byte for byte, except
// the long-value pointers (whose values must be equal byte for byte) and
// the ids of tables (which must be the source's ids remapped).
void Compactor::CompareRows(Database& src, Database& dst, const TablePlan& t, const TableDef& d, size_t begin,
                            size_t end) const {
  const std::string where = "table '" + t.entry.name + "'";
  std::vector<const ColumnDef*> lv_cols;
  for (const ColumnDef& c : t.def->columns)
    if (c.is_long_value()) lv_cols.push_back(&c);
  const bool patched = !lv_cols.empty() || !t.id_columns.empty();
  RowReader fetch(src.pages());
  RowReader src_lv(src.pages()), dst_lv(dst.pages());  // long-value rows
  LongValueData vs, vd;                                  // their buffers reused
  PageSource& pages = dst.pages();
  // Page by page: every slot of a page holds the next row placed there, in
  // order, and nothing else.
  for (size_t i = begin; i < end;) {
    const uint32_t page_number = RowPointer::FromStored(t.new_rows[i]).page;
    size_t on_page = 0;
    while (i + on_page < end && RowPointer::FromStored(t.new_rows[i + on_page]).page == page_number) ++on_page;
    if (!pages.HasPage(page_number)) Mismatch("the data pages of " + where);
    PageRef page_ref = pages.Page(page_number);
    const ByteSpan page(*page_ref);
    DataPage dp = ParseDataPage(f_, page);
    if (page[0] != kPageData || dp.owner != t.new_page || !dp.error.empty() || dp.slots.size() != on_page)
      Mismatch("data page " + std::to_string(page_number) + " of " + where);
    for (size_t s = 0; s < on_page; ++s, ++i) {
      auto row = [&] { return "row " + std::to_string(i) + " of " + where; };
      const Slot& slot = dp.slots[s];
      if (RowPointer::FromStored(t.new_rows[i]).row != s || slot.raw & 0xC000 || !slot.valid)
        Mismatch(row() + " is not where it was written");
      const ByteSpan stored = page.subspan(slot.start, slot.end - slot.start);
      const ByteSpan source = fetch.Row(t.source_rows[i]);
      Bytes expect(source.begin(), source.end());
      if (expect.size() != stored.size()) Mismatch("the length of " + row());
      if (patched) {
        RowLayout ls, ld;
        std::string err;
        if (!ParseRowLayout(f_, *t.def, expect, &ls, &err) || !ParseRowLayout(f_, d, stored, &ld, &err))
          Mismatch("the layout of " + row() + " (" + err + ")");
        for (const ColumnDef* c : lv_cols) {
          FieldBytes fs, fd;
          if (!LocateField(f_, *c, ls, expect, &fs, &err) || !LocateField(f_, *c, ld, stored, &fd, &err))
            Mismatch("column '" + c->name + "' of " + row() + " (" + err + ")");
          if (!fs.present || fs.bytes.size() < 12 || fd.bytes.size() != fs.bytes.size()) continue;
          LongValueRef rs = ParseLongValueRef(fs.bytes), rd = ParseLongValueRef(fd.bytes);
          if (rs.kind == LongValueRef::kInline) continue;
          ReadLongValue(src_lv, rs, &vs);
          ReadLongValue(dst_lv, rd, &vd);
          if (!vd.error.empty() || vs.bytes != vd.bytes || rd.kind != rs.kind)
            Mismatch("the long value in column '" + c->name + "' of " + row());
          size_t off = static_cast<size_t>(fs.bytes.data() - expect.data());
          std::memcpy(expect.data() + off + 4, stored.data() + off + 4, 4);
        }
        RemapIds(t, ls, expect);
      }
      if (!std::equal(expect.begin(), expect.end(), stored.begin(), stored.end())) Mismatch("the bytes of " + row());
    }
  }
}

void Compactor::CompareTablePages(Database& dst, const TablePlan& t, const TableDef& d) const {
  const std::string where = "table '" + t.entry.name + "'";
  if (t.new_rows.size() != t.source_rows.size() || t.new_rows.size() != t.live_rows)
    Mismatch("the rows of " + where);
  // The rows fill the table's pages, every one of them, in order.
  std::vector<uint32_t> listed;
  for (const auto& [a, b] : t.data_pages.ranges())
    for (uint32_t p = a; p < b; ++p) listed.push_back(p);
  std::vector<uint32_t> filled;
  for (uint32_t r : t.new_rows) {
    uint32_t p = RowPointer::FromStored(r).page;
    if (filled.empty() || filled.back() != p) filled.push_back(p);
  }
  if (filled != listed) Mismatch("the data pages of " + where);
  if (d.usage_map.IsNull() || ReadUsageMap(dst.pages(), d.usage_map).pages != listed)
    Mismatch("the page map of " + where);
  for (const LongValueMaps& lm : d.lv_maps) {
    if (lm.owned.IsNull()) continue;
    UsageMap m = ReadUsageMap(dst.pages(), lm.owned);
    std::vector<uint32_t> want;
    auto it = t.lv.find(lm.col_num);
    if (it != t.lv.end())
      for (const auto& [a, b] : it->second->owned.ranges())
        for (uint32_t p = a; p < b; ++p) want.push_back(p);
    if (m.pages != want) Mismatch("the long-value page map of " + where);
  }
}

// Visits every page of an index tree through its child pointers and tail
// pointers (the walker only descends the left edge and then follows the
// leaf chain), checking that each listed entry of an intermediate page is
// the last entry of its child's subtree. Bounded by the depth limit and
// by the pages seen.
bool WalkTree(PageSource& pages, uint32_t page, int depth, std::vector<uint32_t>* seen, Bytes* last,
              EntryDigest* leaf_entries, std::string* err) {
  if (depth > kMaxIndexDepth || seen->size() > pages.page_count()) {
    *err = "the tree is too deep";
    return false;
  }
  if (!pages.HasPage(page)) {
    *err = "page " + std::to_string(page) + " is outside the file";
    return false;
  }
  seen->push_back(page);
  IndexPage ip = ParseIndexPage(pages.format(), page, *pages.Page(page));
  if (!ip.error.empty()) {
    *err = "page " + std::to_string(page) + ": " + ip.error;
    return false;
  }
  if (ip.leaf()) {
    last->clear();
    if (!ip.entries.empty()) *last = ip.entries.back().whole;
    for (const IndexEntry& e : ip.entries) leaf_entries->Add(e.whole.data(), e.whole.size());
    return true;
  }
  for (const IndexEntry& e : ip.entries) {
    Bytes child_last;
    if (!WalkTree(pages, e.child, depth + 1, seen, &child_last, leaf_entries, err)) return false;
    if (e.whole.size() < 4 || child_last != Bytes(e.whole.begin(), e.whole.end() - 4)) {
      *err = "an entry of page " + std::to_string(page) + " is not the last entry of its child";
      return false;
    }
  }
  if (ip.tail == 0) {
    *err = "intermediate page " + std::to_string(page) + " has no tail";
    return false;
  }
  return WalkTree(pages, ip.tail, depth + 1, seen, last, leaf_entries, err);
}

// An index of the new file holds exactly the entries built for it (in
// order, as a digest), through a tree whose pages are those of its map.
void Compactor::CompareIndex(Database& dst, const TablePlan& t, const TableDef& d, size_t k) const {
  const std::string which = "index " + std::to_string(k) + " of table '" + t.entry.name + "'";
  if (k >= d.real_indexes.size() || k >= t.indexes.size()) Mismatch("the indexes of table '" + t.entry.name + "'");
  const RealIndexDef& dr = d.real_indexes[k];
  const IndexResult& built = t.indexes[k];
  if (dr.root_page != built.root || dr.stat_entries != built.entries) Mismatch(which);
  std::vector<uint32_t> tree;
  Bytes last;
  std::string err;
  EntryDigest read;
  if (!WalkTree(dst.pages(), dr.root_page, 0, &tree, &last, &read, &err)) Mismatch("the tree of " + which + ": " + err);
  if (read.count() != built.entries || !(read == built.digest)) Mismatch("the entries of " + which);
  std::sort(tree.begin(), tree.end());
  if (std::adjacent_find(tree.begin(), tree.end()) != tree.end()) Mismatch("the tree of " + which + " reaches a page twice");
  std::vector<uint32_t> listed;
  for (const auto& [a, b] : built.pages.ranges())
    for (uint32_t p = a; p < b; ++p) listed.push_back(p);
  if (tree != listed) Mismatch("the pages of " + which);
  if (!dr.usage_map.IsNull() && ReadUsageMap(dst.pages(), dr.usage_map).pages != listed)
    Mismatch("the page map of " + which);
}

void Compactor::VerifyResult(Database& dst, const Opener& open_result) {
  Report(Stage::kWriting, 1, 1);
  if (dst.header().raw != db_.header().raw) Mismatch("page 0 differs");
  if (dst.pages().page_count() != result_.result_pages || dst.pages().trailing_bytes() != 0)
    Mismatch("the file has the wrong size");
  if (dst.catalog().size() != db_.catalog().size()) Mismatch("the number of catalog rows");
  UsageMap global = dst.GlobalUsageMap();
  if (global.pages != free_gaps_)
    Mismatch("the free-page map marks page " + std::to_string(global.pages.empty() ? 0 : global.pages[0]) + " free");
  for (const TablePlan& t : tables_) {
    const CatalogEntry* e = dst.FindTable(t.entry.name);
    if (!e || e->tdef_page() != t.new_page) Mismatch("the catalog row of table '" + t.entry.name + "'");
  }
  // The tables are compared in pieces (a table's definition and maps, runs
  // of its rows, each of its indexes), largest first, on a few threads,
  // each with handles of its own on both files; the first failure is
  // reported.
  struct Piece {
    size_t table;
    enum Kind { kPages, kRows, kIndex } kind;
    size_t begin = 0, end = 0;  // kRows: rows; kIndex: the index in begin
    uint64_t cost = 0;
  };
  std::vector<Piece> pieces;
  constexpr size_t kRowsPerPiece = 16384;
  for (size_t i = 0; i < tables_.size(); ++i) {
    const TablePlan& t = tables_[i];
    pieces.push_back({i, Piece::kPages, 0, 0, t.data_pages.ranges().size()});
    // Runs of rows that start on a page of their own.
    const size_t n = t.new_rows.size();
    const size_t runs = std::clamp<size_t>(n / kRowsPerPiece, 1, 8);
    size_t from = 0;
    for (size_t r = 1; r <= runs; ++r) {
      size_t to = r == runs ? n : n * r / runs;
      while (to > from && to < n &&
             RowPointer::FromStored(t.new_rows[to]).page == RowPointer::FromStored(t.new_rows[to - 1]).page)
        ++to;
      if (to > from) pieces.push_back({i, Piece::kRows, from, to, 4 * (to - from)});
      from = to;
    }
    for (size_t k = 0; k < t.indexes.size(); ++k) pieces.push_back({i, Piece::kIndex, k, 0, t.indexes[k].entries});
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.cost > b.cost; });
  std::atomic<size_t> next{0}, finished{0};
  Report(Stage::kVerifying, 0, pieces.size());
  auto worker = [&] {
    std::unique_ptr<Database> src = open_source_();
    std::unique_ptr<Database> res = open_result();
    for (size_t i; (i = next.fetch_add(1)) < pieces.size();) {
      const Piece& piece = pieces[i];
      const TablePlan& t = tables_[piece.table];
      const TableDef& d = res->GetTableDef(t.new_page);
      switch (piece.kind) {
        case Piece::kPages:
          CompareDefinition(t, d);
          CompareTablePages(*res, t, d);
          break;
        case Piece::kRows:
          CompareRows(*src, *res, t, d, piece.begin, piece.end);
          break;
        case Piece::kIndex:
          CompareIndex(*res, t, d, piece.begin);
          break;
      }
      Report(Stage::kVerifying, finished.fetch_add(1) + 1, pieces.size());
    }
  };
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::future<void>> running;
  for (size_t k = 0; k < threads; ++k) running.push_back(std::async(std::launch::async, worker));
  std::exception_ptr first;
  for (auto& r : running) {
    try {
      r.get();
    } catch (...) {
      if (!first) first = std::current_exception();
      next = pieces.size();  // stop the others early
    }
  }
  if (first) std::rethrow_exception(first);
}

constexpr size_t kCopyCachePages = 2048;
constexpr size_t kWorkerCachePages = 256;

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void RefuseSourceInUse(Env* env, const std::string& source) {
  const std::string ldb = LockFileName(source);
  if (!env->Exists(ldb)) return;
  // A lock file left behind proves nothing; one that another process
  // holds locked means the database is open there.
  try {
    env->OpenForRead(ldb, /*lock_shared=*/true);
  } catch (const Error& e) {
    if (e.code() == ErrorCode::kInUse || e.code() == ErrorCode::kReadFailed)
      throw Error(ErrorCode::kInUse, "The database '" + source + "' is in use by another process.");
  }
}

CompactResult CompactDatabase(const std::string& source, const std::string& destination,
                              const CompactOptions& options) {
  // Every handle on the source (and, for the read-back, on the result) is
  // a duplicate of the one opened first: all threads read the same file,
  // whatever its name comes to name meanwhile.
  PinnedFileEnv pinned(options.env ? options.env : Env::Default());
  Env* env = &pinned;
  if (options.target == TargetFormat::kJet4 && IsJet3Database(env, source, options))
    return ConvertToJet4(source, destination, options);
  RefuseSourceInUse(env, source);
  OpenOptions open;
  open.password = options.password;
  open.lock_shared = true;
  // Rows are read in primary-key order, which jumps between data pages:
  // a larger page cache than the reader's default keeps more of them hot
  // (a fixed bound, whatever the file's size). The rows are scanned on
  // another handle, so this cache holds only what the copy itself reads.
  OpenOptions copy_open = open;
  copy_open.cache_pages = kCopyCachePages;
  pinned.Pin(source, /*lock_shared=*/true);
  std::unique_ptr<Database> db = Database::Open(env, source, copy_open);
  auto verify = [&](Database& d) { RequireVerified(env, d, options.password); };
  const SourceCheckFn check_source = options.check_source ? options.check_source : SourceCheckFn(verify);
  const SourceCheckFn check_result = options.check_result ? options.check_result : SourceCheckFn(verify);
  if (env->Exists(destination)) throw Error(ErrorCode::kAlreadyExists, "Database already exists.");

  Output out(env, destination, db->format());
  out.SetCancel(options.cancel);
  // The check of the source runs beside the copy, on a database object of
  // its own (objects are not shared between threads); the copy is kept
  // only if the check finds no damage.
  auto source_checked = std::async(std::launch::async, [&] {
    std::unique_ptr<Database> own = Database::Open(env, source, open);
    check_source(*own);
  });
  // Handles for the work of other threads keep small caches: their reads
  // are mostly sequential.
  OpenOptions worker_open = open;
  worker_open.cache_pages = kWorkerCachePages;
  Compactor compactor(*db, out, options, [&] { return Database::Open(env, source, worker_open); });
  CompactResult result;
  try {
    result = compactor.Run();
    out.Flush();  // every page is in the file before it is read back
  } catch (...) {
    source_checked.get();  // damage in the source explains a failure best
    throw;
  }
  // Every page is written: the flush to disk runs beside the read-back.
  // The read-back sees the file's bytes as they are written, whether or
  // not they have reached the disk yet, so it checks the same content;
  // success still waits for the flush, and a failed flush is the error
  // reported (a read-back of an unflushed file proves nothing).
  auto flushed = std::async(std::launch::async, [&] { out.Finish(); });
  try {
    source_checked.get();
  } catch (...) {
    flushed.wait();
    throw;
  }
  try {
    OpenOptions back;
    back.password = options.password;
    pinned.Pin(destination, /*lock_shared=*/false);
    auto result_checked = std::async(std::launch::async, [&] {
      std::unique_ptr<Database> own = Database::Open(env, destination, back);
      check_result(*own);
    });
    OpenOptions worker_back = back;
    worker_back.cache_pages = kWorkerCachePages;
    try {
      std::unique_ptr<Database> dst = Database::Open(env, destination, back);
      compactor.VerifyResult(*dst, [&] { return Database::Open(env, destination, worker_back); });
      result_checked.get();
    } catch (...) {
      if (result_checked.valid()) result_checked.wait();
      flushed.get();  // a failed flush comes first
      throw;
    }
    flushed.get();
  } catch (const Error& e) {
    // A written file that cannot be decoded is a failed copy, whatever
    // the reader calls it; I/O errors keep their own code.
    if (e.code() == ErrorCode::kCorrupt || e.code() == ErrorCode::kNeedsRepair ||
        e.code() == ErrorCode::kUnrecognizedFormat || e.code() == ErrorCode::kInvalidPassword)
      throw Error(ErrorCode::kVerifyFailed,
                  std::string("The compacted database could not be read back: ") + e.what());
    throw;
  }
  env->SyncDir(DirName(destination));
  out.Keep();
  return result;
}

}  // namespace jet
