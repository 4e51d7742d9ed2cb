#include "jet/base/spill_file.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <utility>

#include "jet/base/error.h"

namespace jet {
namespace {

constexpr size_t kWriteBuffer = size_t{256} << 10;
constexpr size_t kMinReadBuffer = size_t{4} << 10;
// The smallest read buffer a run gets when the budget decides how many
// runs one pass merges.
constexpr size_t kMergeBuffer = size_t{64} << 10;
constexpr size_t kCancelEvery = 4096;

}  // namespace

SpillFile::SpillFile(Env* env, std::string near) : env_(env), near_(std::move(near)) {}

uint64_t SpillFile::Append(const uint8_t* data, size_t n) {
  if (!file_) file_ = env_->CreateScratchFile(near_);
  const uint64_t at = size();
  if (buffer_.size() + n > kWriteBuffer) Flush();
  if (n >= kWriteBuffer) {
    file_->Write(written_, data, n);
    written_ += n;
  } else {
    buffer_.insert(buffer_.end(), data, data + n);
  }
  return at;
}

void SpillFile::Flush() {
  if (buffer_.empty()) return;
  file_->Write(written_, buffer_.data(), buffer_.size());
  written_ += buffer_.size();
  buffer_.clear();
}

void SpillFile::Read(uint64_t offset, size_t n, uint8_t* buf) {
  if (offset > size() || n > size() - offset) throw Error(ErrorCode::kReadFailed, "read past the end of a spill file");
  if (n == 0) return;
  if (offset + n > written_) Flush();
  if (file_->Read(offset, n, buf) != n) throw Error(ErrorCode::kReadFailed, "a spill file ended early");
}

void SpillFile::Clear() {
  file_.reset();
  written_ = 0;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

bool ShortRecords::Have(size_t n) {
  if (filled_ - pos_ >= n) return true;
  if (next_ == end_) return false;
  const size_t left = filled_ - pos_;
  if (buffer_.size() < std::max(size_, n)) buffer_.resize(std::max(size_, n));
  std::memmove(buffer_.data(), buffer_.data() + pos_, left);
  pos_ = 0;
  filled_ = left;
  const size_t k = static_cast<size_t>(std::min<uint64_t>(buffer_.size() - left, end_ - next_));
  if (lock_) {
    std::lock_guard<std::mutex> hold(*lock_);
    file_->Read(next_, k, buffer_.data() + left);
  } else {
    file_->Read(next_, k, buffer_.data() + left);
  }
  next_ += k;
  filled_ += k;
  return Have(n);
}

bool ShortRecords::Next(std::span<const uint8_t>* record) {
  if (!Have(2)) {
    if (filled_ != pos_) throw Error(ErrorCode::kReadFailed, "a spilled run ends inside a record");
    return false;
  }
  const size_t n = LoadU16(buffer_.data() + pos_);
  if (!Have(2 + n)) throw Error(ErrorCode::kReadFailed, "a spilled run ends inside a record");
  *record = std::span<const uint8_t>(buffer_.data() + pos_ + 2, n);
  pos_ += 2 + n;
  return true;
}

// Reads the records of runs back in order: one cursor per run, with a
// buffer of its own, and a heap of the cursors by their current record.
class ExternalSorter::Merger {
 public:
  Merger(ExternalSorter* sorter, std::span<const Run> runs, size_t buffer) : sorter_(sorter) {
    cursors_.reserve(runs.size());
    for (const Run& r : runs) cursors_.push_back(Cursor{r.offset, r.offset + r.bytes, Bytes(buffer), 0, 0, {}});
    for (size_t i = 0; i < cursors_.size(); ++i)
      if (Advance(cursors_[i])) heap_.push_back(i);
    std::make_heap(heap_.begin(), heap_.end(), After{this});
  }

  // The next record, valid until the next call.
  bool Next(std::span<const uint8_t>* record) {
    if (pending_) {
      // The record handed out last lives in its cursor's buffer: it moves
      // on only now.
      pending_ = false;
      std::pop_heap(heap_.begin(), heap_.end(), After{this});
      size_t i = heap_.back();
      heap_.pop_back();
      if (Advance(cursors_[i])) {
        heap_.push_back(i);
        std::push_heap(heap_.begin(), heap_.end(), After{this});
      }
    }
    if (heap_.empty()) return false;
    *record = cursors_[heap_.front()].record;
    pending_ = true;
    return true;
  }

 private:
  struct Cursor {
    uint64_t pos;  // next byte of the run in the file not yet in the buffer
    uint64_t end;
    Bytes buf;
    size_t begin;   // first unread byte in buf
    size_t filled;  // bytes of buf that hold data
    std::span<const uint8_t> record;
  };
  // Orders the heap so that its front is the least record, and of equal
  // ones the one of the earlier run (runs are in the order of input).
  struct After {
    Merger* m;
    bool operator()(size_t a, size_t b) const {
      const auto& ra = m->cursors_[a].record;
      const auto& rb = m->cursors_[b].record;
      if (m->sorter_->less_(rb, ra)) return true;
      if (m->sorter_->less_(ra, rb)) return false;
      return a > b;
    }
  };

  // Makes sure `n` bytes from c.begin are in the buffer; false at the end
  // of the run.
  bool Have(Cursor& c, size_t n) {
    if (c.filled - c.begin >= n) return true;
    if (c.pos == c.end) {
      if (c.filled != c.begin) throw Error(ErrorCode::kInternal, "a spilled run ends inside a record");
      return false;
    }
    std::memmove(c.buf.data(), c.buf.data() + c.begin, c.filled - c.begin);
    c.filled -= c.begin;
    c.begin = 0;
    if (c.buf.size() < n) c.buf.resize(n);  // a record larger than the buffer
    size_t k = static_cast<size_t>(std::min<uint64_t>(c.buf.size() - c.filled, c.end - c.pos));
    sorter_->spill_.Read(c.pos, k, c.buf.data() + c.filled);
    c.pos += k;
    c.filled += k;
    if (c.filled - c.begin < n) return Have(c, n);
    return true;
  }

  bool Advance(Cursor& c) {
    if (++steps_ % kCancelEvery == 0) sorter_->CheckCancel();
    size_t n = sorter_->options_.record_size;
    if (n == 0) {
      if (!Have(c, 4)) return false;
      n = LoadU32(c.buf.data() + c.begin);
      c.begin += 4;
      if (!Have(c, n)) throw Error(ErrorCode::kInternal, "a spilled run ends inside a record");
    } else if (!Have(c, n)) {
      return false;
    }
    c.record = {c.buf.data() + c.begin, n};
    c.begin += n;
    return true;
  }

  ExternalSorter* sorter_;
  std::vector<Cursor> cursors_;
  std::vector<size_t> heap_;
  bool pending_ = false;
  uint64_t steps_ = 0;
};

ExternalSorter::ExternalSorter(Env* env, std::string near, Less less, Options options)
    : less_(std::move(less)), options_(options), spill_(env, std::move(near)) {}

ExternalSorter::~ExternalSorter() = default;

void ExternalSorter::Add(std::span<const uint8_t> record) {
  if (finished_) throw Error(ErrorCode::kInternal, "ExternalSorter::Add after Finish");
  if (options_.record_size != 0 && record.size() != options_.record_size)
    throw Error(ErrorCode::kInternal, "a record of the wrong size for its sorter");
  if (record.size() > UINT32_MAX) throw Error(ErrorCode::kInternal, "a record of 4 GiB or more");
  if (!refs_.empty() && HeldBytes() + record.size() + sizeof(Ref) > options_.memory_budget) SpillRun();
  refs_.push_back(Ref{arena_.size(), record.size()});
  arena_.insert(arena_.end(), record.begin(), record.end());
  ++records_;
}

void ExternalSorter::SortInMemory() {
  std::stable_sort(refs_.begin(), refs_.end(),
                   [this](const Ref& a, const Ref& b) { return less_(InMemory(a), InMemory(b)); });
}

void ExternalSorter::AppendRecord(std::span<const uint8_t> record) {
  if (options_.record_size == 0) {
    uint8_t len[4];
    StoreU32(len, static_cast<uint32_t>(record.size()));
    spill_.Append(len, sizeof len);
  }
  spill_.Append(record);
}

void ExternalSorter::SpillRun() {
  CheckCancel();
  SortInMemory();
  Run run{spill_.size(), 0};
  for (const Ref& r : refs_) AppendRecord(InMemory(r));
  run.bytes = spill_.size() - run.offset;
  runs_.push_back(run);
  ++runs_spilled_;
  refs_.clear();
  arena_.clear();
}

void ExternalSorter::MergeDown() {
  const size_t fan_in = std::max<size_t>(2, options_.memory_budget / kMergeBuffer);
  while (runs_.size() > fan_in) {
    ++merge_passes_;
    std::vector<Run> merged;
    // Neighbouring runs merge into one in their place: the order of equal
    // records (the order of input) holds.
    for (size_t first = 0; first < runs_.size(); first += fan_in) {
      size_t n = std::min(fan_in, runs_.size() - first);
      if (n == 1) {
        merged.push_back(runs_[first]);
        continue;
      }
      Merger m(this, std::span<const Run>(runs_).subspan(first, n),
               std::max(kMinReadBuffer, options_.memory_budget / (n + 1)));
      Run run{spill_.size(), 0};
      std::span<const uint8_t> record;
      while (m.Next(&record)) AppendRecord(record);
      run.bytes = spill_.size() - run.offset;
      merged.push_back(run);
    }
    runs_ = std::move(merged);
  }
}

void ExternalSorter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (runs_.empty()) {
    SortInMemory();
    return;
  }
  if (!refs_.empty()) SpillRun();
  arena_.shrink_to_fit();
  refs_.shrink_to_fit();
  MergeDown();
  merger_ = std::make_unique<Merger>(this, runs_, std::max(kMinReadBuffer, options_.memory_budget / runs_.size()));
}

bool ExternalSorter::Next(std::span<const uint8_t>* record) {
  if (!finished_) throw Error(ErrorCode::kInternal, "ExternalSorter::Next before Finish");
  if (merger_) {
    if (merger_->Next(record)) return true;
    merger_.reset();
    runs_.clear();
    spill_.Clear();
    return false;
  }
  if (next_ == refs_.size()) {
    refs_.clear();
    arena_.clear();
    next_ = 0;
    return false;
  }
  *record = InMemory(refs_[next_++]);
  return true;
}

}  // namespace jet
