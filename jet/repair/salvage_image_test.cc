// The salvaged image read as one file: the file's pages, the pages salvage
// changed and the pages it appended, at any offset and through any handle.
#include "jet/repair/salvage_image.h"

#include <gtest/gtest.h>

#include <memory>

#include "jet/base/memory_env.h"

namespace jet::salvage_internal {
namespace {

constexpr uint32_t kPage = 16;

// Every byte tells its page and its place: page * 64 + offset.
Bytes Pages(uint32_t n) {
  Bytes b(size_t{n} * kPage);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i / kPage) * 64 + i % kPage);
  return b;
}

TEST(SalvageImage, ReadsTheFileWithChangedAndAppendedPagesAtEveryOffset) {
  const Bytes file = Pages(5);
  auto source = std::make_shared<MemoryFile>(file);
  // The image of four of the file's pages: the fifth is past its end.
  SalvageImage image(source, kPage, 4);
  Bytes want(file.begin(), file.begin() + 4 * kPage);
  image.Page(1)[3] = 0xAA;
  want[kPage + 3] = 0xAA;
  image.Page(1)[4] = 0xBB;  // a page changed twice keeps both changes
  want[kPage + 4] = 0xBB;
  image.Page(3)[kPage - 1] = 0xCC;
  want[4 * kPage - 1] = 0xCC;
  EXPECT_EQ(image.Append(Bytes(kPage, 0x11)), 4u);
  EXPECT_EQ(image.Append(Bytes{0x22, 0x23}), 5u);  // padded to a page
  want.insert(want.end(), kPage, 0x11);
  want.push_back(0x22);
  want.push_back(0x23);
  want.insert(want.end(), kPage - 2, 0);
  image.Page(4)[0] = 0x12;  // appended pages change in place too
  want[4 * kPage] = 0x12;
  EXPECT_EQ(image.page_count(), 6u);

  std::shared_ptr<RandomAccessFile> read = image.File();
  std::unique_ptr<RandomAccessFile> other = read->Duplicate();
  ASSERT_NE(other, nullptr);
  for (RandomAccessFile* f : {read.get(), other.get()}) {
    ASSERT_EQ(f->Size(), want.size());
    for (uint64_t at = 0; at <= want.size(); ++at)
      for (size_t n : {size_t{1}, size_t{kPage - 1}, size_t{kPage}, size_t{3 * kPage + 5}, want.size()}) {
        Bytes got(n, 0xEE);
        const size_t k = f->Read(at, n, got.data());
        ASSERT_EQ(k, std::min<uint64_t>(n, want.size() - at)) << at << " " << n;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + k, want.begin() + at)) << at << " " << n;
      }
  }
  // The file itself is never written.
  Bytes now(file.size());
  ASSERT_EQ(source->Read(0, now.size(), now.data()), now.size());
  EXPECT_EQ(now, file);
}

TEST(SalvageImage, PagesPastTheEndOfTheFileReadAsZeros) {
  SalvageImage image(std::make_shared<MemoryFile>(Pages(2)), kPage, 3);
  Bytes got(kPage, 0xEE);
  ASSERT_EQ(image.File()->Read(2 * kPage, kPage, got.data()), kPage);
  EXPECT_EQ(got, Bytes(kPage, 0));
  EXPECT_EQ(image.Page(2)[0], 0);
}

}  // namespace
}  // namespace jet::salvage_internal
