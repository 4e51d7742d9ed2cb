#include "jet/verify/sorted_entries.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "jet/base/error.h"
#include "jet/keys/index_key.h"

namespace jet::verify_internal {
namespace {

// Each entry is stored after its length.
constexpr size_t kLength = 2;
// A run's read buffer holds at least a few of the longest entries.
constexpr size_t kMinRunBuffer = size_t{16} << 10;
constexpr size_t kMaxRunBuffer = size_t{1} << 20;

inline bool EntryLess(std::span<const uint8_t> a, std::span<const uint8_t> b) { return CompareIndexBytes(a, b) < 0; }

inline std::span<const uint8_t> EntryAt(const Bytes& arena, uint32_t at) {
  return {arena.data() + at + kLength, LoadU16(arena.data() + at)};
}

// How many leading bytes of an entry its slot holds.
constexpr size_t kPrefixBytes = 12;

// Byte `depth` (from 0) of a slot's prefix.
inline unsigned DigitOf(uint64_t prefix, uint32_t next, unsigned depth) {
  return depth < 8 ? static_cast<unsigned>(prefix >> (56 - 8 * depth)) & 0xFF
                   : static_cast<unsigned>(next >> (24 - 8 * (depth - 8))) & 0xFF;
}

// Below this many slots a bucket is sorted by comparison.
constexpr size_t kRadixMin = 256;

// Sorts [first, last), whose prefixes agree in their first `depth` bytes,
// by the prefix's bytes from `depth` on, one byte a pass, each bucket in
// place (an American flag sort); what the prefix cannot tell apart, and
// small buckets, are sorted by `less`. Recursion is bounded by the prefix
// (12 levels of 3 KiB of stack).
template <typename Slot, typename Less>
void RadixSort(Slot* first, Slot* last, unsigned depth, const Less& less) {
  for (;;) {
    const size_t n = static_cast<size_t>(last - first);
    if (n < kRadixMin || depth == kPrefixBytes) {
      std::sort(first, last, less);
      return;
    }
    uint32_t count[256] = {};
    for (const Slot* s = first; s != last; ++s) ++count[DigitOf(s->prefix, s->next, depth)];
    // One byte for all of them: the next tells them apart, nothing moves.
    if (count[DigitOf(first->prefix, first->next, depth)] == n) {
      ++depth;
      continue;
    }
    uint32_t head[256], end[256];
    uint32_t at = 0;
    for (unsigned d = 0; d < 256; ++d) {
      head[d] = at;
      at += count[d];
      end[d] = at;
    }
    for (unsigned d = 0; d < 256; ++d) {
      while (head[d] != end[d]) {
        // Carries the slot at the head of bucket d to its own bucket, and
        // the one it displaces on, until one belongs in d.
        Slot v = first[head[d]];
        unsigned k = DigitOf(v.prefix, v.next, depth);
        while (k != d) {
          std::swap(v, first[head[k]++]);
          k = DigitOf(v.prefix, v.next, depth);
        }
        first[head[d]++] = v;
      }
    }
    for (unsigned d = 0, from = 0; d < 256; from = end[d++])
      if (end[d] - from > 1) RadixSort(first + from, first + end[d], depth + 1, less);
    return;
  }
}

}  // namespace

void SortedEntries::Batch::Add(std::span<const uint8_t> entry) {
  const size_t at = bytes_.size();
  bytes_.resize(at + kLength);
  StoreU16(&bytes_[at], static_cast<uint16_t>(entry.size()));
  bytes_.insert(bytes_.end(), entry.begin(), entry.end());
  // Its slot is made here, by the thread that adds, and placed in the
  // index's arena (its offset moved by where the batch lands) under the
  // lock.
  uint8_t first[kPrefixBytes] = {};
  std::memcpy(first, entry.data(), std::min(entry.size(), kPrefixBytes));
  slots_.push_back(
      Slot{uint64_t{LoadU32BE(first)} << 32 | LoadU32BE(first + 4), LoadU32BE(first + 8), static_cast<uint32_t>(at)});
}

SortedEntries::SortedEntries(Env* env, std::string near, size_t indexes, size_t budget)
    : file_(env, std::move(near)), held_(indexes), budget_(budget) {}

void SortedEntries::Equip(Held& h) {
  if (spare_.arena.capacity() != 0) {
    std::swap(h.arena, spare_.arena);
    std::swap(h.at, spare_.at);
    return;
  }
  // Room for a fair share of the budget at once, so that an index fills
  // it without growing it step by step, run after run (the system hands
  // out the pages as they are touched).
  h.arena.reserve(ArenaRoom());
  h.at.reserve(SlotRoom());
}

void SortedEntries::Add(size_t r, Batch* batch) {
  std::vector<std::pair<size_t, Held>> taken;
  auto take = [&](size_t k) {
    Held& l = held_[k];
    held_bytes_ -= l.bytes();
    taken.emplace_back(k, Held());
    std::swap(taken.back().second.arena, l.arena);
    std::swap(taken.back().second.at, l.at);
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    Held& h = held_[r];
    // An index whose room the batch would overfill, where growing it
    // would pass the budget, gives its entries up as a run first, rather
    // than copy them into fresh memory just before they are spilled.
    const bool fits = h.arena.size() + batch->bytes_.size() <= h.arena.capacity() &&
                      h.at.size() + batch->slots_.size() <= h.at.capacity();
    const size_t growth = std::max(h.arena.capacity(), batch->bytes_.size()) +
                          std::max(h.at.capacity(), batch->slots_.size()) * sizeof(Slot);
    if (!h.at.empty() && !fits && held_bytes_ + growth > budget_) take(r);
    const size_t before = h.bytes();
    if (h.arena.capacity() == 0) Equip(h);
    const auto base = static_cast<uint32_t>(h.arena.size());
    h.arena.insert(h.arena.end(), batch->bytes_.begin(), batch->bytes_.end());
    for (const Slot& slot : batch->slots_) h.at.push_back(Slot{slot.prefix, slot.next, base + slot.at});
    held_bytes_ += h.bytes() - before;
    // Beyond the budget, the index with the most entries in memory gives
    // them up as a run.
    while (held_bytes_ > budget_) {
      size_t largest = 0;
      for (size_t k = 1; k < held_.size(); ++k)
        if (held_[k].bytes() > held_[largest].bytes()) largest = k;
      if (held_[largest].at.empty()) break;
      take(largest);
    }
  }
  batch->bytes_.clear();
  batch->slots_.clear();
  for (auto& [k, h] : taken) Spill(k, h);
}

void SortedEntries::SortHeld(Held& h) {
  const Bytes& arena = h.arena;
  auto less = [&arena](const Slot& a, const Slot& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (a.next != b.next) return a.next < b.next;
    std::span<const uint8_t> x = EntryAt(arena, a.at), y = EntryAt(arena, b.at);
    // Equal prefixes of entries that fill them are equal bytes: the rest
    // decides. (A shorter entry's prefix ends in zeros: compared whole.)
    if (x.size() >= kPrefixBytes && y.size() >= kPrefixBytes)
      return EntryLess(x.subspan(kPrefixBytes), y.subspan(kPrefixBytes));
    return EntryLess(x, y);
  };
  // The rows come in pointer order, which is the key order of many
  // indexes (a counter's, a date of entry's).
  if (!std::is_sorted(h.at.begin(), h.at.end(), less)) RadixSort(h.at.data(), h.at.data() + h.at.size(), 0, less);
}

void SortedEntries::Spill(size_t r, Held& taken) {
  SortHeld(taken);
  Run run;
  {
    std::lock_guard<std::mutex> lock(file_mu_);
    run.offset = file_.size();
    for (const Slot& e : taken.at)
      file_.Append(taken.arena.data() + e.at, kLength + LoadU16(taken.arena.data() + e.at));
    run.bytes = file_.size() - run.offset;
  }
  // Its buffers, emptied, are kept for the next index without room (one
  // set of them, and only of the size an index is given: larger ones
  // would count as more than a share).
  taken.arena.clear();
  taken.at.clear();
  std::lock_guard<std::mutex> lock(mu_);
  held_[r].runs.push_back(run);
  ++runs_spilled_;
  if (spare_.arena.capacity() == 0 && taken.arena.capacity() <= ArenaRoom() && taken.at.capacity() <= SlotRoom()) {
    std::swap(spare_.arena, taken.arena);
    std::swap(spare_.at, taken.at);
  }
}

void SortedEntries::Seal() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    spare_ = Held();
  }
  std::lock_guard<std::mutex> lock(file_mu_);
  if (file_.size() == 0) return;
  uint8_t last;
  file_.Read(file_.size() - 1, 1, &last);  // writes out what is still buffered
}

std::unique_ptr<SortedEntries::Reader> SortedEntries::Open(size_t r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (r >= held_.size() || held_[r].opened) return nullptr;
    held_[r].opened = true;
  }
  Held& h = held_[r];
  if (h.at.empty() && h.runs.empty()) return nullptr;
  SortHeld(h);
  auto reader = std::unique_ptr<Reader>(new Reader());
  reader->held_ = &h;
  const size_t buffer =
      std::clamp(budget_ / std::max<size_t>(held_.size(), 1) / (h.runs.size() + 1), kMinRunBuffer, kMaxRunBuffer);
  reader->sources_.resize(h.runs.size() + 1);
  for (size_t k = 0; k < h.runs.size(); ++k) {
    reader->sources_[k].file.emplace(file_, h.runs[k].offset, h.runs[k].offset + h.runs[k].bytes, buffer);
  }
  reader->sources_.back().memory = &h;
  for (size_t k = 0; k < reader->sources_.size(); ++k)
    if (reader->Advance(reader->sources_[k])) reader->heap_.push_back(k);
  auto after = [&](size_t a, size_t b) { return reader->Before(b, a); };
  std::make_heap(reader->heap_.begin(), reader->heap_.end(), after);
  return reader;
}

SortedEntries::Reader::~Reader() {
  // The entries are read once: their memory goes back at once.
  held_->arena = Bytes();
  held_->at = std::vector<Slot>();
}

bool SortedEntries::Reader::Before(size_t a, size_t b) const {
  const Source &x = sources_[a], &y = sources_[b];
  if (x.prefix != y.prefix) return x.prefix < y.prefix;
  return EntryLess(x.current, y.current);
}

void SortedEntries::Reader::SiftDown() {
  const size_t n = heap_.size(), v = heap_[0];
  size_t i = 0;
  for (size_t c; (c = 2 * i + 1) < n; i = c) {
    if (c + 1 < n && Before(heap_[c + 1], heap_[c])) ++c;
    if (!Before(heap_[c], v)) break;
    heap_[i] = heap_[c];
  }
  heap_[i] = v;
}

bool SortedEntries::Reader::Advance(Source& s) {
  if (s.memory) {
    if (s.index >= s.memory->at.size()) return false;
    const Slot& slot = s.memory->at[s.index++];
    s.current = EntryAt(s.memory->arena, slot.at);
    s.prefix = slot.prefix;
    return true;
  }
  if (!s.file->Next(&s.current)) return false;
  s.prefix = IndexBytesPrefix(s.current);
  return true;
}

bool SortedEntries::Reader::Next(std::span<const uint8_t>* entry) {
  if (pending_) {
    // The entry handed out last is in its source's buffer: that source
    // moves on only now, and down the heap to its next entry's place.
    pending_ = false;
    if (!Advance(sources_[heap_[0]])) {
      heap_[0] = heap_.back();
      heap_.pop_back();
    }
    if (heap_.size() > 1) SiftDown();
  }
  if (heap_.empty()) return false;
  *entry = sources_[heap_.front()].current;
  pending_ = true;
  return true;
}

}  // namespace jet::verify_internal
