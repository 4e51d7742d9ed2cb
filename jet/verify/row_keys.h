// What the verifier keeps of the table being checked for its index walks:
// the keys its live rows encode to. Internal to jet/verify.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/keys/table_keys.h"

namespace jet::verify_internal {

// The keys the live rows of the table being checked encode to, for one
// real index: row i of TableState::rows has the i-th key. They are kept in
// runs of consecutive rows, one per part of a split scan, each where the
// part built it: joining the parts moves runs, never keys.
class RowKeys {
 public:
  std::optional<IndexKeyDef> keydef;  // unset: the index's keys cannot be built
  // The index's keys in the other writer's form (TextKeyForm), when a Jet 4
  // text column can make them differ.
  std::optional<IndexKeyDef> other_keydef;

  size_t rows() const { return rows_; }
  // The key of row `row`; false when it could not be built (damage
  // reported) or no key of that row is held.
  bool Key(size_t row, ByteSpan* key) const {
    if (row >= rows_) return false;
    const Run& run = RunOf(row);
    const size_t i = row - run.first;
    if (run.unknown[i]) return false;
    const uint32_t from = i ? run.ends[i - 1] : 0;
    *key = ByteSpan(run.bytes.data() + from, run.ends[i] - from);
    return true;
  }
  // The key of row `row` in the other writer's form, when it differs.
  const Bytes* Other(size_t row) const {
    if (row >= rows_) return nullptr;
    const Run& run = RunOf(row);
    auto it = run.other.find(static_cast<uint32_t>(row - run.first));
    return it != run.other.end() ? &it->second : nullptr;
  }
  // Calls f(row, key) for every row whose key is known, in row order.
  template <typename F>
  void ForEachKnown(const F& f) const {
    for (const Run& run : runs_)
      for (size_t i = 0; i < run.ends.size(); ++i) {
        if (run.unknown[i]) continue;
        const uint32_t from = i ? run.ends[i - 1] : 0;
        f(run.first + i, ByteSpan(run.bytes.data() + from, run.ends[i] - from));
      }
  }

  // Building, a row at a time: the next row's key is appended to Pending()
  // (bytes after those of the rows before it), then EndRow closes it.
  Bytes& Pending() {
    if (runs_.empty()) NewRun();
    return runs_.back().bytes;
  }
  // The pending key's bytes, from `from` (Pending().size() before it).
  ByteSpan PendingKey(size_t from) const {
    const Bytes& b = runs_.back().bytes;
    return ByteSpan(b.data() + from, b.size() - from);
  }
  // Closes the pending row: its key is what Pending() gained (none when
  // `unknown`); `other`, when given, is its other form.
  void EndRow(bool unknown, Bytes* other = nullptr) {
    if (runs_.empty()) NewRun();
    Run& run = runs_.back();
    if (other) run.other.emplace(static_cast<uint32_t>(run.ends.size()), std::move(*other));
    run.ends.push_back(static_cast<uint32_t>(run.bytes.size()));
    run.unknown.push_back(unknown);
    ++rows_;
    // Offsets within a run are 32 bits: a run this large ends here.
    if (run.bytes.size() > kRunBytes) NewRun();
  }
  // Room for `rows` more rows of `bytes` key bytes in all, in the run
  // being built, so that it does not grow step by step.
  void Reserve(size_t rows, size_t bytes) {
    Run& run = runs_.empty() ? NewRun() : runs_.back();
    run.bytes.reserve(run.bytes.size() + std::min(bytes, kRunBytes));
    run.ends.reserve(run.ends.size() + rows);
    run.unknown.reserve(run.unknown.size() + rows);
  }
  size_t KeyBytes() const {
    size_t n = 0;
    for (const Run& run : runs_) n += run.bytes.size();
    return n;
  }
  // The memory the keys take: their buffers' room.
  size_t Held() const {
    size_t n = 0;
    for (const Run& run : runs_)
      n += run.bytes.capacity() + run.ends.capacity() * sizeof(uint32_t) + run.unknown.capacity() / 8 +
           run.other.size() * 64;
    return n;
  }
  // What the keys would take in buffers of their size.
  size_t Used() const {
    size_t n = 0;
    for (const Run& run : runs_)
      n += run.bytes.size() + run.ends.size() * sizeof(uint32_t) + run.unknown.size() / 8 + run.other.size() * 64;
    return n;
  }
  // Moves the keys of `part` after those held, leaving it empty.
  void Append(RowKeys&& part) {
    for (Run& run : part.runs_) {
      if (run.ends.empty()) continue;
      run.first = rows_;
      rows_ += run.ends.size();
      firsts_.push_back(run.first);
      runs_.push_back(std::move(run));
    }
    part.Release();
  }
  // Gives every key back.
  void Release() {
    runs_ = {};
    firsts_ = {};
    rows_ = 0;
  }

 private:
  static constexpr size_t kRunBytes = size_t{1} << 31;
  struct Run {
    size_t first = 0;                           // the row of its first key
    Bytes bytes;                                // the keys, one after another
    std::vector<uint32_t> ends;                 // per row, where its key ends in bytes
    std::vector<bool> unknown;                  // per row: the key could not be built
    std::unordered_map<uint32_t, Bytes> other;  // by row in the run
  };
  Run& NewRun() {
    firsts_.push_back(rows_);
    runs_.emplace_back().first = rows_;
    return runs_.back();
  }
  const Run& RunOf(size_t row) const {
    if (runs_.size() == 1) return runs_[0];
    return runs_[static_cast<size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), row) - firsts_.begin()) - 1];
  }
  std::vector<Run> runs_;
  std::vector<size_t> firsts_;  // each run's first row, for finding a row's run
  size_t rows_ = 0;
};

}  // namespace jet::verify_internal
