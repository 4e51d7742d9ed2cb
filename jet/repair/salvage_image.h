// The image salvage makes of a damaged file, without a copy of the file:
// the file's own pages, the pages salvage changed (copied out of the file
// on their first change) and the pages it appends, read as one file.
//
// Salvage changes few of a file's pages (slots deleted, values emptied,
// definitions and usage-map pointers corrected) and appends the rebuilt
// index trees and maps. Given an Env, the appended pages go to a scratch
// file (jet/base/spill_file.h) and only the changed pages stay in memory,
// whatever the size of the file; without one they stay in memory too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/env.h"
#include "jet/base/spill_file.h"

namespace jet::salvage_internal {

class SalvageImage {
 public:
  // The image of the first `pages` pages of `file` (whole pages; one past
  // the file's end reads as zeros). `file` is read, never written. With
  // `scratch`, appended pages are kept in a scratch file beside `near`
  // (created by the first Append; gone with the image), and Append raises
  // what its writes raise (kDiskFull when the disk fills).
  SalvageImage(std::shared_ptr<RandomAccessFile> file, uint32_t page_size, uint32_t pages, Env* scratch = nullptr,
               const std::string& near = "");

  uint32_t page_count() const { return state_->file_pages + state_->appended; }
  // Page `n` to change in place (an appended page kept in the scratch file
  // is then held in memory); the pointer stays valid for the image's life.
  uint8_t* Page(uint32_t n);
  // Appends a page (padded with zeros to a whole page); returns its number.
  uint32_t Append(const Bytes& page);
  // The image as a file, as it is now; the image must not change while it
  // is read.
  std::shared_ptr<RandomAccessFile> File() const;

 private:
  struct State {
    std::shared_ptr<RandomAccessFile> file;
    uint32_t page_size = 0;
    uint32_t file_pages = 0;
    uint32_t appended = 0;
    std::unordered_map<uint32_t, Bytes> changed;  // file pages, and appended pages changed after
    std::vector<Bytes> in_memory;                 // appended pages, without a scratch file
    // Appended pages with one: page file_pages + k at k * page_size. Its
    // reads are not safe between threads (the image's readers are).
    std::unique_ptr<SpillFile> spill;
    std::mutex spill_mu;
    // Appended page `k` into `out`.
    void ReadAppended(uint32_t k, uint8_t* out);
  };
  class Reader;

  std::shared_ptr<State> state_;
  std::unique_ptr<RandomAccessFile> read_;  // salvage's own handle on the file
};

}  // namespace jet::salvage_internal
