/*
 * Serves whole pages by number, either as windows on the file's view or from a cache built of a
 * list in order of use and a map from page number to list node. On a cache miss, Page calls
 * ReadPages, which makes room, reads one page or a run of them and files each through Insert.
 * EvictBeyond passes the buffers of dropped pages back to TakeBuffer by way of spares_. Nothing
 * here locks, and even a cache hit reorders the list, so calls on one object must not overlap.
 */
#include "jet/format/page_source.h"

#include <algorithm>
#include <cstring>

#include "jet/base/error.h"

namespace jet {

PageSource::PageSource(std::unique_ptr<RandomAccessFile> file, std::string path, const Format& format,
                       size_t cache_pages)
    : file_(std::move(file)), path_(std::move(path)), format_(format), capacity_(std::max<size_t>(cache_pages, 1)) {
  file_size_ = file_->Size();
  uint64_t pages = file_size_ / format_.page_size;
  page_count_ = static_cast<uint32_t>(std::min<uint64_t>(pages, Format::kMaxPages));
  view_ = file_->View();
  // Page bounds its windows by page_count_, which comes from the file size. A view shorter than
  // that would be overrun, so it is given up for the cache.
  if (view_.data && view_.size < file_size_) view_ = FileView{};
}

std::shared_ptr<Bytes> PageSource::TakeBuffer() {
  if (!spares_.empty()) {
    std::shared_ptr<Bytes> b = std::move(spares_.back());
    spares_.pop_back();
    return b;
  }
  return std::make_shared<Bytes>(format_.page_size);
}

PageRef PageSource::Insert(uint32_t n, std::shared_ptr<Bytes> bytes) {
  PageRef ref(bytes, ByteSpan(*bytes));
  lru_.push_front(Cached{n, std::move(bytes)});
  // List iterators survive splices and other insertions, so the map stays right until the node is
  // erased. n must not be cached yet: evicting an older node for n would erase this entry.
  index_[n] = lru_.begin();
  EvictBeyond(capacity_);
  return ref;
}

void PageSource::EvictBeyond(size_t kept) {
  while (lru_.size() > kept) {
    Cached& last = lru_.back();
    index_.erase(last.page);
    // The cache made every page it holds, as a mutable Bytes: one that no
    // PageRef outside still names can be written again.
    if (last.bytes.use_count() == 1 && spares_.size() < kReadAhead) spares_.push_back(std::move(last.bytes));
    lru_.pop_back();
  }
}

void PageSource::SetCachePages(size_t pages) {
  capacity_ = std::max<size_t>(pages, 1);
  EvictBeyond(capacity_);
}

void PageSource::ReleaseCache() {
  // This has to come first, as eviction may itself add buffers to spares_.
  EvictBeyond(0);
  std::vector<std::shared_ptr<Bytes>>().swap(spares_);
}

PageRef PageSource::Page(uint32_t n) {
  if (n >= page_count_) {
    throw Error(ErrorCode::kCorrupt, "page " + std::to_string(n) + " is beyond the end of '" + path_ + "' (" +
                                         std::to_string(page_count_) + " pages)");
  }
  if (view_.data) {
    const uint32_t ps = format_.page_size;
    return PageRef(file_, ByteSpan(view_.data + uint64_t{n} * ps, ps));
  }
  auto it = index_.find(n);
  if (it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    const std::shared_ptr<Bytes>& bytes = it->second->bytes;
    return PageRef(bytes, ByteSpan(*bytes));
  }
  return ReadPages(n);
}

uint32_t PageSource::ReadAheadRun(uint32_t n) const {
  const uint32_t run = std::min<uint32_t>(kReadAhead, page_count_ - n);
  // If n is 10 and page 14 is cached, the run is 4: pages 10 to 13.
  for (uint32_t k = 1; k < run; ++k)
    if (index_.count(n + k)) return k;
  return run;
}

PageRef PageSource::ReadPages(uint32_t n) {
  const uint32_t ps = format_.page_size;
  uint32_t run = 1;
  // next_in_order_ starts at 0, so without n > 0 a first read of page 0 would count as reading in
  // order.
  if (n == next_in_order_ && n > 0 && capacity_ >= 4 * kReadAhead) run = ReadAheadRun(n);
  // Room for the pages first, so that the buffers of the pages dropped
  // take them.
  EvictBeyond(capacity_ > run ? capacity_ - run : 0);
  run_.clear();
  parts_.clear();
  for (uint32_t k = 0; k < run; ++k) {
    run_.push_back(TakeBuffer());
    parts_.push_back(run_.back()->data());
  }
  const size_t got = run == 1 ? file_->Read(uint64_t{n} * ps, ps, parts_[0])
                              : file_->ReadParts(uint64_t{n} * ps, ps, parts_.data(), run);
  if (got < ps) throw Error(ErrorCode::kReadFailed, "short read of page " + std::to_string(n) + " of '" + path_ + "'");
  // A run may come back short, and only its whole pages count: 10000 bytes of 4096-byte pages give
  // 2. The buffers left over go back to spares_ below.
  run = static_cast<uint32_t>(got / ps);
  next_in_order_ = n + run;
  reads_ += run;
  // The pages after n first, so that n is the most recently used.
  for (uint32_t k = run; k-- > 1;) Insert(n + k, std::move(run_[k]));
  PageRef ref = Insert(n, std::move(run_[0]));
  for (uint32_t k = run; k < run_.size(); ++k)
    if (spares_.size() < kReadAhead) spares_.push_back(std::move(run_[k]));
  run_.clear();
  return ref;
}

}  // namespace jet
