/*
 * Lays changed and appended pages in memory over a file that is only read. Page and Append write
 * to one State, which File hands to a Reader by shared pointer, so a Reader is a live view, not a
 * snapshot, and can outlive the image. Each reader has its own duplicate of the file handle, apart
 * from the one Page copies through.
 */
#include "jet/repair/salvage_image.h"

#include <algorithm>
#include <cstring>

#include "jet/base/error.h"

namespace jet::salvage_internal {
namespace {

// Reads page `n` of a file of whole pages; what lies past its end reads as
// zeros.
void ReadFilePage(RandomAccessFile& file, uint32_t page_size, uint32_t n, uint8_t* out) {
  const size_t got = file.Read(uint64_t{n} * page_size, page_size, out);
  std::memset(out + got, 0, page_size - got);
}

}  // namespace

class SalvageImage::Reader final : public RandomAccessFile {
 public:
  Reader(std::shared_ptr<const State> state, std::unique_ptr<RandomAccessFile> file)
      : state_(std::move(state)), file_(std::move(file)) {}

  std::unique_ptr<RandomAccessFile> Duplicate() const override {
    std::unique_ptr<RandomAccessFile> file = file_->Duplicate();
    if (!file) return nullptr;
    return std::make_unique<Reader>(state_, std::move(file));
  }
  uint64_t Size() const override {
    return uint64_t{state_->page_size} * (state_->file_pages + state_->appended.size());
  }
  size_t Read(uint64_t offset, size_t n, uint8_t* buf) override {
    const uint64_t size = Size();
    if (offset >= size) return 0;
    // Cannot wrap, since offset is below size here; a read across the end is cut short, and one at
    // or past it gave 0 above.
    n = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
    const uint32_t ps = state_->page_size;
    size_t done = 0;
    while (done < n) {
      const uint64_t at = offset + done;
      const uint32_t page = static_cast<uint32_t>(at / ps);
      const size_t in = static_cast<size_t>(at % ps);
      // At most the rest of this page: with 16-byte pages, offset 35 is page 2, in 3, so k is at
      // most 13.
      size_t k = std::min<size_t>(n - done, ps - in);
      const uint8_t* from = nullptr;
      if (page >= state_->file_pages) {
        from = state_->appended[page - state_->file_pages].data();
      } else if (auto it = state_->changed.find(page); it != state_->changed.end()) {
        from = it->second.data();
      }
      if (from != nullptr) {
        std::memcpy(buf + done, from + in, k);
      } else {
        // A run of unchanged pages of the file is read in one call.
        uint32_t end = page + 1;
        // The run grows until it covers what is left to read. With 16-byte pages, in 3 and 40
        // bytes left, it covers 13, 29, then 45 bytes, and k becomes 40.
        while (end < state_->file_pages && uint64_t{end - page} * ps - in < n - done && !state_->changed.count(end))
          ++end;
        k = static_cast<size_t>(std::min<uint64_t>(n - done, uint64_t{end - page} * ps - in));
        const size_t got = file_->Read(at, k, buf + done);
        // The image may count more pages than the file has, so a short read is filled with zeros,
        // as ReadFilePage does for Page.
        std::memset(buf + done + got, 0, k - got);
      }
      done += k;
    }
    return n;
  }

 private:
  std::shared_ptr<const State> state_;
  std::unique_ptr<RandomAccessFile> file_;
};

SalvageImage::SalvageImage(std::shared_ptr<RandomAccessFile> file, uint32_t page_size, uint32_t pages)
    : state_(std::make_shared<State>()) {
  state_->file = std::move(file);
  state_->page_size = page_size;
  state_->file_pages = pages;
  read_ = state_->file->Duplicate();
  if (!read_) throw Error(ErrorCode::kInternal, "salvage needs a file it can read beside the database");
}

uint8_t* SalvageImage::Page(uint32_t n) {
  State& s = *state_;
  if (n >= s.file_pages) {
    if (n - s.file_pages >= s.appended.size())
      throw Error(ErrorCode::kInternal, "salvage changed a page past its image");
    return s.appended[n - s.file_pages].data();
  }
  // Rehashing an unordered_map does not move its elements, so pointers handed out earlier survive
  // later insertions.
  auto [it, fresh] = s.changed.try_emplace(n);
  if (fresh) {
    it->second.resize(s.page_size);
    ReadFilePage(*read_, s.page_size, n, it->second.data());
  }
  return it->second.data();
}

uint32_t SalvageImage::Append(const Bytes& page) {
  State& s = *state_;
  // Taken before the page is added, so the count is the new page's number.
  const uint32_t n = page_count();
  Bytes& p = s.appended.emplace_back(page.begin(), page.begin() + std::min<size_t>(page.size(), s.page_size));
  p.resize(s.page_size);
  return n;
}

std::shared_ptr<RandomAccessFile> SalvageImage::File() const {
  std::unique_ptr<RandomAccessFile> file = state_->file->Duplicate();
  if (!file) throw Error(ErrorCode::kInternal, "salvage needs a file it can read beside the database");
  return std::make_shared<Reader>(state_, std::move(file));
}

}  // namespace jet::salvage_internal
