#include "jet/repair/salvage_entries.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <utility>

#include "jet/base/cores.h"
#include "jet/base/error.h"
#include "jet/base/runner.h"
#include "jet/keys/index_key.h"

namespace jet::salvage_internal {

namespace {

// What a cursor reads of a spilled run at once; an entry is shorter than
// a page, so a whole one always fits.
constexpr size_t kReadBuffer = size_t{64} << 10;
// Each entry of a spilled run: a 2-byte length, then its bytes.
constexpr size_t kLengthBytes = 2;

}  // namespace

bool EntryBefore(ByteSpan a, ByteSpan b) { return CompareIndexBytes(a, b) < 0; }

EntryList SortedRun(EntryList entries) {
  const size_t n = entries.size();
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) sorted = EntryBefore(entries[i - 1], entries[i]);
  if (sorted) return entries;
  // Ordered by their first 8 bytes as a number first, which settles most
  // comparisons without reading the entries.
  struct Slot {
    uint64_t prefix;
    uint32_t index;
  };
  std::vector<Slot> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = {IndexBytesPrefix(entries[i]), i};
  std::sort(order.begin(), order.end(), [&](const Slot& a, const Slot& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return EntryBefore(entries[a.index], entries[b.index]);
  });
  EntryList out;
  out.Reserve(n, entries.total_bytes());
  for (const Slot& s : order) out.Append(entries[s.index]);
  return out;
}

EntryStore::EntryStore(Env* scratch, std::string near, size_t budget, size_t threads)
    : scratch_(scratch), budget_(budget), threads_(threads), file_(scratch, std::move(near)) {}

size_t EntryStore::AddList() {
  lists_.emplace_back();
  return lists_.size() - 1;
}

void EntryStore::AddRun(size_t l, EntryList run) {
  if (run.empty()) return;
  List& list = lists_[l];
  list.entries += run.size();
  const size_t bytes = run.capacity_bytes();
  list.held += bytes;
  held_ += bytes;
  list.memory.push_back(std::move(run));
  if (scratch_ && held_ > budget_) SpillSome();
}

void EntryStore::SpillSome() {
  Settle();
  // The lists holding the most, until half the budget is free, taken out
  // of memory at once; on a thread of its own meanwhile, each is merged
  // (on threads of their own) and they are written one after another.
  std::vector<size_t> order(lists_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return lists_[a].held != lists_[b].held ? lists_[a].held > lists_[b].held : a < b;
  });
  auto s = std::make_unique<Spilling>();
  for (size_t l : order) {
    if (held_ <= budget_ / 2 || lists_[l].held == 0) break;
    List& list = lists_[l];
    s->lists.push_back(l);
    s->runs.push_back(std::move(list.memory));
    list.memory.clear();
    held_ -= list.held;
    list.held = 0;
  }
  s->written.resize(s->lists.size());
  Spilling* job = s.get();
  s->done = Launch([this, job] {
    std::vector<Bytes> runs(job->runs.size());
    std::vector<std::exception_ptr> failed = ForEachOnThreads(runs.size(), threads_, [&](size_t k, size_t) {
      size_t bytes = 0;
      for (const EntryList& run : job->runs[k]) bytes += run.total_bytes() + run.size() * kLengthBytes;
      Bytes& out = runs[k];
      out.resize(bytes);
      uint8_t* at = out.data();
      std::unique_ptr<Cursor> c = ReadRuns(job->runs[k]);
      ByteSpan e;
      while (c->Next(&e)) {
        StoreU16(at, static_cast<uint16_t>(e.size()));
        if (!e.empty()) std::memcpy(at + kLengthBytes, e.data(), e.size());
        at += kLengthBytes + e.size();
      }
      job->runs[k] = std::vector<EntryList>();
    });
    for (const std::exception_ptr& x : failed)
      if (x) std::rethrow_exception(x);
    for (size_t k = 0; k < runs.size(); ++k) {
      std::lock_guard<std::mutex> lock(file_mu_);
      job->written[k] = {file_.Append(runs[k]), runs[k].size()};
      runs[k] = Bytes();
    }
  });
  spilling_ = std::move(s);
}

void EntryStore::Settle() {
  if (!spilling_) return;
  std::unique_ptr<Spilling> s = std::move(spilling_);
  s->done.get();
  for (size_t k = 0; k < s->lists.size(); ++k) {
    lists_[s->lists[k]].file.push_back(s->written[k]);
    ++runs_spilled_;
  }
}

EntryStore::~EntryStore() {
  // A spill under way ends before the file goes; its failure no longer
  // matters.
  if (spilling_ && spilling_->done.valid()) spilling_->done.wait();
}

std::unique_ptr<EntryStore::Cursor> EntryStore::ReadRuns(const std::vector<EntryList>& runs) {
  auto c = std::make_unique<Cursor>();
  for (const EntryList& run : runs) {
    Cursor::Source s;
    s.memory = &run;
    c->sources_.push_back(std::move(s));
  }
  return c;
}

EntryList EntryStore::MergeHeld(const List& l) {
  std::unique_ptr<Cursor> c = ReadRuns(l.memory);
  EntryList out;
  size_t n = 0, bytes = 0;
  for (const EntryList& run : l.memory) {
    n += run.size();
    bytes += run.total_bytes();
  }
  out.Reserve(n, bytes);
  ByteSpan e;
  while (c->Next(&e)) out.Append(e);
  return out;
}

void EntryStore::Compact() {
  Settle();
  // The lists of several runs, those holding the most first, each merged
  // on one of the cores there are; its runs are freed once it is merged.
  // The copies being made at once hold at most half the budget, or one
  // list when that alone holds more.
  std::vector<size_t> order;
  for (size_t l = 0; l < lists_.size(); ++l)
    if (lists_[l].memory.size() >= 2) order.push_back(l);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return lists_[a].held != lists_[b].held ? lists_[a].held > lists_[b].held : a < b;
  });
  std::vector<size_t> merged_bytes(order.size(), 0);
  std::vector<char> merged(order.size(), 0);
  std::mutex mu;
  std::condition_variable freed;
  size_t in_flight = 0;  // bytes of the lists being merged
  std::vector<std::exception_ptr> failed = ForEachOnThreads(order.size(), threads_, [&](size_t k, size_t) {
    List& list = lists_[order[k]];
    {
      std::unique_lock<std::mutex> lock(mu);
      freed.wait(lock, [&] { return in_flight == 0 || in_flight + list.held <= budget_ / 2; });
      in_flight += list.held;
    }
    auto done = [&] {
      std::lock_guard<std::mutex> lock(mu);
      in_flight -= list.held;
      freed.notify_all();
    };
    try {
      EntryList one = MergeHeld(list);
      merged_bytes[k] = one.capacity_bytes();
      list.memory.clear();
      list.memory.push_back(std::move(one));
      merged[k] = 1;
    } catch (...) {
      done();
      throw;
    }
    done();
  });
  for (size_t k = 0; k < order.size(); ++k) {
    if (!merged[k]) continue;
    List& list = lists_[order[k]];
    held_ = held_ - list.held + merged_bytes[k];
    list.held = merged_bytes[k];
  }
  for (const std::exception_ptr& x : failed)
    if (x) std::rethrow_exception(x);
}

void EntryStore::Drop(size_t l) {
  Settle();
  List& list = lists_[l];
  held_ -= list.held;
  list.held = 0;
  list.memory.clear();
  list.memory.shrink_to_fit();
  list.file.clear();
  list.entries = 0;
}

std::unique_ptr<EntryStore::Cursor> EntryStore::Read(size_t l) {
  if (spilling_) throw Error(ErrorCode::kInternal, "index entries read while some are being spilled");
  const List& list = lists_[l];
  std::unique_ptr<Cursor> c = ReadRuns(list.memory);
  for (const FileRun& run : list.file) {
    Cursor::Source s;
    s.file.emplace(file_, run.offset, run.offset + run.bytes, kReadBuffer, &file_mu_);
    c->sources_.push_back(std::move(s));
  }
  return c;
}

bool EntryStore::Cursor::Advance(Source& s) {
  if (s.memory) {
    if (s.index >= s.memory->size()) return false;
    s.current = (*s.memory)[s.index++];
    s.prefix = IndexBytesPrefix(s.current);
    return true;
  }
  if (!s.file->Next(&s.current)) return false;
  s.prefix = IndexBytesPrefix(s.current);
  return true;
}

bool EntryStore::Cursor::Before(size_t a, size_t b) const {
  const Source& x = sources_[a];
  const Source& y = sources_[b];
  if (x.prefix != y.prefix) return x.prefix < y.prefix;
  const int c = CompareIndexBytes(x.current, y.current);
  return c < 0 || (c == 0 && a < b);
}

bool EntryStore::Cursor::Next(ByteSpan* entry) {
  auto later = [this](size_t a, size_t b) { return Before(b, a); };
  if (!started_) {
    started_ = true;
    for (size_t i = 0; i < sources_.size(); ++i)
      if (Advance(sources_[i])) heap_.push_back(i);
    std::make_heap(heap_.begin(), heap_.end(), later);
  } else if (!heap_.empty()) {
    // The entry handed out last was the top's: its source moves on.
    std::pop_heap(heap_.begin(), heap_.end(), later);
    if (Advance(sources_[heap_.back()]))
      std::push_heap(heap_.begin(), heap_.end(), later);
    else
      heap_.pop_back();
  }
  if (heap_.empty()) return false;
  *entry = sources_[heap_.front()].current;
  return true;
}

}  // namespace jet::salvage_internal
