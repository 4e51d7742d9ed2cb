/*
 * Checks that the package resources survive encoding and decoding unchanged and that damaged bytes
 * are refused. The tests encode good data, then cut, extend or overwrite it at offsets worked out
 * from the layout, so they pin byte positions as well as the round trip.
 */
#include "Mdbcare/format/package_info.h"

#include <gtest/gtest.h>

namespace mdbcare::package {
namespace {

PackageInfo Sample() {
  PackageInfo info;
  info.kind = ModuleKind::kPackage;
  info.flags = kDesignOnly;
  info.requires_packages = {"vcl30"};
  info.units = {{"Mdbcare", kMainUnit}, {"kepUtility", 0}, {"SysInit", 0}};
  return info;
}

TEST(PackageInfo, RoundTrip) {
  const PackageInfo back = DecodePackageInfo(EncodePackageInfo(Sample()));
  EXPECT_EQ(back, Sample());
  EXPECT_TRUE(back.design_only());
  EXPECT_FALSE(back.run_only());
}

TEST(PackageInfo, DamagedDataIsRefused) {
  const Bytes full = EncodePackageInfo(Sample());
  // No proper prefix may decode, since the record ends exactly at the zero of the last unit name.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_THROW(DecodePackageInfo(Bytes(full.begin(), full.begin() + n)), FormatError) << n;
  }
  Bytes extra = full;
  extra.push_back(0);
  EXPECT_THROW(DecodePackageInfo(extra), FormatError);
  Bytes kind = full;
  // The kind follows the four flag bytes, hence offset 4; 9 is above kLibrary.
  kind[4] = 9;
  EXPECT_THROW(DecodePackageInfo(kind), FormatError);
  Bytes count = full;
  // The package count sits at offsets 8 to 11, little-endian, so it becomes 0xff0000ff, far above
  // the limit in Count.
  count[8] = 0xff;
  count[11] = 0xff;
  EXPECT_THROW(DecodePackageInfo(count), FormatError);
}

TEST(Description, IsUtf16LittleEndianWithATerminatingZero) {
  const std::string text = "Compact Repair Utility For MS-Access";
  const Bytes d = EncodeDescription(text);
  ASSERT_EQ(d.size(), 2 * text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(d[2 * i], static_cast<std::uint8_t>(text[i]));
    EXPECT_EQ(d[2 * i + 1], 0);
  }
  EXPECT_EQ(d[d.size() - 2], 0);
  EXPECT_EQ(d[d.size() - 1], 0);
  EXPECT_EQ(DecodeDescription(d), text);
}

TEST(Description, NonAsciiRoundTripsAndDamageIsRefused) {
  const std::string text = "Reparatur \xc3\xa4 \xf0\x9f\x94\xa7";  // a-umlaut, a wrench
  EXPECT_EQ(DecodeDescription(EncodeDescription(text)), text);
  const Bytes d = EncodeDescription("ab");
  EXPECT_THROW(DecodeDescription(Bytes(d.begin(), d.end() - 2)), FormatError);  // no zero
  EXPECT_THROW(DecodeDescription(Bytes(d.begin(), d.end() - 1)), FormatError);  // odd
  Bytes after = d;
  after.push_back('x');
  after.push_back(0);
  EXPECT_THROW(DecodeDescription(after), FormatError);
  // 0xd800 followed by 0x0041: a high surrogate without its low half.
  EXPECT_THROW(DecodeDescription(Bytes{0x00, 0xd8, 0x41, 0x00, 0, 0}), FormatError);
  EXPECT_THROW(EncodeDescription("\xff"), std::invalid_argument);
}

TEST(PackageOptions, EndWithTheDescriptionAndItsZero) {
  const Bytes o = EncodePackageOptions({{"Compiler", "GNU 12"}, {"DesignOnly", "1"}}, "Desc text");
  const std::string tail = "Description=Desc text";
  ASSERT_GT(o.size(), tail.size());
  EXPECT_EQ(o.back(), 0);
  EXPECT_EQ(std::string(o.end() - 1 - tail.size(), o.end() - 1), tail);
  const auto back = DecodePackageOptions(o);
  // Two settings plus the description, which the decoder returns as an ordinary last pair.
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], (std::pair<std::string, std::string>{"Compiler", "GNU 12"}));
  EXPECT_EQ(back[2].second, "Desc text");
  EXPECT_THROW(DecodePackageOptions(Bytes(o.begin(), o.end() - 1)), FormatError);
  EXPECT_THROW(EncodePackageOptions({{"Bad\nKey", "v"}}, "d"), std::invalid_argument);
  // The zero is appended separately because a string built from a literal stops at the first zero.
  // The text is well formed, but its last key is A.
  const std::string no_desc = std::string("A=1") + '\0';
  EXPECT_THROW(DecodePackageOptions(Bytes(no_desc.begin(), no_desc.end())), FormatError);
}

}  // namespace
}  // namespace mdbcare::package
