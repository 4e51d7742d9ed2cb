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
  if (view_.data && view_.size < file_size_) view_ = FileView{};
}

std::shared_ptr<Bytes> PageSource::TakeBuffer() {
  if (spare_) return std::move(spare_);
  return std::make_shared<Bytes>(format_.page_size);
}

PageRef PageSource::Insert(uint32_t n, std::shared_ptr<Bytes> bytes) {
  PageRef ref(bytes, ByteSpan(*bytes));
  lru_.emplace_front(n, std::move(bytes));
  index_[n] = lru_.begin();
  EvictBeyond(capacity_);
  return ref;
}

void PageSource::EvictBeyond(size_t kept) {
  while (lru_.size() > kept) {
    index_.erase(lru_.back().first);
    // The cache made every page it holds, as a mutable Bytes: one that no
    // PageRef outside still names can be written again.
    if (lru_.back().second.use_count() == 1) spare_ = std::move(lru_.back().second);
    lru_.pop_back();
  }
}

void PageSource::SetCachePages(size_t pages) {
  capacity_ = std::max<size_t>(pages, 1);
  EvictBeyond(capacity_);
}

void PageSource::ReleaseCache() {
  EvictBeyond(0);
  spare_.reset();
  Bytes().swap(staging_);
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
    const std::shared_ptr<Bytes>& bytes = it->second->second;
    return PageRef(bytes, ByteSpan(*bytes));
  }
  return ReadPages(n);
}

PageRef PageSource::ReadPages(uint32_t n) {
  const uint32_t ps = format_.page_size;
  uint32_t run = 1;
  if (n == next_in_order_ && n > 0 && capacity_ >= 4 * kReadAhead) {
    run = std::min<uint32_t>(kReadAhead, page_count_ - n);
    for (uint32_t k = 1; k < run; ++k)
      if (index_.count(n + k)) {
        run = k;
        break;
      }
  }
  next_in_order_ = n + run;
  if (run == 1) {
    std::shared_ptr<Bytes> bytes = TakeBuffer();
    size_t got = file_->Read(uint64_t{n} * ps, ps, bytes->data());
    ++reads_;
    if (got != ps)
      throw Error(ErrorCode::kReadFailed, "short read of page " + std::to_string(n) + " of '" + path_ + "'");
    return Insert(n, std::move(bytes));
  }
  staging_.resize(size_t{run} * ps);
  size_t got = file_->Read(uint64_t{n} * ps, staging_.size(), staging_.data());
  if (got < ps) throw Error(ErrorCode::kReadFailed, "short read of page " + std::to_string(n) + " of '" + path_ + "'");
  run = static_cast<uint32_t>(got / ps);
  next_in_order_ = n + run;
  reads_ += run;
  // The pages after n first, so that n is the most recently used.
  for (uint32_t k = run; k-- > 1;) {
    std::shared_ptr<Bytes> bytes = TakeBuffer();
    std::memcpy(bytes->data(), staging_.data() + size_t{k} * ps, ps);
    Insert(n + k, std::move(bytes));
  }
  std::shared_ptr<Bytes> bytes = TakeBuffer();
  std::memcpy(bytes->data(), staging_.data(), ps);
  return Insert(n, std::move(bytes));
}

}  // namespace jet
