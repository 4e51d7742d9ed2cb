// Key encoder tests on small fixtures. Expected bytes come from the worked
// examples of MSysObjects and MSysQueries keys read from corpus files and
// from order properties that any correct encoding must have. The proof on
// real files, every stored entry of every corpus index, is in
// index_key_corpus_test.cc.
#include "jet/keys/index_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "jet/base/error.h"

namespace jet {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Segment(KeyType type, bool asc, const KeyValue& v, TextSortOrder order = TextSortOrder::kGeneralLegacy) {
  Bytes out;
  AppendKeySegment(KeyColumn{type, asc, order}, v, &out);
  return out;
}

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

struct Case {
  const char* what;
  KeyType type;
  bool asc;
  KeyValue value;
  const char* hex;
};

TEST(IndexKeyTest, FixedWidthTypes) {
  const Case cases[] = {
      // indexes-catalog.md 2.2: MSysObjects Id index of testV1997.mdb.
      {"Long 2", KeyType::kLong, true, int64_t{2}, "7F 80 00 00 02"},
      {"Long 0x80000002", KeyType::kLong, true, int64_t{-2147483646}, "7F 00 00 00 02"},
      {"Long 0x0F000001", KeyType::kLong, true, int64_t{0x0F000001}, "7F 8F 00 00 01"},
      {"Long -1", KeyType::kLong, true, int64_t{-1}, "7F 7F FF FF FF"},
      {"Long 2 desc", KeyType::kLong, false, int64_t{2}, "80 7F FF FF FD"},
      {"Integer 0", KeyType::kInteger, true, int64_t{0}, "7F 80 00"},
      {"Integer -2 desc", KeyType::kInteger, false, int64_t{-2}, "80 80 01"},
      {"Byte 200", KeyType::kByte, true, int64_t{200}, "7F C8"},
      {"Byte 200 desc", KeyType::kByte, false, int64_t{200}, "80 37"},
      {"Currency 1.0000", KeyType::kCurrency, true, int64_t{10000}, "7F 80 00 00 00 00 00 27 10"},
      {"Boolean true", KeyType::kBoolean, true, true, "7F 00"},
      {"Boolean false", KeyType::kBoolean, true, false, "7F FF"},
      {"Boolean true desc", KeyType::kBoolean, false, true, "80 FF"},
      {"Double 1.0", KeyType::kDouble, true, 1.0, "7F BF F0 00 00 00 00 00 00"},
      {"Double -1.0", KeyType::kDouble, true, -1.0, "7F 40 0F FF FF FF FF FF FF"},
      {"Double 1.0 desc", KeyType::kDouble, false, 1.0, "80 40 0F FF FF FF FF FF FF"},
      {"Single 1.0", KeyType::kSingle, true, 1.0, "7F BF 80 00 00"},
      {"Date 0.0", KeyType::kDateTime, true, 0.0, "7F 80 00 00 00 00 00 00 00"},
      // 2.3: MSysQueries.Order, a 4-byte binary.
      {"Binary 4 bytes", KeyType::kBinary, true, KeyBytes{0, 0, 0, 1}, "7F 00 00 00 01 00 00 00 00 04"},
      {"Binary 9 bytes", KeyType::kBinary, true, KeyBytes{1, 2, 3, 4, 5, 6, 7, 8, 9},
       "7F 01 02 03 04 05 06 07 08 09 09 00 00 00 00 00 00 00 01"},
      {"Binary 9 bytes desc", KeyType::kBinary, false, KeyBytes{1, 2, 3, 4, 5, 6, 7, 8, 9},
       "80 FE FD FC FB FA F9 F8 F7 09 F6 FF FF FF FF FF FF FF FE"},
      {"GUID", KeyType::kGuid, true,
       KeyBytes{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
       "7F 00 11 22 33 44 55 66 77 09 88 99 AA BB CC DD EE FF 08"},
      {"Decimal 1", KeyType::kDecimal, true, KeyBytes{0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
       "7F FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {"Decimal -1", KeyType::kDecimal, true, KeyBytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
       "7F 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FE"},
      {"null asc", KeyType::kLong, true, std::monostate{}, "00"},
      {"null desc", KeyType::kText, false, std::monostate{}, "FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Segment(c.type, c.asc, c.value)), c.hex) << c.what;
  }
}

TEST(IndexKeyTest, TextExamplesFromCorpus) {
  struct TextCase {
    TextSortOrder order;
    std::u16string text;
    const char* hex;
  };
  const TextCase cases[] = {
      // indexes-catalog.md 2.4 / 2.5, MSysObjects names.
      {TextSortOrder::kGeneral97, u"Tables", "7F 77 60 61 6D 66 76 00"},
      {TextSortOrder::kGeneral97, u"Forms", "7F 67 72 75 6F 76 00"},
      {TextSortOrder::kGeneralLegacy, u"Tables", "7F 6D 4A 4C 5E 51 6B 01 00"},
      {TextSortOrder::kGeneralLegacy, u"MSysObjects", "7F 60 6B 76 6B 64 4C 5B 51 4D 6D 6B 01 00"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(Hex(Segment(KeyType::kText, true, c.text, c.order)), c.hex);
  }
}

// Jet 3 writes NUL, which its table calls ignored, as 0x10 (nwind.mdb,
// MSysModules2 name "Lock\0"), and the bytes Windows-1252 leaves undefined
// as their table code 0x10. The reader decodes those bytes as U+FFFD. Bytes
// from Jackcess's V1997/testIndexCodesV1997.mdb, Table1 index 0, row 47:34:
// stored key 7F 60 60 10 60 60 00.
TEST(IndexKeyTest, Jet3ControlAndUndefinedBytesSortAs10) {
  for (std::u16string s : {std::u16string(u"aa\uFFFDaa"), std::u16string(u"aa\0aa", 5)}) {
    EXPECT_EQ(Hex(Segment(KeyType::kText, true, s, TextSortOrder::kGeneral97)), "7F 60 60 10 60 60 00");
  }
}

// Jet 4 keys with accents (placeholder 02 per plain position), an
// unprintable character (the hyphen: 01 01 01, position word 0x8000 |
// (7 + 4 * position), 06, its code) and characters outside Latin-1. Stored
// keys of the corpus file generated/many-indexes-v2000.mdb, table
// Customers, real index 4, rows 102:7, 101:10 and 93:8.
TEST(IndexKeyTest, Jet4TextTrailerExamplesFromCorpus) {
  struct TextCase {
    std::u16string text;
    const char* hex;
  };
  const TextCase cases[] = {
      {u"Carla Clark-Walker", "7F 4D 4A 69 5E 4A 07 4D 5E 4A 69 5C 73 4A 5E 5C 51 69 01 01 01 01 80 33 06 82 00"},
      {u"Sven Clark-\u00C7elik",
       "7F 6B 71 51 62 07 4D 5E 4A 69 5C 4D 51 5E 59 5C 01 02 02 02 02 02 02 02 02 02 02 1C 01 01 01 80 2F 06 82 00"},
      {u"\u00C5sa N\u00FA\u00F1ez-\u041F\u0435\u0442\u0440\u043E\u0432\u0430",
       "7F 4A 6B 4A 07 62 6F 62 51 78 79 47 79 36 79 4A 79 48 79 46 79 31 79 2F 01 1A 02 02 02 02 0E 19 01 01 01 "
       "80 2B 06 82 00"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(Hex(Segment(KeyType::kText, true, c.text, TextSortOrder::kGeneralLegacy)), c.hex);
  }
}

// A character whose sort bytes spell several letters counts one position
// per letter in the keys Access writes (Northwind copies saved by Access:
// jet4/real-1161212d-northwind.mdb, Products row 460:24 and Suppliers row
// 471:11) and one per character in those of the Jackcess library
// (generated/many-indexes-v2000.mdb; the ligature "\u00C6" there).
TEST(IndexKeyTest, Jet4LettersOfALigatureArePositionsInAccessKeys) {
  struct FormCase {
    std::u16string text;
    const char* access;
    const char* per_character;  // nullptr: the same key
  };
  const FormCase cases[] = {
      // The hyphens are unprintable: positions 11 and 17, after "\u00DF" (two).
      {u"NuNuCa Nu\u00DF-Nougat-Creme",
       "7F 62 6F 62 6F 4D 4A 07 62 6F 6B 6B 62 64 6F 55 4A 6D 4D 69 51 60 51 01 01 01 01 80 33 06 82 80 4B 06 82 00",
       "7F 62 6F 62 6F 4D 4A 07 62 6F 6B 6B 62 64 6F 55 4A 6D 4D 69 51 60 51 01 01 01 01 80 2F 06 82 80 47 06 82 00"},
      // One more placeholder before the accent of "\u00E4".
      {u"Plutzer Lebensmittelgro\u00DFm\u00E4rkte AG",
       "7F 66 5E 6F 6D 78 51 69 07 5E 51 4C 51 62 6B 60 59 6D 6D 51 5E 55 69 64 6B 6B 60 4A 69 5C 6D 51 07 4A 55 "
       "01 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 13 00",
       "7F 66 5E 6F 6D 78 51 69 07 5E 51 4C 51 62 6B 60 59 6D 6D 51 5E 55 69 64 6B 6B 60 4A 69 5C 6D 51 07 4A 55 "
       "01 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 13 00"},
      // "\u00C6" ("ae") and the ligature U+FB03 ("ffi") likewise.
      {u"\u00C6r\u00F6", "7F 4A 51 69 64 01 02 02 02 13 00", "7F 4A 51 69 64 01 02 02 13 00"},
      {u"\uFB03-x", "7F 53 53 59 75 01 01 01 01 80 13 06 82 00", "7F 53 53 59 75 01 01 01 01 80 0B 06 82 00"},
      // Nothing after the ligature that counts positions: one key.
      {u"Stra\u00DFe", "7F 6B 6D 69 4A 6B 6B 51 01 00", nullptr},
      // An accented ligature has one accent byte per letter in both forms.
      {u"\u01FCx\u00E9", "7F 4A 51 75 51 01 0E 0E 02 0E 00", nullptr},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(std::string(c.access));
    EXPECT_EQ(Hex(Segment(KeyType::kText, true, c.text)), c.access);
    KeyColumn other{KeyType::kText, true, TextSortOrder::kGeneralLegacy, TextKeyForm::kPerCharacter};
    Bytes b;
    AppendKeySegment(other, c.text, &b);
    EXPECT_EQ(Hex(b), c.per_character ? c.per_character : c.access);
    EXPECT_EQ(TextKeyFormsMayDiffer(TextSortOrder::kGeneralLegacy, c.text), true);
  }
  EXPECT_FALSE(TextKeyFormsMayDiffer(TextSortOrder::kGeneralLegacy, u"Nuss-Nougat-Creme \u00E4"));
  EXPECT_FALSE(TextKeyFormsMayDiffer(TextSortOrder::kGeneral97, u"Nu\u00DF-Nougat"));
}

// The Access 2010 "General" order builds its keys as the legacy one does,
// from codes of its own: two-byte letter weights, other accents, some
// letters spelt as two ("\u00FC" is "ue", without an accent). The first
// rows are stored keys of the corpus: MSysObjects of
// ace/jackcess-testV2010.accdb (row 17:0, after its ParentId segment) and
// its MSysAccessStorage (48:14), users of ace/jackcess-fixedTextTestV2010.accdb
// (76:0) and data of ace/jackcess-testEmoticonsV2010.accdb (86:0, 86:4:
// a surrogate pair is two characters with accent 3F; the low one skips
// the sort bytes that end in 00 or 01). The others are the tables' codes.
TEST(IndexKeyTest, General2010KeysDifferFromTheLegacyOrder) {
  struct OrderCase {
    std::u16string text;
    const char* general2010;
    const char* legacy;  // nullptr: not compared
  };
  const OrderCase cases[] = {
      {u"Tables", "7F 0E 99 0E 02 0E 09 0E 48 0E 21 0E 91 01 00", "7F 6D 4A 4C 5E 51 6B 01 00"},
      {u"\u0003DirData", "7F 0E 1A 0E 32 0E 8A 0E 1A 0E 02 0E 99 0E 02 01 01 01 01 80 07 06 05 00",
       "7F 4F 59 69 4F 4A 6D 4A 01 01 01 01 80 07 06 05 00"},
      {u"-1", "7F 0D 19 01 01 01 01 80 07 06 82 00", "7F 38 01 01 01 01 80 07 06 82 00"},
      {u"a\U0001F600a", "7F 0E 02 B0 3F B6 FC 0E 02 01 02 3F 3F 00", nullptr},
      {u"a\U0001F604a", "7F 0E 02 B0 3F B7 02 0E 02 01 02 3F 3F 00", nullptr},
      {u"\u00FC", "7F 0E 9F 0E 21 01 00", "7F 6F 01 13 00"},
      {u"\u00E9", "7F 0E 21 01 0E 00", "7F 51 01 0E 00"},
      // Two letters, two positions before the accent.
      {u"\u00DF\u00E9", "7F 0E 91 0E 91 0E 21 01 02 02 0E 00", "7F 6B 6B 51 01 02 02 0E 00"},
      {u"\u20AC", "7F 07 A9 01 00", "7F 35 A1 01 00"},
      // The first and last of a range of the 2010 data file.
      {u"\u4E00", "7F FD FF 3C 6A 01 00", "7F 9F 02 01 00"},
      {u"\u9FA5", "7F FD FF 8E B3 01 00", "7F F1 B4 01 00"},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(std::string(c.general2010));
    EXPECT_EQ(Hex(Segment(KeyType::kText, true, c.text, TextSortOrder::kGeneral2010)), c.general2010);
    if (c.legacy) {
      EXPECT_EQ(Hex(Segment(KeyType::kText, true, c.text, TextSortOrder::kGeneralLegacy)), c.legacy);
    }
  }
  // The two key forms exist in this order too.
  EXPECT_TRUE(TextKeyFormsMayDiffer(TextSortOrder::kGeneral2010, u"\u00DF\u00E9"));
  KeyColumn other{KeyType::kText, true, TextSortOrder::kGeneral2010, TextKeyForm::kPerCharacter};
  Bytes b;
  AppendKeySegment(other, std::u16string(u"\u00DF\u00E9"), &b);
  EXPECT_EQ(Hex(b), "7F 0E 91 0E 91 0E 21 01 02 0E 00");
}

TEST(IndexKeyTest, TextFoldsCaseAndTrailingSpaces) {
  for (TextSortOrder order : {TextSortOrder::kGeneral97, TextSortOrder::kGeneralLegacy, TextSortOrder::kGeneral2010}) {
    Bytes a = Segment(KeyType::kText, true, std::u16string(u"Tables"), order);
    EXPECT_EQ(a, Segment(KeyType::kText, true, std::u16string(u"TABLES  "), order));
    EXPECT_NE(a, Segment(KeyType::kText, true, std::u16string(u"Table"), order));
  }
}

// Only the first 255 code units count (Jackcess's testUnicodeCompV2003.mdb
// holds a 255-character value whose stored key covers all of it), and
// trailing spaces are dropped from that prefix.
TEST(IndexKeyTest, TextKeysCoverTheFirst255CodeUnits) {
  for (TextSortOrder order : {TextSortOrder::kGeneral97, TextSortOrder::kGeneralLegacy, TextSortOrder::kGeneral2010}) {
    std::u16string a254(254, u'a');
    std::u16string long_value = a254 + u"          b";  // the 'b' is past the prefix
    EXPECT_EQ(Segment(KeyType::kText, true, long_value, order), Segment(KeyType::kText, true, a254, order));
    std::u16string a255 = a254 + u"a";
    EXPECT_NE(Segment(KeyType::kText, true, a255 + u"b", order), Segment(KeyType::kText, true, a254, order));
    EXPECT_EQ(Segment(KeyType::kText, true, a255 + u"b", order), Segment(KeyType::kText, true, a255, order));
  }
}

TEST(IndexKeyTest, DescendingTextIsInvertedAscending) {
  for (TextSortOrder order : {TextSortOrder::kGeneral97, TextSortOrder::kGeneralLegacy, TextSortOrder::kGeneral2010}) {
    std::u16string s = u"\u00C4rger";
    Bytes asc = Segment(KeyType::kText, true, s, order);
    Bytes desc = Segment(KeyType::kText, false, s, order);
    ASSERT_EQ(desc[0], 0x80);
    Bytes expect = {0x80};
    size_t n = asc.size() - 1;
    for (size_t i = 1; i < asc.size(); ++i) expect.push_back(static_cast<uint8_t>(~asc[i]));
    if (order != TextSortOrder::kGeneral97) expect.push_back(0x00);  // extra terminator
    EXPECT_EQ(desc, expect) << n;
  }
}

// Every UTF-16 code unit, alone and between an accented letter and an
// unprintable one, encodes (under the sanitizers: without reading outside
// the tables), and its descending key is the inverted ascending one.
TEST(IndexKeyTest, EveryCodeUnitEncodesInBothDirections) {
  for (TextSortOrder order : {TextSortOrder::kGeneral97, TextSortOrder::kGeneralLegacy, TextSortOrder::kGeneral2010}) {
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
      char16_t c = static_cast<char16_t>(u);
      for (std::u16string s :
           {std::u16string(1, c), u"\u00E9" + std::u16string(1, c) + u"-\u0301" + std::u16string(2, c)}) {
        Bytes asc = Segment(KeyType::kText, true, s, order);
        Bytes desc = Segment(KeyType::kText, false, s, order);
        ASSERT_GE(asc.size(), 2u);
        bool jet4 = order != TextSortOrder::kGeneral97;
        // Jet 4 adds a terminator after the inverted bytes.
        ASSERT_EQ(desc.size(), asc.size() + (jet4 ? 1 : 0)) << u;
        for (size_t i = 1; i < asc.size(); ++i) {
          ASSERT_EQ(desc[i], static_cast<uint8_t>(~asc[i])) << u;
        }
        if (jet4) {
          ASSERT_EQ(desc.back(), 0x00) << u;
        }
      }
    }
  }
}

// Keys of a column must order as its values do; descending the other way.
TEST(IndexKeyTest, NumericOrderMatchesValueOrder) {
  const std::vector<int64_t> ints = {-32768, -300, -1, 0, 1, 2, 255, 32767};
  const std::vector<double> reals = {-1e300, -2.5, -1.0, -1e-300, 0.0, 1e-300, 0.5, 1.0, 3e10};
  for (bool asc : {true, false}) {
    for (KeyType t : {KeyType::kInteger, KeyType::kLong, KeyType::kCurrency}) {
      for (size_t i = 1; i < ints.size(); ++i) {
        int c = CompareIndexBytes(Segment(t, asc, ints[i - 1]), Segment(t, asc, ints[i]));
        EXPECT_TRUE(asc ? c < 0 : c > 0) << ints[i - 1] << " vs " << ints[i];
      }
    }
    for (KeyType t : {KeyType::kSingle, KeyType::kDouble, KeyType::kDateTime}) {
      for (size_t i = 1; i < reals.size(); ++i) {
        if (t == KeyType::kSingle && std::fabs(reals[i]) < 1e-40 && reals[i] != 0) continue;
        int c = CompareIndexBytes(Segment(t, asc, reals[i - 1]), Segment(t, asc, reals[i]));
        EXPECT_TRUE(asc ? c < 0 : c > 0) << reals[i - 1] << " vs " << reals[i];
      }
    }
    // Nulls first ascending, last descending.
    int c = CompareIndexBytes(Segment(KeyType::kLong, asc, std::monostate{}),
                              Segment(KeyType::kLong, asc, int64_t{-2147483647 - 1}));
    EXPECT_TRUE(asc ? c < 0 : c > 0);
  }
}

TEST(IndexKeyTest, MultiColumnKeyAndEntryOrder) {
  const KeyColumn cols[] = {{KeyType::kLong, true, TextSortOrder::kGeneralLegacy},
                            {KeyType::kText, false, TextSortOrder::kGeneralLegacy}};
  const KeyValue v1[] = {int64_t{1}, std::u16string(u"b")};
  const KeyValue v2[] = {int64_t{1}, std::u16string(u"a")};
  Bytes k1 = EncodeKey(cols, v1);
  Bytes k2 = EncodeKey(cols, v2);
  Bytes s1 = Segment(KeyType::kLong, true, int64_t{1});
  ASSERT_TRUE(std::equal(s1.begin(), s1.end(), k1.begin()));
  EXPECT_LT(CompareIndexBytes(k1, k2), 0);  // second column descending: "b" before "a"
  // Equal keys order by row location, page first.
  Bytes e1 = MakeLeafEntry(k1, 0x000102, 9);
  Bytes e2 = MakeLeafEntry(k1, 0x000201, 1);
  EXPECT_EQ(Hex(Bytes(e1.end() - 4, e1.end())), "00 01 02 09");
  EXPECT_LT(CompareIndexBytes(e1, e2), 0);
  EXPECT_LT(CompareIndexBytes(k1, e1), 0);  // a proper prefix sorts first
}

TEST(IndexKeyTest, RejectsValuesThatDoNotFitTheColumn) {
  std::vector<uint8_t> out;
  EXPECT_THROW(AppendKeySegment({KeyType::kByte, true}, int64_t{256}, &out), Error);
  EXPECT_THROW(AppendKeySegment({KeyType::kInteger, true}, int64_t{40000}, &out), Error);
  EXPECT_THROW(AppendKeySegment({KeyType::kLong, true}, std::u16string(u"x"), &out), Error);
  EXPECT_THROW(AppendKeySegment({KeyType::kGuid, true}, KeyBytes(15), &out), Error);
  EXPECT_THROW(AppendKeySegment({KeyType::kDecimal, true}, KeyBytes(16), &out), Error);
  const KeyColumn one[] = {{KeyType::kLong, true}};
  EXPECT_THROW(EncodeKey(one, std::span<const KeyValue>()), Error);
}

}  // namespace
}  // namespace jet
