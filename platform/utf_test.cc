#include "platform/utf.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(UtfTest, ConvertsValidText) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"/data/shop.mdb", u"/data/shop.mdb"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(UtfTest, UndecodableBytesRoundTrip) {
  // Latin-1 names, truncated sequences, overlong forms and encoded
  // surrogates are all bytes a Linux file name may hold.
  const std::string names[] = {"caf\xE9.mdb", "x\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF\xFE"};
  for (const std::string& n : names) {
    std::u16string w = Utf8ToUtf16(n);
    EXPECT_EQ(Utf16ToUtf8(w), n);
  }
  EXPECT_EQ(Utf8ToUtf16("caf\xE9"), (std::u16string{u'c', u'a', u'f', char16_t(0xDCE9)}));
}

}  // namespace
}  // namespace platform
