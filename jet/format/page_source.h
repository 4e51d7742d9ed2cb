// Read-only page access to one database file.
//
// A PageSource hands out whole pages by number. It never writes. Pages are
// immutable once read, and a PageRef stays valid as long as it is held.
//
// A file that offers a view of its bytes (RandomAccessFile::View: a file
// held in memory) is read through it, without a copy or a cache:
// each page is a window on the view. Any other file is read a page at a
// time through a bounded cache, so that a file of any size is never held
// in memory as a whole. There, when pages are asked for in file order, the
// following pages are read with the same call, straight into their
// buffers (up to kReadAhead, only into a cache of at least 4 x kReadAhead
// pages), and the buffers of dropped pages nobody holds are reused: both
// only spare system calls, copies and allocations, never change what is
// read.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/env.h"
#include "jet/format/format.h"

namespace jet {

// The bytes of one page (page_size of them), and what keeps them: the
// cache's buffer, or the file whose view they are in.
class PageRef {
 public:
  PageRef() = default;
  PageRef(std::shared_ptr<const void> owner, ByteSpan bytes) : owner_(std::move(owner)), bytes_(bytes) {}
  const ByteSpan& operator*() const { return bytes_; }
  const ByteSpan* operator->() const { return &bytes_; }
  explicit operator bool() const { return bytes_.data() != nullptr; }
  void reset() { *this = PageRef(); }

 private:
  std::shared_ptr<const void> owner_;
  ByteSpan bytes_;
};

class PageSource {
 public:
  // Takes over an open file whose format is already known. `cache_pages`
  // bounds the number of pages kept (at least 1).
  PageSource(std::unique_ptr<RandomAccessFile> file, std::string path, const Format& format, size_t cache_pages = 1024);

  const Format& format() const { return format_; }
  uint32_t page_size() const { return format_.page_size; }
  JetVersion version() const { return format_.version; }
  const std::string& path() const { return path_; }
  uint64_t file_size() const { return file_size_; }
  // Whole pages in the file. A trailing partial page is not a page; see
  // trailing_bytes().
  uint32_t page_count() const { return page_count_; }
  uint64_t trailing_bytes() const { return file_size_ - uint64_t{page_count_} * format_.page_size; }
  bool HasPage(uint32_t n) const { return n < page_count_; }

  // The bytes of page n (page_size() of them). Raises kCorrupt naming the
  // page and the file when n is not a page of the file, kReadFailed on an
  // I/O error.
  PageRef Page(uint32_t n);

  // True when the pages come from the file's view.
  bool mapped() const { return view_.data != nullptr; }

  // Another handle on the file the pages come from (RandomAccessFile::
  // Duplicate), for a reader on another thread; nullptr when it has none.
  std::unique_ptr<RandomAccessFile> DuplicateFile() const { return file_->Duplicate(); }

  // How many pages were read from the file so far (cache misses, and the
  // pages read ahead with them); none on a file read through its view.
  uint64_t reads() const { return reads_; }

  // The bound on the pages kept, and changing it: a smaller one drops the
  // least recently used pages beyond it at once. Pages still held through
  // a PageRef stay valid either way.
  size_t cache_pages() const { return capacity_; }
  void SetCachePages(size_t pages);
  // Drops every page kept and the buffers kept for reuse, for a handle
  // that sits idle between tasks; later pages are read again.
  void ReleaseCache();

  static constexpr uint32_t kReadAhead = 16;

 private:
  struct Cached {
    uint32_t page;
    std::shared_ptr<Bytes> bytes;
  };
  using Lru = std::list<Cached>;

  // A page buffer: a dropped page's when nobody else holds it, else new.
  std::shared_ptr<Bytes> TakeBuffer();
  PageRef Insert(uint32_t n, std::shared_ptr<Bytes> bytes);
  void EvictBeyond(size_t kept);
  PageRef ReadPages(uint32_t n);
  // The pages to read at n, a page asked for in file order: up to
  // kReadAhead, ending before the first of them already held.
  uint32_t ReadAheadRun(uint32_t n) const;

  // Shared, so that a page of the view keeps the file (and its mapping)
  // while it is held.
  std::shared_ptr<RandomAccessFile> file_;
  FileView view_;

  std::string path_;
  const Format& format_;
  uint64_t file_size_;
  uint32_t page_count_;
  size_t capacity_;
  uint64_t reads_ = 0;
  uint32_t next_in_order_ = 0;                  // the page a reader in file order asks for next
  std::vector<std::shared_ptr<Bytes>> spares_;  // at most kReadAhead
  std::vector<std::shared_ptr<Bytes>> run_;     // the buffers of the pages being read
  std::vector<uint8_t*> parts_;
  // Least recently used at the back.
  Lru lru_;
  std::unordered_map<uint32_t, Lru::iterator> index_;
};

}  // namespace jet
