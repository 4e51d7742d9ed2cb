// The index entries salvage encodes for the rows it keeps, held within a
// memory budget.
//
// Each real index of a kept table has a list. Its entries come in runs,
// one per batch of rows read, each sorted and distinct (rows have
// pointers of their own). The runs stay in memory while the store's
// budget holds them; beyond it the lists holding the most are each merged
// into one run in a scratch file beside the database (jet/base/spill_file.h),
// while the rows are read on (their memory, up to half the budget more,
// is given back once they are written), so that what salvage holds of a
// large file does not grow with it. A
// list is read back in order (a merge of its runs) as often as needed:
// the checks of unique and foreign keys, then the two passes that lay out
// and build the index's tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/env.h"
#include "jet/base/runner.h"
#include "jet/base/spill_file.h"
#include "jet/write/index_builder.h"

namespace jet::salvage_internal {

// Orders entries as an index holds them: unsigned bytes, a prefix first.
bool EntryBefore(ByteSpan a, ByteSpan b);
// Sorts a batch's entries of one index (distinct) in that order.
EntryList SortedRun(EntryList entries);

class EntryStore {
 public:
  // `scratch` null: everything stays in memory. Spilling merges lists on
  // up to `threads` threads.
  EntryStore(Env* scratch, std::string near, size_t budget, size_t threads);
  ~EntryStore();
  EntryStore(const EntryStore&) = delete;
  EntryStore& operator=(const EntryStore&) = delete;

  // A new, empty list; returns its number.
  size_t AddList();
  // Takes a run of list l: sorted, distinct, none equal to an entry of
  // its other runs. Past the budget, the lists holding the most are
  // spilled until half of it is free, on a thread of their own while the
  // caller goes on (the next spill, and every other call but entries(),
  // waits for it); what the scratch file raises is raised by the call
  // that waits.
  void AddRun(size_t l, EntryList run);
  // Waits for a spill under way, and merges the runs each list holds in
  // memory into one, so that reading a list merges few runs. Lists are
  // merged on up to `threads` threads, each list's runs freed once it is
  // merged: the memory this takes beside the held runs is at most half the
  // budget, or that of one list when it holds more.
  void Compact();
  uint64_t entries(size_t l) const { return lists_[l].entries; }
  // Frees what list l holds (its runs in the file stay until the end).
  void Drop(size_t l);
  // Runs written to the scratch file so far (a spill under way counts
  // once it was waited for).
  size_t runs_spilled() const { return runs_spilled_; }

  // The entries of one list in order, after Compact and before anything
  // more is added. Several cursors (of one list or of several) may be
  // read at once, from several threads.
  class Cursor;
  std::unique_ptr<Cursor> Read(size_t l);

 private:
  struct FileRun {
    uint64_t offset = 0, bytes = 0;
  };
  struct List {
    std::vector<EntryList> memory;  // runs held
    std::vector<FileRun> file;      // runs spilled
    uint64_t entries = 0;
    size_t held = 0;  // bytes the memory runs take
  };
  // A spill under way: the runs taken out of its lists, and where each
  // list's merged run went in the file.
  struct Spilling {
    std::vector<size_t> lists;
    std::vector<std::vector<EntryList>> runs;
    std::vector<FileRun> written;
    Task<void> done;
  };
  // A cursor over runs in memory, and the memory runs of l merged.
  std::unique_ptr<Cursor> ReadRuns(const std::vector<EntryList>& runs);
  EntryList MergeHeld(const List& l);
  void SpillSome();
  // Waits for the spill under way, if any (raising its failure), and
  // gives its lists their runs in the file.
  void Settle();

  Env* scratch_;
  size_t budget_;
  size_t threads_;
  std::vector<List> lists_;
  size_t held_ = 0;  // bytes the lists' memory runs take
  size_t runs_spilled_ = 0;
  std::unique_ptr<Spilling> spilling_;
  std::mutex file_mu_;  // file_: read by cursors on several threads
  SpillFile file_;
};

class EntryStore::Cursor {
 public:
  // The next entry (valid until the next call), or false after the last.
  bool Next(ByteSpan* entry);

 private:
  friend class EntryStore;
  struct Source {
    const EntryList* memory = nullptr;  // a run held, or
    std::optional<ShortRecords> file;   // a spilled run
    size_t index = 0;                   // the next entry of a memory run
    ByteSpan current;
    uint64_t prefix = 0;  // current's first 8 bytes as a number (IndexBytesPrefix)
  };
  bool Advance(Source& s);
  bool Before(size_t a, size_t b) const;

  std::vector<Source> sources_;
  std::vector<size_t> heap_;  // sources with a current entry, least on top
  bool started_ = false;
};

}  // namespace jet::salvage_internal
