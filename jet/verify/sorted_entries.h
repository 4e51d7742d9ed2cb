// The index entries a large table's rows encode to (key, then row pointer,
// as an index stores them), per real index, to be read back in the order
// the index holds them, within a memory budget.
//
// While the rows are scanned (by the parts of a split scan, side by side)
// the entries are added in batches; what the budget cannot hold goes to
// one scratch file (jet/base/spill_file.h) as sorted runs, the index with
// the most entries in memory first. Then the indexes are read, each once,
// on threads of their own: each merges its runs with what it kept in
// memory. Entries are distinct (no two rows share a pointer), so the order
// is total.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/env.h"
#include "jet/base/spill_file.h"

namespace jet::verify_internal {

class SortedEntries {
 public:
  // Entries of `indexes` real indexes in `budget` bytes of memory; the
  // scratch file is made through `env` beside `near` when first needed.
  SortedEntries(Env* env, std::string near, size_t indexes, size_t budget);
  SortedEntries(const SortedEntries&) = delete;
  SortedEntries& operator=(const SortedEntries&) = delete;

 private:
  // An entry in memory: where it starts in its arena, and its first 12
  // bytes as two numbers (zeros after a shorter entry), which order most
  // entries without reading them. (The second number fills what would be
  // padding: a slot takes 16 bytes either way.)
  struct Slot {
    uint64_t prefix;
    uint32_t next;
    uint32_t at;
  };

 public:
  // A batch of entries of index r: each a 2-byte length, then its bytes.
  class Batch {
   public:
    void Add(std::span<const uint8_t> entry);
    // The memory its entries take.
    size_t size() const { return bytes_.size() + slots_.size() * sizeof(Slot); }
    bool empty() const { return bytes_.empty(); }

   private:
    friend class SortedEntries;
    Bytes bytes_;
    std::vector<Slot> slots_;  // its entries' slots, `at` within bytes_
  };
  // Takes the batch's entries (emptying it). Safe from several threads.
  // Raises what the scratch file raises (kWriteFailed, kDiskFull).
  void Add(size_t r, Batch* batch);

  // Ends the adding: every spilled byte is put in the file, so that the
  // readers, on several threads, only read it. One thread, once.
  void Seal();

  // The entries of index r in order. Each index is read once: a second
  // Open of it gives null (its entries are gone), as does an index with
  // none kept. Safe from several threads for different indexes, after
  // Seal. The reader lives no longer than this.
  class Reader;
  std::unique_ptr<Reader> Open(size_t r);

  size_t runs_spilled() const { return runs_spilled_; }

 private:
  struct Run {
    uint64_t offset;
    uint64_t bytes;
  };
  struct Held {
    Bytes arena;            // entries, each a 2-byte length then its bytes
    std::vector<Slot> at;   // its entries
    std::vector<Run> runs;  // spilled, each sorted
    bool opened = false;
    size_t bytes() const { return arena.capacity() + at.capacity() * sizeof(Slot); }
  };
  static void SortHeld(Held& h);
  // Gives an index without room the spare buffers, or room of its share.
  void Equip(Held& h);
  // The room of an index's share of the budget: entry bytes, slots.
  size_t ArenaRoom() const { return budget_ / std::max<size_t>(held_.size(), 1) * 2 / 3; }
  size_t SlotRoom() const { return budget_ / std::max<size_t>(held_.size(), 1) / 3 / sizeof(Slot); }
  // Sorts the entries taken out of index r and writes them as a run
  // (outside mu_: the parts that add go on meanwhile).
  void Spill(size_t r, Held& taken);

  std::mutex mu_;       // held_, spare_, held_bytes_, runs_spilled_
  std::mutex file_mu_;  // file_
  SpillFile file_;
  std::vector<Held> held_;
  Held spare_;  // the emptied buffers of a spilled run
  size_t budget_;
  size_t held_bytes_ = 0;
  size_t runs_spilled_ = 0;
};

class SortedEntries::Reader {
 public:
  // The next entry (valid until the next call), or false after the last.
  // Raises what reading the scratch file raises.
  bool Next(std::span<const uint8_t>* entry);
  ~Reader();

 private:
  friend class SortedEntries;
  struct Source {
    std::optional<ShortRecords> file;  // a run, or
    // the entries kept in memory (memory != nullptr).
    const Held* memory = nullptr;
    size_t index = 0;
    std::span<const uint8_t> current;
    uint64_t prefix = 0;  // current's first 8 bytes as a slot holds them
  };
  bool Advance(Source& s);
  bool Before(size_t a, size_t b) const;
  // Moves the top of the heap down to its place.
  void SiftDown();

  Held* held_ = nullptr;
  std::vector<Source> sources_;
  std::vector<size_t> heap_;  // sources with an entry, least on top
  bool pending_ = false;      // the top's entry was handed out
};

}  // namespace jet::verify_internal
