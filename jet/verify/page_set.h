// A set of page numbers of a file, one bit each, for the verifier's
// bookkeeping of pages met (the pages an index walk entered, the
// long-value pages read). Internal to jet/verify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace jet::verify_internal {

// A set of page numbers, one bit each, in chunks made when a page of
// theirs is first added: a small index touches one chunk, a large one in a
// large file a few, instead of a node per page.
class PageSet {
 public:
  // False when p was in the set already.
  bool Insert(uint32_t p) {
    const size_t c = p >> kChunkBits;
    if (c >= chunks_.size()) chunks_.resize(c + 1);
    std::unique_ptr<uint64_t[]>& chunk = chunks_[c];
    if (!chunk) chunk = std::make_unique<uint64_t[]>(kWords);
    uint64_t& word = chunk[(p & (kChunk - 1)) >> 6];
    const uint64_t bit = uint64_t{1} << (p & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  bool Contains(uint32_t p) const {
    const size_t c = p >> kChunkBits;
    return c < chunks_.size() && chunks_[c] && (chunks_[c][(p & (kChunk - 1)) >> 6] >> (p & 63) & 1);
  }
  void Merge(const PageSet& o) {
    if (o.chunks_.size() > chunks_.size()) chunks_.resize(o.chunks_.size());
    for (size_t c = 0; c < o.chunks_.size(); ++c) {
      if (!o.chunks_[c]) continue;
      if (!chunks_[c]) chunks_[c] = std::make_unique<uint64_t[]>(kWords);
      for (size_t i = 0; i < kWords; ++i) chunks_[c][i] |= o.chunks_[c][i];
    }
  }

 private:
  static constexpr unsigned kChunkBits = 13;  // 1 KiB a chunk
  static constexpr uint32_t kChunk = uint32_t{1} << kChunkBits;
  static constexpr size_t kWords = kChunk / 64;
  std::vector<std::unique_ptr<uint64_t[]>> chunks_;
};

}  // namespace jet::verify_internal
