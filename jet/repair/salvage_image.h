// The image salvage makes of a damaged file, without a copy of the file:
// the file's own pages, the pages salvage changed (copied out of the file
// on their first change) and the pages it appends, read as one file.
//
// Salvage changes few of a file's pages (slots deleted, values emptied,
// definitions and usage-map pointers corrected) and appends the rebuilt
// index trees and maps, so the image holds about what salvage writes,
// whatever the size of the file.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/env.h"

namespace jet::salvage_internal {

class SalvageImage {
 public:
  // The image of the first `pages` pages of `file` (whole pages; one past
  // the file's end reads as zeros). `file` is read, never written.
  SalvageImage(std::shared_ptr<RandomAccessFile> file, uint32_t page_size, uint32_t pages);

  uint32_t page_count() const { return static_cast<uint32_t>(state_->file_pages + state_->appended.size()); }
  // Page `n` to change in place; the pointer stays valid for the image's
  // life.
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
    std::unordered_map<uint32_t, Bytes> changed;
    std::vector<Bytes> appended;
  };
  class Reader;

  std::shared_ptr<State> state_;
  std::unique_ptr<RandomAccessFile> read_;  // salvage's own handle on the file
};

}  // namespace jet::salvage_internal
