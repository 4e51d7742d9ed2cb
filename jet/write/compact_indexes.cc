// Collecting one index's entries from the source, re-pointing them at the
// new rows (keys on id columns re-encoded), sorting them and laying out the
// tree.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <vector>

#include "jet/base/error.h"
#include "jet/base/spill_file.h"
#include "jet/format/index_page.h"
#include "jet/keys/index_key.h"
#include "jet/write/compactor.h"

namespace jet::compaction {

namespace {

// The width of a fixed-width key segment's value, or 0 for a variable one.
size_t FixedKeyWidth(uint8_t type) {
  switch (type) {
    case kTypeBoolean:
    case kTypeByte:
      return 1;
    case kTypeInt:
      return 2;
    case kTypeLong:
    case kTypeFloat:
      return 4;
    case kTypeCurrency:
    case kTypeDouble:
    case kTypeDateTime:
      return 8;
    case kTypeGuid:
      return 18;
    default:
      return 0;
  }
}

}  // namespace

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

void TreeRuns::Push(std::vector<Bytes> run) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return abandoned_ || queue_.size() < kMaxQueued; });
  if (abandoned_) throw Error(ErrorCode::kCancelled, "the copy of the index pages stopped");
  queue_.push_back(std::move(run));
  changed_.notify_all();
}

void TreeRuns::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool TreeRuns::Pop(std::vector<Bytes>* run) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return false;
  *run = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return true;
}

void TreeRuns::Abandon() {
  std::lock_guard<std::mutex> lock(mu_);
  abandoned_ = true;
  queue_.clear();
  changed_.notify_all();
}

namespace {

// Records of up to 64 KiB, each after its 2-byte length, appended to a
// spill file (read back by ShortRecords).
void AppendRecord(SpillFile& file, Bytes& scratch, ByteSpan record) {
  scratch.resize(2 + record.size());
  StoreU16(scratch.data(), static_cast<uint16_t>(record.size()));
  if (!record.empty()) std::memcpy(scratch.data() + 2, record.data(), record.size());
  file.Append(scratch);
}

// The records of a whole spill file, in order.
constexpr size_t kRecordBuffer = size_t{256} << 10;
ShortRecords AllRecords(SpillFile& file) { return ShortRecords(file, 0, file.size(), kRecordBuffer); }

// Entries walked in key order (in a spill file), each given its new row
// pointer, with every run of equal keys put in the order of its pointers,
// as SortIndexEntries does in memory. Next gives them one by one while
// each comes after the one before; once one does not (a key changed, a
// key that is a prefix of the next, an entry twice) or a run of equal
// keys outgrows `max_run` bytes, Next returns false and ordered() tells
// that the entries must be sorted instead.
class RepointedRuns {
 public:
  using Repoint = std::function<void(uint8_t*, size_t)>;
  RepointedRuns(SpillFile& walked, Repoint repoint, size_t max_run)
      : read_(AllRecords(walked)), repoint_(std::move(repoint)), max_run_(max_run) {}
  bool Next(ByteSpan* e) {
    if (!ordered_) return false;
    if (at_ == run_.size() && !Fill()) return false;
    *e = run_[at_++];
    if (any_ && CompareIndexBytes(prev_, *e) >= 0) {
      ordered_ = false;
      return false;
    }
    prev_.assign(e->begin(), e->end());
    any_ = true;
    return true;
  }
  bool ordered() const { return ordered_; }

 private:
  static bool SameKey(ByteSpan a, ByteSpan b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() - 4) == 0;
  }
  // The next run of equal keys into run_; false at the end.
  bool Fill() {
    run_.Clear();
    at_ = 0;
    ByteSpan r;
    if (pending_.empty()) {
      if (!read_.Next(&r)) return false;
      pending_.assign(r.begin(), r.end());
    }
    run_.Append(pending_);
    pending_.clear();
    while (read_.Next(&r)) {
      if (!SameKey(r, run_[0])) {
        pending_.assign(r.begin(), r.end());
        break;
      }
      if (run_.total_bytes() > max_run_) {
        ordered_ = false;
        return false;
      }
      run_.Append(r);
    }
    for (size_t i = 0; i < run_.size(); ++i) repoint_(run_.data(i), run_[i].size());
    if (run_.size() > 1) {
      pointers_.clear();
      for (size_t i = 0; i < run_.size(); ++i) pointers_.push_back(LoadU32BE(run_.data(i) + run_[i].size() - 4));
      std::sort(pointers_.begin(), pointers_.end());
      for (size_t i = 0; i < run_.size(); ++i) StoreU32BE(run_.data(i) + run_[i].size() - 4, pointers_[i]);
    }
    return true;
  }

  ShortRecords read_;
  Repoint repoint_;
  size_t max_run_;
  EntryList run_;
  size_t at_ = 0;
  Bytes pending_;  // the first entry of the next run (not yet re-pointed)
  Bytes prev_;
  bool any_ = false, ordered_ = true;
  std::vector<uint32_t> pointers_;
};

// A share of the memory for index entries, claimed as a list grows and
// given back when it is done with.
class Claim {
 public:
  explicit Claim(std::atomic<size_t>& pool) : pool_(pool) {}
  ~Claim() { Release(); }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  // Holds `bytes` in all (less than before gives the rest back); false
  // (holding nothing) when the pool would then be over `budget`.
  bool Hold(size_t bytes, size_t budget) {
    if (bytes > held_) {
      const size_t more = bytes - held_;
      if (pool_.fetch_add(more) + more > budget) {
        pool_.fetch_sub(more);
        Release();
        return false;
      }
    } else if (bytes < held_) {
      pool_.fetch_sub(held_ - bytes);
    }
    held_ = bytes;
    return true;
  }
  void Release() {
    pool_.fetch_sub(held_);
    held_ = 0;
  }

 private:
  std::atomic<size_t>& pool_;
  size_t held_ = 0;
};

}  // namespace

size_t Compactor::MemoryBudget() const {
  return options_.memory_budget ? options_.memory_budget : CompactOptions::kDefaultMemoryBudget;
}

size_t Compactor::EntryPool() const { return MemoryBudget() / 4; }

size_t Compactor::SorterBudget(const TablePlan& t) const {
  return std::max<size_t>(EntryPool() / std::max<size_t>(1, t.def->real_indexes.size()), size_t{256} << 10);
}

void Compactor::RepointEntry(const TablePlan& t, uint8_t* entry, size_t size) const {
  uint8_t* ptr = entry + size - 4;
  const RowPointer now = NewLocation(t, RowPointer::FromStored(LoadU32(ptr)));
  if (now.IsNull()) NeedsRepair(db_.path(), "an index of table '" + t.entry.name + "' names a row that does not exist");
  StoreU24BE(ptr, now.page);
  ptr[3] = now.row;
}

CollectedIndex Compactor::CollectEntries(PageSource& src, const TablePlan& t, const RealIndexDef& ri,
                                         std::shared_future<void> placed, std::promise<uint32_t>& pages,
                                         std::shared_future<uint32_t> first, TreeRuns& runs,
                                         std::promise<std::vector<uint32_t>>* key_rows) const {
  struct CloseRuns {
    TreeRuns& runs;
    ~CloseRuns() { runs.Close(); }
  } close{runs};
  // Each entry: its (re-encoded) key and 4 bytes that hold the source row
  // it names (in stored form) until they are given the new row pointer.
  // The entries are kept in memory while the pool of the budget has room
  // for them; past it, they go to a spill file in the order walked.
  const size_t budget = EntryPool();
  Claim claim(entry_memory_);
  EntryList entries;
  std::unique_ptr<SpillFile> walked;
  Bytes record;
  // The source's statistics tell how many entries to expect (a hint only:
  // a wrong count costs a regrowth, never a wrong result).
  const size_t expected = std::min<size_t>(ri.stat_entries, size_t{1} << 24);
  std::vector<uint32_t> order;
  // The order becomes the order of all the table's rows: the stored row
  // count sizes it at once (a hint only).
  if (key_rows) order.reserve(std::min<size_t>(t.def->num_rows, size_t{1} << 24));
  {
    IndexWalker walk(src, ri.root_page);
    ByteSpan key;
    RowPointer row;
    size_t seen = 0;
    // The list's memory is claimed before it grows (the old buffer and the
    // new while it does), so that what the collectors hold stays within
    // the pool; a list that does not fit goes to the spill file.
    auto spill = [&] {
      walked = std::make_unique<SpillFile>(scratch_env_, scratch_near_);
      for (size_t i = 0; i < entries.size(); ++i) AppendRecord(*walked, record, entries[i]);
      entries = {};
      claim.Release();
    };
    while (walk.NextKey(&key, &row)) {
      ++seen;
      if (key_rows) order.push_back(row.Stored());
      if (!walked && scratch_env_ && !claim.Hold(entries.BytesToAppend(key.size() + 4), budget)) spill();
      if (!walked) {
        uint8_t* p = entries.Append(key.size() + 4);
        if (!key.empty()) std::memcpy(p, key.data(), key.size());
        RekeyEntry(t, ri, p, key.size());
        StoreU32(p + key.size(), row.Stored());
        if (scratch_env_) claim.Hold(entries.capacity_bytes(), budget);  // gives back the old buffer
        if (entries.size() == 64 && expected > 64) {
          // Sized at once for the entries expected, when they can fit the
          // pool at all (else they go to the spill file now, as they would
          // later).
          const size_t each = entries.total_bytes() / 64 + EntryList::kPerEntry;
          const size_t n = std::min(expected, budget / each);
          const size_t bytes = (each - EntryList::kPerEntry) * n / 8 * 9;
          if (scratch_env_ && (n < expected || !claim.Hold(n * EntryList::kPerEntry + bytes, budget)))
            spill();
          else
            entries.Reserve(n, bytes);
        }
      } else {
        record.resize(2 + key.size() + 4);
        StoreU16(record.data(), static_cast<uint16_t>(key.size() + 4));
        if (!key.empty()) std::memcpy(record.data() + 2, key.data(), key.size());
        RekeyEntry(t, ri, record.data() + 2, key.size());
        StoreU32(record.data() + 2 + key.size(), row.Stored());
        walked->Append(record);
      }
      if ((seen & 4095) == 0 && options_.cancel) options_.cancel->Check();
    }
    if (!walk.error().empty()) {
      if (key_rows) NeedsRepair(db_.path(), "the primary key of table '" + t.entry.name + "': " + walk.error());
      NeedsRepair(db_.path(), "an index of table '" + t.entry.name + "' cannot be read: " + walk.error());
    }
  }
  if (key_rows) key_rows->set_value(std::move(order));
  placed.get();
  if (walked) return SpilledEntries(t, *walked, pages, first, runs);
  for (size_t i = 0; i < entries.size(); ++i) RepointEntry(t, entries.data(i), entries[i].size());
  const EntryList sorted = SortIndexEntries(std::move(entries));
  auto from = [&sorted](size_t& k) {
    return [&sorted, &k](ByteSpan* e) {
      if (k == sorted.size()) return false;
      *e = sorted[k++];
      return true;
    };
  };
  size_t counted = 0, built = 0;
  CollectedIndex out;
  IndexTreeLayout layout(f_);
  CountEntries(t, from(counted), &out, &layout);
  return MakePages(t, out, layout, from(built), pages, first, runs);
}

CollectedIndex Compactor::SpilledEntries(const TablePlan& t, SpillFile& walked, std::promise<uint32_t>& pages,
                                         std::shared_future<uint32_t> first, TreeRuns& runs) const {
  // The count pass copies the sorted entries into a file of their own,
  // which the build pass reads back. Most often the entries walked are in
  // order once each run of equal keys is ordered by its new pointers (as
  // in memory); only when they are not are they sorted by an external sort.
  const auto repoint = [this, &t](uint8_t* e, size_t n) { RepointEntry(t, e, n); };
  SpillFile sorted(scratch_env_, scratch_near_);
  Bytes scratch;
  CollectedIndex out;
  IndexTreeLayout layout(f_);
  {
    // A run of equal keys is held whole: a sixteenth of the budget at most.
    RepointedRuns in_order(walked, repoint, MemoryBudget() / 16);
    CountEntries(
        t,
        [&](ByteSpan* e) {
          if (!in_order.Next(e)) return false;
          AppendRecord(sorted, scratch, *e);
          return true;
        },
        &out, &layout);
    if (!in_order.ordered()) {
      sorted.Clear();
      out = {};
      layout = IndexTreeLayout(f_);
      ExternalSorter::Options o;
      o.memory_budget = SorterBudget(t);
      o.cancel = options_.cancel;
      ExternalSorter sorter(
          scratch_env_, scratch_near_,
          [](std::span<const uint8_t> a, std::span<const uint8_t> b) { return CompareIndexBytes(a, b) < 0; }, o);
      {
        ShortRecords read = AllRecords(walked);
        ByteSpan r;
        while (read.Next(&r)) {
          scratch.assign(r.begin(), r.end());
          repoint(scratch.data(), scratch.size());
          sorter.Add(scratch);
        }
      }
      walked.Clear();
      sorter.Finish();
      CountEntries(
          t,
          [&](ByteSpan* e) {
            std::span<const uint8_t> r;
            if (!sorter.Next(&r)) return false;
            AppendRecord(sorted, scratch, r);
            *e = r;
            return true;
          },
          &out, &layout);
    }
  }
  walked.Clear();
  ShortRecords again = AllRecords(sorted);
  return MakePages(
      t, out, layout, [&](ByteSpan* e) { return again.Next(e); }, pages, first, runs);
}

void Compactor::CountEntries(const TablePlan& t, const std::function<bool(ByteSpan*)>& next, CollectedIndex* out,
                             IndexTreeLayout* layout) const {
  Bytes prev;
  ByteSpan e;
  uint64_t n = 0;
  while (next(&e)) {
    // The key (all but the 4 bytes of the row pointer) is compared with the
    // one before first; an entry twice is one whose pointer is equal too.
    bool same_key = false;
    if (n > 0 && e.size() == prev.size()) {
      const size_t key = e.size() >= 4 ? e.size() - 4 : 0;
      same_key = std::memcmp(e.data(), prev.data(), key) == 0;
      if (same_key && std::memcmp(e.data() + key, prev.data() + key, e.size() - key) == 0)
        NeedsRepair(db_.path(), "an index of table '" + t.entry.name + "' lists a row twice");
    }
    if (!same_key) ++out->distinct;
    out->digest.Add(e.data(), e.size());
    layout->Add(e);
    prev.assign(e.begin(), e.end());
    ++n;
  }
  out->entries = static_cast<uint32_t>(n);
  layout->Finish();
}

CollectedIndex Compactor::MakePages(const TablePlan& t, CollectedIndex out, const IndexTreeLayout& layout,
                                    const std::function<bool(ByteSpan*)>& next, std::promise<uint32_t>& pages,
                                    std::shared_future<uint32_t> first, TreeRuns& runs) const {
  out.pages = layout.pages();
  pages.set_value(out.pages);
  std::vector<Bytes> run;
  run.reserve(TreeRuns::kRunPages);
  out.root = layout.Build(t.new_page, first.get(), next, [&](Bytes&& page) {
    run.push_back(std::move(page));
    if (run.size() == TreeRuns::kRunPages) {
      runs.Push(std::move(run));
      run = {};
      run.reserve(TreeRuns::kRunPages);
    }
  });
  if (!run.empty()) runs.Push(std::move(run));
  return out;
}

}  // namespace jet::compaction
