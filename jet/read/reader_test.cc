// Unit tests of the reader's decoders on small hand-made fixtures.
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

namespace jet {
namespace {

const Format& J3 = FormatFor(JetVersion::kJet3);
const Format& J4 = FormatFor(JetVersion::kJet4);

std::string SharedDir() {
  const char* d = std::getenv("MDBCARE_SHARED_DIR");
  return d ? d : "../shared";
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A data page holding `rows` in slot order (slot 0 at the page end), with
// optional slot flags.
Bytes MakeDataPage(const Format& f, uint32_t owner, const std::vector<Bytes>& rows,
                   const std::vector<uint16_t>& flags = {}) {
  Bytes p(f.page_size, 0);
  p[0] = kPageData;
  p[1] = 0x01;
  StoreU32(&p[4], owner);
  StoreU16(&p[f.data_row_count_offset], static_cast<uint16_t>(rows.size()));
  size_t end = f.page_size, used = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t start = end - rows[i].size();
    if (!rows[i].empty()) std::memcpy(&p[start], rows[i].data(), rows[i].size());
    uint16_t fl = i < flags.size() ? flags[i] : 0;
    StoreU16(&p[f.data_header_length + 2 * i], static_cast<uint16_t>(start | fl));
    end = start;
    used += rows[i].size();
  }
  StoreU16(&p[2], static_cast<uint16_t>(f.page_size - f.data_header_length - 2 * rows.size() - used));
  return p;
}

Bytes Concat(const std::vector<Bytes>& pages) {
  Bytes out;
  for (const auto& p : pages) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::unique_ptr<PageSource> SourceOf(const Format& f, const std::vector<Bytes>& pages, size_t cache = 16) {
  return std::make_unique<PageSource>(std::make_unique<MemoryFile>(Concat(pages)), "fixture.mdb", f, cache);
}

Bytes U32(uint32_t v) {
  Bytes b(4);
  StoreU32(b.data(), v);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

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
      {{0xFF, 0xFE, 'a', 0x00, 0x2D, 0x4E, 0x00, 'b'}, "a\xE4\xB8\xAD" "b"},
      // plain UCS-2 with a surrogate pair (U+1F600)
      {{'h', 0, 'i', 0, 0x3D, 0xD8, 0x00, 0xDE}, "hi\xF0\x9F\x98\x80"},
      // an unpaired surrogate becomes U+FFFD; an odd trailing byte is dropped
      {{0x00, 0xD8, 'x', 0, 'y'}, "\xEF\xBF\xBDx"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeJet4Text(c.stored), c.want) << HexString(c.stored);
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
      {1250, {0x9A, 0xE8}, "\xC5\xA1\xC4\x8D"},                  // š č
      {1253, {0xC1, 0xE8}, "\xCE\x91\xCE\xB8"},                  // Α θ
      {0, {0xE9}, "\xC3\xA9"},                                     // 0 is 1252
      {932, {0xE9}, "\xC3\xA9"},                                   // no table: read as 1252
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
  if (fixed) c.fixed_offset = offset_or_var;
  else c.var_index = offset_or_var;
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
  row.insert(row.end(), 250, 0xAB);  // fixed 1..251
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
      {&J4, {0xFF, 0xFF, 0, 0}},                                  // null mask longer than the row
      {&J4, {2, 0, 1, 0, 0, 0, 50, 0, 6, 0, 1, 0, 3}},            // eod past the trailer
      {&J4, {2, 0, 1, 0, 0, 0, 6, 0, 8, 0, 1, 0, 3}},             // offsets decreasing
      {&J4, {2, 0, 1, 0, 0, 0, 6, 0, 6, 0, 0xFF, 0x7F, 3}},       // n far beyond the row
      {&J3, {2, 1, 2, 0x7F, 3}},                                  // Jet 3 n beyond the row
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
  const Bytes original = ReadFile(SharedDir() + "/corpus/jet3/jackcess-testV1997.mdb");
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
  RewriteSlot(&moved, J3, victim.location.page, victim.location.row, U32(RowPointer{new_page, 0}.Stored()),
              0x4000);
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
  Bytes p2 = MakeDataPage(J4, kLvalOwner, {Cat({U32(RowPointer{2, 0}.Stored()), Bytes(10, 'a')}),
                                           Cat({U32(RowPointer{99, 0}.Stored()), Bytes(10, 'b')}),
                                           Cat({U32(0), Bytes(10, 'c')})});
  auto src = SourceOf(J4, {Bytes(4096), Bytes(4096), p2});
  struct Case {
    Bytes header;
    const char* error_part;
    size_t bytes;
  } cases[] = {
      {LvHeader(1000, LongValueRef::kChain, {2, 0}), "loops", 10},
      {LvHeader(1000, LongValueRef::kChain, {2, 1}), "no such page", 10},
      {LvHeader(1000, LongValueRef::kChain, {2, 2}), "ends after 10", 10},
      {LvHeader(5, LongValueRef::kChain, {2, 0}), "continues past", 5},  // length reached, chain goes on
      {LvHeader(5, LongValueRef::kChain, {2, 2}), "5 bytes beyond", 5},  // the last row longer than the rest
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

// ---- data pages and usage maps -------------------------------------------

TEST(DataPages, SlotsFlagsAndBounds) {
  Bytes p = MakeDataPage(J3, 7, {Bytes(10, 1), Bytes(0), Bytes(4, 2), Bytes(6, 3)}, {0, 0xC000, 0x4000, 0x8000});
  DataPage dp = ParseDataPage(J3, p);
  EXPECT_EQ(dp.owner, 7u);
  ASSERT_EQ(dp.slots.size(), 4u);
  EXPECT_EQ(dp.slots[0].length(), 10u);
  EXPECT_TRUE(dp.slots[1].deleted());
  EXPECT_TRUE(dp.slots[2].moved());
  EXPECT_TRUE(dp.slots[3].moved_copy());
  EXPECT_EQ(dp.free_space, 2048 - 10 - 8 - 20);
  // A slot offset inside the slot table is invalid, and so is the next one
  // (its end is that offset); the slots before and after them are not.
  Bytes five = MakeDataPage(J3, 7, {Bytes(10, 1), Bytes(3, 4), Bytes(4, 2), Bytes(6, 3), Bytes(2, 5)});
  StoreU16(&five[10 + 2 * 2], 4);
  dp = ParseDataPage(J3, five);
  EXPECT_TRUE(dp.slots[1].valid);
  EXPECT_FALSE(dp.slots[2].valid);
  EXPECT_FALSE(dp.slots[3].valid);
  EXPECT_FALSE(SlotBytes(dp, five, 2).has_value());
  ASSERT_TRUE(dp.slots[4].valid);
  ByteSpan last = *SlotBytes(dp, five, 4);
  EXPECT_EQ(Bytes(last.begin(), last.end()), Bytes(2, 5));
  // An offset past its end (rows out of order) is invalid too.
  StoreU16(&five[10 + 2 * 2], 2048 - 10 - 3 + 1);
  dp = ParseDataPage(J3, five);
  EXPECT_FALSE(dp.slots[2].valid);
  EXPECT_TRUE(dp.slots[3].valid);
  // A slot count beyond the page is an error and leaves what fits.
  StoreU16(&p[8], 5000);
  dp = ParseDataPage(J3, p);
  EXPECT_FALSE(dp.error.empty());
  EXPECT_LE(dp.slots.size(), 1019u);
}

// Which unlisted pages of a table a lost map bit hid: those whose rows an
// index names, and those whose rows make up the rest of what the stored
// row count has beyond the listed pages, exactly.
TEST(UsageMaps, HiddenPagesMakeUpTheMissingRowsExactly) {
  using Pages = std::vector<uint32_t>;
  struct Case {
    const char* name;
    uint64_t missing;
    std::vector<UnlistedPage> unlisted;
    Pages hidden;
    bool exact = true;
  };
  const Case cases[] = {
      {"nothing missing: every unlisted page is left behind", 0, {{478, 2}, {536, 11}}, {}},
      {"one page makes it up", 12, {{468, 12}, {478, 2}, {536, 11}}, {468}},
      {"two pages make it up", 13, {{468, 12}, {478, 2}, {536, 11}}, {478, 536}},
      {"the fewest pages", 5, {{10, 2}, {11, 3}, {12, 5}}, {12}},
      {"the higher page among equals", 4, {{10, 4}, {20, 4}}, {20}},
      {"an indexed page before the count", 4, {{10, 4, true}, {20, 4}}, {10}},
      {"an indexed page whatever the count", 0, {{10, 4, true}, {20, 4}}, {10}},
      {"an indexed page, then the rest by the count", 7, {{10, 4, true}, {20, 4}, {30, 3}}, {10, 30}},
      {"no choice adds up", 4, {{10, 3}, {11, 3}}, {}, false},
      {"fewer rows than missing", 9, {{10, 3}, {11, 3}}, {}, false},
      {"pages without rows are never chosen", 3, {{10, 0}, {11, 3}}, {11}},
      {"no unlisted page", 7, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HiddenChoice h = HiddenPages(c.missing, c.unlisted);
    EXPECT_EQ(h.pages, c.hidden);
    EXPECT_EQ(h.exact, c.exact);
  }
  // A search too large to make is given up rather than made.
  std::vector<UnlistedPage> many;
  for (uint32_t p = 0; p < 4000; ++p) many.push_back({p + 3, 7});
  HiddenChoice h = HiddenPages(7 * 3000, many);
  EXPECT_FALSE(h.exact);
  EXPECT_TRUE(h.pages.empty());
  EXPECT_EQ(h.rest, 7u * 3000);
}

TEST(UsageMaps, InlineAndReference) {
  // Page 1 row 0: inline map starting at page 8, bits for 8, 10 and 9 + 8*3 = 32 (past the end).
  Bytes inline_map = {0, 8, 0, 0, 0, 0x05, 0, 0, 0x01};
  // Row 1: reference map naming page 3 (a type-5 bitmap page) and page 2 (not one).
  Bytes ref_map = Cat({Bytes{1}, U32(3), U32(2), U32(0)});
  Bytes p1 = MakeDataPage(J4, 0, {inline_map, ref_map, Bytes{7}});
  Bytes bitmap(4096, 0);
  bitmap[0] = kPageUsageMap;
  bitmap[1] = 1;
  bitmap[4] = 0x12;  // pages 1 and 4
  auto src = SourceOf(J4, {Bytes(4096), p1, Bytes(4096), bitmap, Bytes(4096), Bytes(4096), Bytes(4096),
                           Bytes(4096), Bytes(4096), Bytes(4096), Bytes(4096), Bytes(4096)});
  UsageMap m = ReadUsageMap(*src, {1, 0});
  EXPECT_EQ(m.kind, UsageMap::kInline);
  EXPECT_EQ(m.start_page, 8u);
  EXPECT_EQ(m.pages, (std::vector<uint32_t>{8, 10}));
  EXPECT_EQ(m.bits_past_end, 1u);
  EXPECT_TRUE(m.Contains(10));
  EXPECT_FALSE(m.Contains(9));

  m = ReadUsageMap(*src, {1, 1});
  EXPECT_EQ(m.kind, UsageMap::kReference);
  EXPECT_EQ(m.bitmap_pages, (std::vector<uint32_t>{3, 2, 0}));
  EXPECT_EQ(m.pages, (std::vector<uint32_t>{1, 4}));
  ASSERT_EQ(m.problems.size(), 1u);  // page 2 is not a bitmap page
  EXPECT_NE(m.problems[0].find("page 2"), std::string::npos);
  // The second bitmap page would cover pages 32736 and up, past the end
  // of this 12-page file: nothing unknown. A reference map whose first
  // bitmap page is lost knows nothing of the file's pages.
  EXPECT_TRUE(m.unread.empty());
  Bytes lost_map = Cat({Bytes{1}, U32(2)});
  UsageMap lost = DecodeUsageMap(*src, lost_map, {1, 1});
  EXPECT_EQ(lost.unread, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 12}}));
  EXPECT_TRUE(lost.Unread(0) && lost.Unread(11));
  EXPECT_FALSE(lost.Unread(12));

  for (RowPointer bad : {RowPointer{1, 2}, RowPointer{1, 7}, RowPointer{50, 0}}) {
    try {
      ReadUsageMap(*src, bad);
      ADD_FAILURE() << bad.page << "/" << int{bad.row};
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
    }
  }
}

// ---- index pages ---------------------------------------------------------

// A Jet 4 index page of the given type holding `entries` (whole), stored
// with `prefix` bytes of prefix compression.
Bytes MakeIndexPage(uint8_t type, uint32_t owner, const std::vector<Bytes>& entries, uint16_t prefix,
                    uint32_t prev = 0, uint32_t next = 0, uint32_t tail = 0) {
  const Format& f = J4;
  Bytes p(f.page_size, 0);
  p[0] = type;
  p[1] = 1;
  StoreU32(&p[4], owner);
  StoreU32(&p[f.index_prev], prev);
  StoreU32(&p[f.index_next], next);
  StoreU32(&p[f.index_tail], tail);
  StoreU16(&p[f.index_prefix], prefix);
  p[f.index_level] = type == kPageIndexNode ? 1 : 0;
  size_t pos = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t skip = i == 0 ? 0 : prefix;
    std::memcpy(&p[f.index_entry_area + pos], entries[i].data() + skip, entries[i].size() - skip);
    pos += entries[i].size() - skip;
    p[f.index_mask + pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
  }
  StoreU16(&p[2], static_cast<uint16_t>(f.page_size - f.index_entry_area - pos));
  return p;
}

Bytes LeafEntry(Bytes key, uint32_t page, uint8_t row) {
  key.insert(key.end(), {static_cast<uint8_t>(page >> 16), static_cast<uint8_t>(page >> 8),
                         static_cast<uint8_t>(page), row});
  return key;
}

Bytes NodeEntry(const Bytes& leaf_entry, uint32_t child) {
  Bytes e = leaf_entry;
  e.insert(e.end(), {static_cast<uint8_t>(child >> 24), static_cast<uint8_t>(child >> 16),
                     static_cast<uint8_t>(child >> 8), static_cast<uint8_t>(child)});
  return e;
}

TEST(IndexPages, LeafWithPrefixCompression) {
  std::vector<Bytes> entries = {LeafEntry({0x7F, 0x80, 0, 0, 1}, 9, 0), LeafEntry({0x7F, 0x80, 0, 0, 2}, 9, 1),
                                LeafEntry({0x7F, 0x80, 0, 1, 0}, 0x010203, 7)};
  IndexPage ip = ParseIndexPage(J4, 5, MakeIndexPage(kPageIndexLeaf, 2, entries, 3));
  EXPECT_EQ(ip.error, "");
  ASSERT_EQ(ip.entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ip.entries[i].whole, entries[i]);
  EXPECT_EQ(ip.entries[1].key, (Bytes{0x7F, 0x80, 0, 0, 2}));
  EXPECT_EQ(ip.entries[2].row, (RowPointer{0x010203, 7}));
  EXPECT_EQ(ip.prefix_length, 3);
  EXPECT_EQ(ip.owner, 2u);

  // A prefix longer than the first entry cannot be rebuilt.
  Bytes bad = MakeIndexPage(kPageIndexLeaf, 2, entries, 3);
  StoreU16(&bad[J4.index_prefix], 200);
  EXPECT_NE(ParseIndexPage(J4, 5, bad).error.find("prefix"), std::string::npos);
  // Not an index page at all.
  EXPECT_FALSE(ParseIndexPage(J4, 5, Bytes(4096)).error.empty());
}

TEST(IndexPages, WalkTwoLevelsWithTailAndLeafChain) {
  Bytes a = LeafEntry({0x7F, 1}, 10, 0), b = LeafEntry({0x7F, 2}, 10, 1), c = LeafEntry({0x7F, 3}, 10, 2),
        d = LeafEntry({0x7F, 4}, 10, 3);
  // Root (page 1) lists leaf 2 by its last entry; leaf 3 is the tail.
  Bytes root = MakeIndexPage(kPageIndexNode, 9, {NodeEntry(b, 2)}, 0, 0, 0, 3);
  Bytes leaf2 = MakeIndexPage(kPageIndexLeaf, 9, {a, b}, 1, 0, 3);
  Bytes leaf3 = MakeIndexPage(kPageIndexLeaf, 9, {c, d}, 0, 2, 0);
  auto src = SourceOf(J4, {Bytes(4096), root, leaf2, leaf3});
  IndexWalker w(*src, 1);
  IndexEntry e;
  std::vector<Bytes> got;
  uint32_t page;
  while (w.Next(&e, &page)) got.push_back(e.whole);
  EXPECT_EQ(w.error(), "");
  EXPECT_EQ(got, (std::vector<Bytes>{a, b, c, d}));
  EXPECT_EQ(w.visited(), (std::vector<uint32_t>{1, 2, 3}));

  // A leaf chain that loops back is stopped and reported.
  Bytes loop3 = MakeIndexPage(kPageIndexLeaf, 9, {c, d}, 0, 2, 2);
  auto src2 = SourceOf(J4, {Bytes(4096), root, leaf2, loop3});
  IndexWalker w2(*src2, 1);
  size_t n = 0;
  while (w2.Next(&e)) ++n;
  EXPECT_EQ(n, 4u);
  EXPECT_NE(w2.error().find("twice"), std::string::npos);
  // A root beyond the file.
  IndexWalker w3(*src, 77);
  EXPECT_FALSE(w3.Next(&e));
  EXPECT_FALSE(w3.error().empty());
}

// ---- header, format, password --------------------------------------------

const uint8_t kMaskKey[4] = {0xC7, 0xDA, 0x39, 0x6B};

// Changes an unmasked header field of page 0 in place.
void PatchHeader(Bytes* file, const Format& f, size_t offset, const Bytes& value) {
  Rc4Apply(ByteSpan(kMaskKey, 4), file->data() + 0x18, f.header_mask_length);
  std::memcpy(file->data() + offset, value.data(), value.size());
  Rc4Apply(ByteSpan(kMaskKey, 4), file->data() + 0x18, f.header_mask_length);
}

using testing::OpenBytes;
using testing::OpenError;

TEST(Header, FormatDetection) {
  Bytes j3 = ReadFile(SharedDir() + "/corpus/jet3/jackcess-testV1997.mdb");
  ASSERT_GT(j3.size(), 4096u);
  EXPECT_EQ(DetectFormat(j3, "a"), JetVersion::kJet3);
  for (uint8_t v : {0x02, 0x03, 0x05, 0x06, 0xFF}) {
    Bytes b = j3;
    b[0x14] = v;
    std::string msg;
    EXPECT_EQ(OpenError(b, std::nullopt, &msg), ErrorCode::kUnrecognizedFormat);
    EXPECT_EQ(msg, "Unrecognized database format 'x.mdb'.");
  }
  Bytes sig = j3;
  std::memcpy(&sig[4], "MSISAM Database", 15);
  EXPECT_EQ(OpenError(sig), ErrorCode::kUnrecognizedFormat);
  EXPECT_EQ(OpenError(Bytes(j3.begin(), j3.begin() + 1000)), ErrorCode::kUnrecognizedFormat);
  EXPECT_EQ(OpenError(Bytes()), ErrorCode::kUnrecognizedFormat);
  EXPECT_EQ(OpenError(Bytes(8192, 0)), ErrorCode::kUnrecognizedFormat);
}

TEST(Header, EncodedDatabaseIsRefused) {
  Bytes b = ReadFile(SharedDir() + "/corpus/jet4/jackcess-emptyV2000.mdb");
  PatchHeader(&b, J4, 0x3E, U32(0xA7B773E0));
  std::string msg;
  EXPECT_EQ(OpenError(b, std::nullopt, &msg), ErrorCode::kEncoded);
  EXPECT_NE(msg.find("encoded"), std::string::npos);
  DatabaseHeader h = DecodeHeader(ByteSpan(b).first(4096), "x");
  EXPECT_EQ(h.database_key, 0xA7B773E0u);
}

// No Jet 3 sample has a password: set one in a copy (20 code-page bytes at
// 0x42 of the unmasked header).
TEST(Header, Jet3PasswordIsEnforced) {
  Bytes b = ReadFile(SharedDir() + "/corpus/jet3/jackcess-testV1997.mdb");
  ASSERT_FALSE(OpenBytes(b)->header().has_password);
  Bytes pw(20, 0);
  std::memcpy(pw.data(), "S\xE9same", 6);  // "Sésame" in code page 1252
  PatchHeader(&b, J3, 0x42, pw);
  EXPECT_EQ(OpenError(b), ErrorCode::kInvalidPassword);
  EXPECT_EQ(OpenError(b, std::string("s\xC3\xA9same")), ErrorCode::kInvalidPassword);
  EXPECT_EQ(OpenError(b, std::string("S\xC3\xA9sam")), ErrorCode::kInvalidPassword);
  auto db = OpenBytes(b, std::string("S\xC3\xA9same"));
  EXPECT_TRUE(db->header().has_password);
  EXPECT_NE(db->FindTable("Table1"), nullptr);
}

TEST(PageSourceTest, BoundsAndBoundedCache) {
  std::vector<Bytes> pages;
  for (int i = 0; i < 10; ++i) pages.push_back(Bytes(2048, static_cast<uint8_t>(i)));
  Bytes file = Concat(pages);
  file.resize(file.size() + 100);  // a partial trailing page
  PageSource src(std::make_unique<MemoryFile>(file), "f.mdb", J3, 3);
  EXPECT_EQ(src.page_count(), 10u);
  EXPECT_EQ(src.trailing_bytes(), 100u);
  EXPECT_EQ((*src.Page(9))[0], 9);
  try {
    src.Page(10);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
    EXPECT_NE(std::string(e.what()).find("page 10"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("f.mdb"), std::string::npos);
  }
  PageRef keep = src.Page(0);
  for (uint32_t i = 0; i < 10; ++i) src.Page(i);
  uint64_t before = src.reads();
  src.Page(0);  // evicted by the capacity of 3: read again
  EXPECT_EQ(src.reads(), before + 1);
  src.Page(0);
  EXPECT_EQ(src.reads(), before + 1);
  EXPECT_EQ((*keep)[0], 0);  // a page handed out stays valid
}

// Reading in file order reads ahead, and dropped pages' buffers are reused:
// neither may change a page's bytes, nor one a caller still holds.
TEST(PageSourceTest, ReadAheadAndReusedBuffersKeepEveryPage) {
  constexpr uint32_t kPages = 300;
  std::vector<Bytes> pages;
  for (uint32_t i = 0; i < kPages; ++i) {
    Bytes p(2048);
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i * 7 + k);
    pages.push_back(p);
  }
  const Bytes file = Concat(pages);
  const size_t cache = 4 * PageSource::kReadAhead;
  struct CountingFile : RandomAccessFile {
    CountingFile(Bytes b, int* calls) : f(std::move(b)), calls(calls) {}
    size_t Read(uint64_t offset, size_t n, uint8_t* buf) override { return ++*calls, f.Read(offset, n, buf); }
    uint64_t Size() const override { return f.Size(); }
    MemoryFile f;
    int* calls;
  };
  int calls = 0;
  PageSource src(std::make_unique<CountingFile>(file, &calls), "f.mdb", J3, cache);
  std::vector<PageRef> held;
  for (uint32_t i = 1; i < kPages; ++i) {
    PageRef p = src.Page(i);
    ASSERT_EQ(*p, pages[i]) << "page " << i;
    if (i % 37 == 0) held.push_back(p);
  }
  // In file order the pages came in runs, not one read per page.
  EXPECT_EQ(src.reads(), kPages - 1);
  EXPECT_LT(calls, static_cast<int>(kPages / 8));
  // Out of order (no read-ahead), through a cache whose buffers are reused.
  for (uint32_t i = kPages - 1; i >= 3; i -= 3) ASSERT_EQ(*src.Page(i), pages[i]) << "page " << i;
  for (size_t k = 0; k < held.size(); ++k) EXPECT_EQ(*held[k], pages[37 * (k + 1)]);
  // The last pages: a run cut short by the end of the file.
  PageSource tail(std::make_unique<MemoryFile>(file), "f.mdb", J3, cache);
  for (uint32_t i = kPages - 5; i < kPages; ++i) ASSERT_EQ(*tail.Page(i), pages[i]);
  EXPECT_THROW(tail.Page(kPages), Error);
}

// ---- table definitions ---------------------------------------------------

TEST(TableDefs, CorruptDefinitionsAreReportedNotFollowed) {
  Bytes b = ReadFile(SharedDir() + "/corpus/jet3/jackcess-testV1997.mdb");
  auto good = OpenBytes(b);
  const CatalogEntry* t = good->FindTable("Table1");
  ASSERT_NE(t, nullptr);
  const size_t at = size_t{t->tdef_page()} * 2048;
  struct Case {
    size_t offset;
    Bytes value;
  } cases[] = {
      {at + J3.tdef_num_cols, {0xFF, 0xFF}},              // 65535 columns
      {at + J3.tdef_num_real_idx, U32(0x7FFFFFFF)},       // absurd index count
      {at + J3.tdef_num_idx, U32(0xFFFFFFF0)},
      {at + 4, U32(t->tdef_page())},                      // the chain loops to itself
      {at + 4, U32(0xFFFFFF)},                            // continuation beyond the file
      {at, {0x01}},                                       // not a tdef page
  };
  for (const auto& c : cases) {
    Bytes d = b;
    std::memcpy(&d[c.offset], c.value.data(), c.value.size());
    auto db = OpenBytes(d);
    try {
      db->GetTableDef(t->tdef_page());
      ADD_FAILURE() << "offset " << c.offset - at;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
      EXPECT_NE(std::string(e.what()).find("page " + std::to_string(t->tdef_page())), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace jet
