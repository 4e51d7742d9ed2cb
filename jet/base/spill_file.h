// Working sets larger than a memory budget: records kept in a scratch file
// beside the file an operation writes.
//
// An operation over a large database holds things per row or per index
// entry (index entries to sort, row maps, digests to compare). Past a
// budget those go to disk instead of memory:
//
//  * SpillFile is an append-only store of bytes: Append returns where the
//    bytes start, Read fetches any of them back. Records of a fixed size
//    are found by their number (offset = number * size); variable ones by
//    offsets the caller keeps, or in order as a run.
//  * ExternalSorter orders records that may not fit in memory: Add them,
//    Finish, then Next gives them in order. While the records fit the
//    budget nothing touches the disk; beyond it, sorted runs are spilled
//    and merged back (k-way, in several passes when there are more runs
//    than the budget can read at once).
//
// Both create their scratch file (Env::CreateScratchFile, in the directory
// of the `near` path given, the operation's destination) only when they
// first need it. The file has no name and is gone when its owner is
// destroyed, whatever the way out: success, an error raised by the Env
// (kDiskFull when the disk fills), a cancellation (kCancelled) unwinding
// the operation, or the process being killed. Neither class is shared
// between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/cancel.h"
#include "jet/base/env.h"

namespace jet {

class SpillFile {
 public:
  // `env` must outlive the store. Nothing is created yet.
  SpillFile(Env* env, std::string near);
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Appends n bytes and returns the offset of the first. The bytes are
  // gathered in a buffer of 256 KiB and written in large writes, so an error
  // of the disk (kDiskFull, kWriteFailed) may come from a later Append or
  // Read than the one whose bytes failed; the first Append raises what
  // CreateScratchFile raises.
  uint64_t Append(const uint8_t* data, size_t n);
  uint64_t Append(std::span<const uint8_t> data) { return Append(data.data(), data.size()); }

  // Reads n bytes appended earlier at offset into buf. Raises kReadFailed
  // for bytes never appended, and what the scratch file's reads raise.
  void Read(uint64_t offset, size_t n, uint8_t* buf);

  // Bytes appended so far.
  uint64_t size() const { return written_ + buffer_.size(); }
  // Whether a scratch file was created (the first Append did it).
  bool created() const { return file_ != nullptr; }
  // Drops everything appended and gives the scratch file back.
  void Clear();

 private:
  void Flush();

  Env* env_;
  std::string near_;
  std::unique_ptr<ScratchFile> file_;
  uint64_t written_ = 0;  // bytes in the file; the buffer follows them
  Bytes buffer_;
};

// Records read back in order from the stretch [begin, end) of a SpillFile,
// each written after its 2-byte length (as the entry runs of the verifier,
// the copy and salvage are), through a buffer of `buffer` bytes made on the
// first read (larger when a record needs it). With `lock`, each read of
// the file holds it (a file other threads read too). Movable, not shared
// between threads.
class ShortRecords {
 public:
  ShortRecords(SpillFile& file, uint64_t begin, uint64_t end, size_t buffer, std::mutex* lock = nullptr)
      : file_(&file), lock_(lock), next_(begin), end_(end), size_(buffer) {}
  // The next record (valid until the next call), or false after the last.
  // Raises kReadFailed when the stretch ends inside a record, and what the
  // file's reads raise.
  bool Next(std::span<const uint8_t>* record);

 private:
  // Makes n bytes from pos_ on available; false when the stretch has fewer.
  bool Have(size_t n);

  SpillFile* file_;
  std::mutex* lock_;
  uint64_t next_, end_;  // the bytes of the stretch not yet read
  size_t size_;
  Bytes buffer_;
  size_t pos_ = 0, filled_ = 0;
};

class ExternalSorter {
 public:
  // A strict weak order of two records.
  using Less = std::function<bool(std::span<const uint8_t> a, std::span<const uint8_t> b)>;

  struct Options {
    // Memory for the records held at once (with 16 bytes of bookkeeping
    // each) and, when merging, for the read buffers of the runs. A record
    // larger than it is still taken, alone in its run. Best from 256 KiB
    // up; a smaller one is honoured as given (the tests use a few KiB to
    // force many runs), each run merged still reading through 4 KiB or more.
    size_t memory_budget = size_t{64} << 20;
    // Every record has this size (stored without a length); 0: records of
    // any size up to 4 GiB, each stored with a 4-byte length.
    size_t record_size = 0;
    // Looked at between runs and every few thousand records merged.
    const CancelFlag* cancel = nullptr;
  };

  // `env` must outlive the sorter; its scratch file goes beside `near`.
  ExternalSorter(Env* env, std::string near, Less less, Options options);
  ExternalSorter(Env* env, std::string near, Less less) : ExternalSorter(env, std::move(near), std::move(less), {}) {}
  ~ExternalSorter();
  ExternalSorter(const ExternalSorter&) = delete;
  ExternalSorter& operator=(const ExternalSorter&) = delete;

  // Takes a copy of one record. Only before Finish. May spill a run
  // (raising what SpillFile raises, or kCancelled).
  void Add(std::span<const uint8_t> record);
  // Ends the input and prepares the order: spills the last run and merges
  // runs down to what one pass can read, when records were spilled.
  void Finish();
  // After Finish: the next record in order into *record (valid until the
  // next call), or false after the last. Equal records come in the order
  // they were added. At the end the scratch file is given back at once.
  bool Next(std::span<const uint8_t>* record);

  uint64_t records() const { return records_; }
  // Runs written to the scratch file by Add and Finish (0 when everything
  // fitted the budget), and merge passes that wrote runs of runs.
  size_t runs_spilled() const { return runs_spilled_; }
  size_t merge_passes() const { return merge_passes_; }

 private:
  struct Ref {
    uint64_t offset;
    uint64_t size;
  };
  struct Run {
    uint64_t offset;
    uint64_t bytes;
  };
  class Merger;

  std::span<const uint8_t> InMemory(const Ref& r) const { return {arena_.data() + r.offset, r.size}; }
  size_t HeldBytes() const { return arena_.size() + refs_.size() * sizeof(Ref); }
  void SortInMemory();
  void SpillRun();
  void AppendRecord(std::span<const uint8_t> record);
  void MergeDown();
  void CheckCancel() const {
    if (options_.cancel) options_.cancel->Check();
  }

  Less less_;
  Options options_;
  SpillFile spill_;
  Bytes arena_;
  std::vector<Ref> refs_;
  std::vector<Run> runs_;
  std::unique_ptr<Merger> merger_;
  size_t next_ = 0;  // in memory: the next of refs_ Next gives
  bool finished_ = false;
  uint64_t records_ = 0;
  size_t runs_spilled_ = 0;
  size_t merge_passes_ = 0;
};

}  // namespace jet
