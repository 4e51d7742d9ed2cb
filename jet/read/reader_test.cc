// Unit tests of the reader's decoders on small hand-made fixtures: text,
// values, rows, moved rows and long values (the pages, the header and
// table definitions are reader_pages_test.cc's).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/data_page.h"
#include "jet/format/header.h"
#include "jet/format/index_page.h"
#include "jet/format/long_value.h"
#include "jet/format/page_source.h"
#include "jet/format/row.h"
#include "jet/format/table_def.h"
#include "jet/format/text.h"
#include "jet/format/usage_map.h"
#include "jet/format/value.h"
#include "jet/read/database.h"
#include "jet/read/reader_testing.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"

namespace jet {
namespace {

using testing::Cat;
using testing::CorpusPath;
using testing::J3;
using testing::J4;
using testing::MakeDataPage;
using testing::ReadFileBytes;
using testing::SourceOf;
using testing::U32;

// ---- text ----------------------------------------------------------------

TEST(Text, Jet4CompressedAndPlain) {
  struct Case {
    Bytes stored;
    std::string want;
  } cases[] = {
      {{0xFF, 0xFE, 'a', 'b', 'c'}, "abc"},
      // ä ä k k ö s i ä: Latin-1 compressed, one byte each
      {{0xFF, 0xFE, 0xE4, 0xE4, 0x6B, 0x6B, 0xF6, 0x73, 0x69, 0xE4}, "\xC3\xA4\xC3\xA4kk\xC3\xB6si\xC3\xA4"},
      // a, switch to two bytes: U+4E2D, switch back: b
      {{0xFF, 0xFE, 'a', 0x00, 0x2D, 0x4E, 0x00, 'b'},
       "a\xE4\xB8\xAD"
       "b"},
      // plain UCS-2 with a surrogate pair (U+1F600)
      {{'h', 0, 'i', 0, 0x3D, 0xD8, 0x00, 0xDE}, "hi\xF0\x9F\x98\x80"},
      // an unpaired surrogate becomes U+FFFD; an odd trailing byte is dropped
      {{0x00, 0xD8, 'x', 0, 'y'}, "\xEF\xBF\xBDx"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeJet4Text(c.stored), c.want) << HexString(c.stored);
}

TEST(Text, Jet4UnitsAppendAfterWhatIsThere) {
  struct Case {
    Bytes stored;
    std::u16string want;  // after the leading "<>"
  } cases[] = {
      {{0xFF, 0xFE, 'a', 'b'}, u"ab"},
      // compressed, two-byte unit, compressed; an empty stretch between switches
      {{0xFF, 0xFE, 'a', 0x00, 0x2D, 0x4E, 0x00, 0x00, 0x00, 'b', 'c'}, u"a\u4E2Dbc"},
      // a two-byte stretch cut short: the odd byte is dropped
      {{0xFF, 0xFE, 'x', 0x00, 0x41, 0x00, 0x42}, u"xA"},
      {{0xFF, 0xFE}, u""},
      {{'h', 0, 'i', 0, 'z'}, u"hi"},
      {{'q'}, u""},
  };
  for (const auto& c : cases) {
    std::u16string u = u"<>";
    AppendJet4TextUnits(c.stored, &u);
    EXPECT_EQ(u, u"<>" + c.want) << HexString(c.stored);
  }
}

TEST(Text, Jet3CodePage1252) {
  Bytes b = {'A', 0x80, 0xE9, 0x81, 0x9F};
  EXPECT_EQ(DecodeCodePage(b, 1252), "A\xE2\x82\xAC\xC3\xA9\xEF\xBF\xBD\xC5\xB8");
  EXPECT_EQ(EncodeCodePage("A\xE2\x82\xAC\xC3\xA9\xE4\xB8\xAD", 1252), std::string("A\x80\xE9?"));
}

TEST(Text, OtherJet3CodePages) {
  struct Case {
    uint16_t code_page;
    Bytes stored;
    const char* utf8;
  } cases[] = {
      {1251, {0xCC, 0xEE, 0xF1, 0xEA, 0xE2, 0xE0}, "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},  // Москва
      {1250, {0x9A, 0xE8}, "\xC5\xA1\xC4\x8D"},                                                          // š č
      {1253, {0xC1, 0xE8}, "\xCE\x91\xCE\xB8"},                                                          // Α θ
      {0, {0xE9}, "\xC3\xA9"},                                                                           // 0 is 1252
      {932, {0xE9}, "\xC3\xA9"},  // no table: read as 1252
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeCodePage(c.stored, c.code_page), c.utf8) << c.code_page;
    EXPECT_EQ(EncodeCodePage(c.utf8, c.code_page), std::string(c.stored.begin(), c.stored.end())) << c.code_page;
  }
}

// ---- value formatting ----------------------------------------------------

Bytes Numeric(bool negative, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  return Cat({Bytes{static_cast<uint8_t>(negative ? 0x80 : 0)}, U32(w0), U32(w1), U32(w2), U32(w3)});
}

TEST(Values, Numeric) {
  EXPECT_EQ(FormatNumeric(Numeric(false, 0, 0, 0, 12345), 2), "123.45");
  EXPECT_EQ(FormatNumeric(Numeric(true, 0, 0, 0, 12345), 4), "-1.2345");
  EXPECT_EQ(FormatNumeric(Numeric(false, 0, 0, 0, 5), 3), "0.005");
  EXPECT_EQ(FormatNumeric(Numeric(false, 0, 0, 0, 0), 0), "0");
  // The most significant word comes first: 1 in word 2 is 2^32.
  EXPECT_EQ(FormatNumeric(Numeric(false, 0, 0, 1, 0), 0), "4294967296");
  EXPECT_EQ(FormatNumeric(Numeric(false, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), 0),
            "340282366920938463463374607431768211455");
  EXPECT_EQ(FormatNumeric(Bytes(5), 0), "?");
}

TEST(Values, CurrencyGuidDouble) {
  EXPECT_EQ(FormatCurrency(12345), "1.2345");
  EXPECT_EQ(FormatCurrency(-5), "-0.0005");
  EXPECT_EQ(FormatCurrency(INT64_MIN), "-922337203685477.5808");
  Bytes g = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0xCD, 0xAB, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(FormatGuid(g), "{12345678-1234-ABCD-0102-030405060708}");
  EXPECT_EQ(FormatDouble(444.555), "444.555");
  EXPECT_EQ(FormatDouble(-0.0), "-0");
  EXPECT_EQ(FormatDouble(NAN), "nan");
}

TEST(Values, OleDates) {
  struct Case {
    double days;
    const char* want;
  } cases[] = {
      {0, "1899-12-30 00:00:00"},
      {2.5, "1900-01-01 12:00:00"},
      // Negative: the integer part is the day, the fraction's absolute value the time.
      {-1.25, "1899-12-29 06:00:00"},
      {-728.0, "1898-01-01 00:00:00"},
      {2958101.0, "9999-01-01 00:00:00"},
      {44568.5 + 0.25 / 86400, "2022-01-07 12:00:00.250"},
      // 23:59:59.9996 rounds up into the next day.
      {1.0 - 0.0004 / 86400, "1899-12-31 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatOleDate(c.days), c.want) << c.days;
}

// ---- rows ----------------------------------------------------------------

ColumnDef Col(uint8_t type, uint16_t num, bool fixed, uint16_t offset_or_var, uint16_t length,
              const std::string& name) {
  ColumnDef c;
  c.type = type;
  c.col_num = num;
  c.flags = fixed ? kColumnFixed : 0;
  if (fixed)
    c.fixed_offset = offset_or_var;
  else
    c.var_index = offset_or_var;
  c.length = length;
  c.name = name;
  return c;
}

std::vector<Value> Decode(const Format& f, const TableDef& t, const Bytes& row) {
  RowLayout l;
  std::string err;
  EXPECT_TRUE(ParseRowLayout(f, t, row, &l, &err)) << err;
  std::vector<Value> out;
  for (const ColumnDef* c : t.ColumnsByNumber()) {
    FieldBytes fb;
    EXPECT_TRUE(LocateField(f, *c, l, row, &fb, &err)) << err;
    out.push_back(DecodeFixedOrVarValue(f, *c, fb, 1252));
  }
  return out;
}

// Jet 4, five column slots of which 1 (fixed) and 3 (variable) were
// deleted: the row still carries their bytes, the tdef no longer lists them.
TEST(Rows, Jet4DeletedColumnsKeepTheirSlots) {
  TableDef t;
  t.max_cols = 5;
  t.num_var_cols = 3;
  t.columns = {Col(kTypeLong, 0, true, 0, 4, "id"), Col(kTypeText, 2, false, 0, 20, "a"),
               Col(kTypeBoolean, 4, true, 0, 1, "flag"), Col(kTypeText, 5, false, 2, 20, "b")};
  t.columns[2].flags = kColumnFixed;
  t.max_cols = 6;
  // u16 col_count 6 | fixed: id=7, deleted i32 | var: "x" (UCS-2), deleted "zz", "y"
  Bytes row = {6, 0, 7, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 'x', 0, 'z', 0, 'z', 0, 'y', 0};
  // eod=18, off[2]=16, off[1]=12, off[0]=10, n=3, null mask: cols 0,1,2,3,5 present, 4 (flag) = 1
  Bytes trailer = {18, 0, 16, 0, 12, 0, 10, 0, 3, 0, 0x3F};
  row.insert(row.end(), trailer.begin(), trailer.end());
  auto v = Decode(J4, t, row);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].integer, 7);
  EXPECT_EQ(v[1].text, "x");
  EXPECT_EQ(v[2].integer, 1);
  EXPECT_EQ(v[3].text, "y");
}

// A row written before columns were added: col_count and n are smaller
// than the tdef's, and the later columns read as NULL.
TEST(Rows, Jet4RowOlderThanItsColumns) {
  TableDef t;
  t.max_cols = 4;
  t.num_var_cols = 2;
  t.columns = {Col(kTypeInt, 0, true, 0, 2, "n"), Col(kTypeText, 1, false, 0, 20, "a"),
               Col(kTypeInt, 2, true, 2, 2, "m"), Col(kTypeText, 3, false, 1, 20, "b")};
  // col_count 2, fixed area only n (2 bytes), one var slot "q".
  Bytes row = {2, 0, 9, 0, 'q', 0, 6, 0, 4, 0, 1, 0, 0x03};
  auto v = Decode(J4, t, row);
  EXPECT_EQ(v[0].integer, 9);
  EXPECT_EQ(v[1].text, "q");
  EXPECT_TRUE(v[2].null);  // col_num 2 >= col_count
  EXPECT_TRUE(v[3].null);
  // Same row claiming 4 columns: m's fixed bytes lie past the fixed area
  // and b's var slot past n, so both are still NULL.
  row[0] = 4;
  row.back() = 0x0F;
  v = Decode(J4, t, row);
  EXPECT_TRUE(v[2].null);
  EXPECT_TRUE(v[3].null);
}

// Jet 3 rows longer than 256 bytes carry a jump table: entry k holds the
// index of the first offset >= 256 * (k + 1).
TEST(Rows, Jet3JumpTable) {
  TableDef t;
  t.max_cols = 3;
  t.num_var_cols = 2;
  t.columns = {Col(kTypeByte, 0, true, 0, 1, "b"), Col(kTypeText, 1, false, 0, 255, "a"),
               Col(kTypeText, 2, false, 1, 255, "c")};
  // col_count, b, then a: 255 bytes at 2..257, c: 40 bytes at 257..297.
  Bytes row = {3, 42};
  row.insert(row.end(), 255, 'a');
  row.insert(row.end(), 40, 'c');
  ASSERT_EQ(row.size(), 297u);
  // Trailer, low address first: eod (297 & 255), off[1] (257 & 255), off[0] = 2,
  // jump table (1 entry: offset index 1 is the first >= 256), n = 2, null mask.
  Bytes trailer = {297 & 255, 257 & 255, 2, 1, 2, 0x07};
  row.insert(row.end(), trailer.begin(), trailer.end());
  ASSERT_EQ((row.size() - 1) / 256, 1u);
  auto v = Decode(J3, t, row);
  EXPECT_EQ(v[0].integer, 42);
  EXPECT_EQ(v[1].text, std::string(255, 'a'));
  EXPECT_EQ(v[2].text, std::string(40, 'c'));
}

// A Jet 3 row of 257+ bytes whose offsets all stay below 256: the one jump
// entry is a dummy 0xFF and is ignored.
TEST(Rows, Jet3DummyJumpEntry) {
  TableDef t;
  t.max_cols = 2;
  t.num_var_cols = 1;
  t.columns = {Col(kTypeBinary, 0, true, 0, 250, "blob"), Col(kTypeText, 1, false, 0, 255, "a")};
  Bytes row = {2};
  row.insert(row.end(), 250, 0xAB);   // fixed 1..251
  row.insert(row.end(), {'h', 'i'});  // var 251..253
  Bytes trailer = {253, 251, 0xFF, 1, 0x03};
  row.insert(row.end(), trailer.begin(), trailer.end());
  ASSERT_EQ(row.size(), 258u);
  auto v = Decode(J3, t, row);
  EXPECT_EQ(v[0].bytes, Bytes(250, 0xAB));
  EXPECT_EQ(v[1].text, "hi");
}

TEST(Rows, DamagedLayoutsAreRefusedNotRead) {
  TableDef t;
  t.max_cols = 2;
  t.num_var_cols = 1;
  t.columns = {Col(kTypeLong, 0, true, 0, 4, "id"), Col(kTypeText, 1, false, 0, 20, "a")};
  struct Case {
    const Format* f;
    Bytes row;
  } cases[] = {
      {&J4, {}},
      {&J4, {2}},
      {&J4, {0xFF, 0xFF, 0, 0}},                             // null mask longer than the row
      {&J4, {2, 0, 1, 0, 0, 0, 50, 0, 6, 0, 1, 0, 3}},       // eod past the trailer
      {&J4, {2, 0, 1, 0, 0, 0, 6, 0, 8, 0, 1, 0, 3}},        // offsets decreasing
      {&J4, {2, 0, 1, 0, 0, 0, 6, 0, 6, 0, 0xFF, 0x7F, 3}},  // n far beyond the row
      {&J3, {2, 1, 2, 0x7F, 3}},                             // Jet 3 n beyond the row
  };
  for (const auto& c : cases) {
    RowLayout l;
    std::string err;
    EXPECT_FALSE(ParseRowLayout(*c.f, t, c.row, &l, &err)) << HexString(c.row);
    EXPECT_FALSE(err.empty());
  }
  // A value too short for its type decodes as NULL with an error.
  FieldBytes fb;
  fb.present = true;
  Bytes two = {1, 2};
  fb.bytes = two;
  Value v = DecodeFixedOrVarValue(J4, t.columns[0], fb, 1252);
  EXPECT_TRUE(v.null);
  EXPECT_FALSE(v.error.empty());
}

// ---- moved rows ----------------------------------------------------------

// Rebuilds data page `page` of `file` with slot `slot` replaced by `bytes`
// and `flags`, keeping every other slot as it is.
void RewriteSlot(Bytes* file, const Format& f, uint32_t page, unsigned slot, const Bytes& bytes, uint16_t flags) {
  ByteSpan pg(file->data() + size_t{page} * f.page_size, f.page_size);
  DataPage dp = ParseDataPage(f, pg);
  std::vector<Bytes> rows;
  std::vector<uint16_t> fl;
  for (unsigned i = 0; i < dp.slots.size(); ++i) {
    auto b = SlotBytes(dp, pg, i);
    rows.push_back(i == slot ? bytes : Bytes(b->begin(), b->end()));
    fl.push_back(i == slot ? flags : static_cast<uint16_t>(dp.slots[i].raw & 0xC000));
  }
  Bytes rebuilt = MakeDataPage(f, dp.owner, rows, fl);
  std::memcpy(file->data() + size_t{page} * f.page_size, rebuilt.data(), f.page_size);
}

// A row moved to another page: its slot holds a 0x4000 pointer to a 0x8000
// copy. The scan yields it once, at the pointer's slot, with the copy's
// bytes; a pointer that leads nowhere is reported and the scan goes on.
TEST(Rows, MovedRowIsFollowedThroughItsPointer) {
  const Bytes original = ReadFileBytes(CorpusPath("jet3/jackcess-testV1997.mdb"));
  auto rows_of = [](Database& db, std::vector<RowRecord>* out) {
    const TableDef& def = db.GetTableDef(db.FindTable("Table1")->tdef_page());
    TableScanner scan(db, def);
    RowRecord rec;
    while (scan.Next(&rec)) out->push_back(rec);
    return scan.broken_moves().size();
  };
  std::vector<RowRecord> before;
  auto db0 = Database::OpenFile(std::make_unique<MemoryFile>(original), "t.mdb", {});
  ASSERT_EQ(rows_of(*db0, &before), 0u);
  ASSERT_EQ(before.size(), 2u);
  const RowRecord& victim = before[1];
  const uint32_t owner = db0->FindTable("Table1")->tdef_page();
  const uint32_t new_page = static_cast<uint32_t>(original.size() / 2048);

  Bytes moved = original;
  RewriteSlot(&moved, J3, victim.location.page, victim.location.row, U32(RowPointer{new_page, 0}.Stored()), 0x4000);
  Bytes copy_page = MakeDataPage(J3, owner, {victim.bytes}, {0x8000});
  moved.insert(moved.end(), copy_page.begin(), copy_page.end());
  std::vector<RowRecord> after;
  auto db = Database::OpenFile(std::make_unique<MemoryFile>(moved), "t.mdb", {});
  EXPECT_EQ(rows_of(*db, &after), 0u);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].location, victim.location);
  EXPECT_EQ(after[1].data_location, (RowPointer{new_page, 0}));
  EXPECT_EQ(after[1].slot_raw & 0xC000, 0x4000);
  EXPECT_EQ(after[1].bytes, victim.bytes);
  EXPECT_EQ(after[0].bytes, before[0].bytes);

  Bytes broken = original;
  RewriteSlot(&broken, J3, victim.location.page, victim.location.row, U32(RowPointer{9999, 0}.Stored()), 0x4000);
  std::vector<RowRecord> left;
  auto db2 = Database::OpenFile(std::make_unique<MemoryFile>(broken), "t.mdb", {});
  EXPECT_EQ(rows_of(*db2, &left), 1u);
  EXPECT_EQ(left.size(), 1u);
}

// ---- long values ---------------------------------------------------------

Bytes LvHeader(uint32_t length, uint8_t kind, RowPointer first) {
  Bytes b(12, 0);
  b[0] = static_cast<uint8_t>(length);
  b[1] = static_cast<uint8_t>(length >> 8);
  b[2] = static_cast<uint8_t>(length >> 16);
  b[3] = kind;
  StoreU32(&b[4], first.Stored());
  return b;
}

TEST(LongValues, InlineSingleAndChain) {
  Bytes part1(4000, 'x'), part2(500, 'y');
  // Page 2: the chain's first row (-> page 3 row 1) and a single-row value.
  // Page 3: a filler row, then the chain's last row.
  Bytes p2 = MakeDataPage(J4, kLvalOwner, {Cat({U32(RowPointer{3, 1}.Stored()), part1}), Bytes{'s', 'v'}});
  Bytes p3 = MakeDataPage(J4, kLvalOwner, {Bytes{'-'}, Cat({U32(0), part2})});
  auto src = SourceOf(J4, {Bytes(4096), Bytes(4096), p2, p3});

  Bytes chain_hdr = LvHeader(4500, LongValueRef::kChain, {2, 0});
  LongValueData d = ReadLongValue(*src, ParseLongValueRef(chain_hdr));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.bytes, Cat({part1, part2}));
  EXPECT_EQ(d.rows.size(), 2u);

  d = ReadLongValue(*src, ParseLongValueRef(LvHeader(2, LongValueRef::kSingle, {2, 1})));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.bytes, (Bytes{'s', 'v'}));

  Bytes inline_field = Cat({LvHeader(3, LongValueRef::kInline, {}), Bytes{'a', 'b', 'c'}});
  d = ReadLongValue(*src, ParseLongValueRef(inline_field));
  EXPECT_EQ(d.bytes, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(d.error, "");
}

TEST(LongValues, DamageIsReportedAndBounded) {
  // Page 2 row 0 points to itself; row 1 points beyond the file.
  Bytes p2 = MakeDataPage(J4, kLvalOwner,
                          {Cat({U32(RowPointer{2, 0}.Stored()), Bytes(10, 'a')}),
                           Cat({U32(RowPointer{99, 0}.Stored()), Bytes(10, 'b')}), Cat({U32(0), Bytes(10, 'c')})});
  auto src = SourceOf(J4, {Bytes(4096), Bytes(4096), p2});
  struct Case {
    Bytes header;
    const char* error_part;
    size_t bytes;
  } cases[] = {
      {LvHeader(1000, LongValueRef::kChain, {2, 0}), "loops", 10},
      {LvHeader(1000, LongValueRef::kChain, {2, 1}), "no such page", 10},
      {LvHeader(1000, LongValueRef::kChain, {2, 2}), "ends after 10", 10},
      {LvHeader(5, LongValueRef::kChain, {2, 0}), "continues past", 5},    // length reached, chain goes on
      {LvHeader(5, LongValueRef::kChain, {2, 2}), "5 bytes beyond", 5},    // the last row longer than the rest
      {LvHeader(3, LongValueRef::kSingle, {2, 2}), "11 bytes beyond", 3},  // the single row longer than the value
      {LvHeader(100, LongValueRef::kSingle, {2, 9}), "no such row", 0},
      {LvHeader(100, LongValueRef::kInline, {}), "shorter than its length", 0},
      {Bytes(11), "invalid", 0},
  };
  for (const auto& c : cases) {
    LongValueData d = ReadLongValue(*src, ParseLongValueRef(c.header));
    EXPECT_NE(d.error.find(c.error_part), std::string::npos) << d.error;
    EXPECT_EQ(d.bytes.size(), c.bytes) << c.error_part;
  }
  // A huge stated length does not make the reader allocate it.
  LongValueData d = ReadLongValue(*src, ParseLongValueRef(LvHeader(0xFFFFFF, LongValueRef::kChain, {2, 2})));
  EXPECT_EQ(d.bytes.size(), 10u);
}

}  // namespace
}  // namespace jet
