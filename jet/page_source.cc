/*
 * Serves fixed-size pages of an open file through a least-recently-used cache, and implements
 * reads from a file held in memory. The list keeps the latest used page in front and the index
 * maps page numbers to list nodes, so both must change together.
 */
#include "jet/page_source.h"

#include <algorithm>
#include <cstring>

#include "jet/error.h"

namespace jet {

PageSource::PageSource(std::unique_ptr<RandomAccessFile> file, std::string path, const Format& format,
                       size_t cache_pages)
    : file_(std::move(file)), path_(std::move(path)), format_(format), capacity_(std::max<size_t>(cache_pages, 1)) {
  file_size_ = file_->Size();
  uint64_t pages = file_size_ / format_.page_size;
  // Only whole pages count: with 4096-byte pages, a 10000-byte file has pages 0 and 1.
  page_count_ = static_cast<uint32_t>(std::min<uint64_t>(pages, Format::kMaxPages));
}

PageRef PageSource::Page(uint32_t n) {
  auto it = index_.find(n);
  if (it != index_.end()) {
    // Splicing moves the node without invalidating the iterator kept in index_.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  if (n >= page_count_) {
    throw Error(ErrorCode::kCorrupt, "page " + std::to_string(n) + " is beyond the end of '" + path_ + "' (" +
                                         std::to_string(page_count_) + " pages)");
  }
  auto bytes = std::make_shared<Bytes>(format_.page_size);
  size_t got = file_->Read(uint64_t{n} * format_.page_size, format_.page_size, bytes->data());
  ++reads_;
  if (got != format_.page_size) {
    throw Error(ErrorCode::kReadFailed, "short read of page " + std::to_string(n) + " of '" + path_ + "'");
  }
  PageRef ref = std::move(bytes);
  lru_.emplace_front(n, ref);
  index_[n] = lru_.begin();
  // Eviction drops only the cache's reference; a PageRef still held elsewhere keeps its bytes
  // alive.
  if (lru_.size() > capacity_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return ref;
}

size_t MemoryFile::Read(uint64_t offset, size_t n, uint8_t* buf) {
  if (offset >= data_.size()) return 0;
  size_t k = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - offset));
  std::memcpy(buf, data_.data() + offset, k);
  return k;
}

}  // namespace jet
