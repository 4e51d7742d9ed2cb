// Keys of table rows: resolving an index against its table definition,
// which rows an index holds, rebuilt entries and unique violations, and
// CheckIndexKeys catching a stored key that is not its row's encoding.
#include "jet/keys/table_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/page_source.h"
#include "jet/format/text.h"
#include "jet/read/database.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"

namespace jet {
namespace {

ColumnDef Column(uint8_t type, uint16_t col_num, const std::string& name) {
  ColumnDef c;
  c.type = type;
  c.col_num = col_num;
  c.name = name;
  c.sort_order = 0x0409;
  c.raw_descriptor.assign(25, 0);  // Jet 4 descriptor: sort-order version 0 at byte 14
  return c;
}

// Descriptors deliberately not in column-number order: values come in
// column-number order (Database::DecodeRow), so "Name" (2) is value 1 and
// "Id" (5) value 2.
TableDef Table() {
  TableDef t;
  t.page = 40;
  t.columns = {Column(kTypeLong, 5, "Id"), Column(kTypeText, 2, "Name"), Column(kTypeOle, 0, "Pic")};
  return t;
}

RealIndexDef Index(std::vector<IndexColumn> cols, uint8_t flags) {
  RealIndexDef ix;
  ix.columns = std::move(cols);
  ix.flags = flags;
  return ix;
}

Value Long(int64_t v) {
  Value x = Value::Null(kTypeLong);
  x.null = false;
  x.integer = v;
  return x;
}
Value Text(const std::string& s) {
  Value x = Value::Null(kTypeText);
  x.null = false;
  x.text = s;
  return x;
}

TEST(TableKeysTest, ResolvesColumnsByNumberAndEncodesTheRow) {
  TableDef t = Table();
  RealIndexDef ix = Index({{5, true}, {2, false}}, 0x01);
  IndexKeyDef keydef = ResolveIndexKey(JetVersion::kJet4, t, ix);
  ASSERT_EQ(keydef.value_index, (std::vector<size_t>{2, 1}));
  EXPECT_TRUE(keydef.unique);
  std::vector<Value> row = {Value::Null(kTypeOle), Text("Tables"), Long(2)};
  // Long 2 ascending, then "Tables" descending (indexes-catalog.md 2.5 bytes, inverted).
  Bytes expected = {0x7F, 0x80, 0x00, 0x00, 0x02, 0x80};
  for (uint8_t b : {0x6D, 0x4A, 0x4C, 0x5E, 0x51, 0x6B, 0x01, 0x00}) expected.push_back(static_cast<uint8_t>(~b));
  expected.push_back(0x00);
  EXPECT_EQ(EncodeIndexKey(keydef, row), expected);
  EXPECT_EQ(EncodeIndexKey(JetVersion::kJet4, t, ix, row), expected);
  EXPECT_THROW(EncodeIndexKey(keydef, std::vector<Value>{Value::Null(kTypeOle)}), Error);
}

// Text given as UTF-16 units gives the key the decoded value gives, in
// either direction, for plain, accented, non-Latin and paired-surrogate
// text; a column given no units is taken from the row. Whether the two
// key forms may differ, found while either key is built, is what
// KeyFormsMayDiffer says of the text (yes for a letter that spells two).
TEST(TableKeysTest, TextAsUnitsEncodesLikeTheDecodedValue) {
  TableDef t = Table();
  for (bool ascending : {true, false}) {
    IndexKeyDef keydef = ResolveIndexKey(JetVersion::kJet4, t, Index({{2, ascending}, {5, true}}, 0));
    for (const char16_t* text : {u"Tables", u"Ærø Côte", u"東京 Straße", u"a\U0001F600b", u"trailing  "}) {
      SCOPED_TRACE(ascending);
      const std::u16string units = text;
      std::vector<Value> decoded = {Value::Null(kTypeOle), Text(Utf16ToUtf8(units)), Long(7)};
      std::vector<Value> placeholder = {Value::Null(kTypeOle), Text("not this"), Long(7)};
      const std::vector<const std::u16string*> given = {nullptr, &units, nullptr};
      Bytes want, got;
      bool value_forms = !KeyFormsMayDiffer(keydef, decoded), units_forms = value_forms;
      AppendIndexKey(keydef, decoded, {}, &want, &value_forms);
      AppendIndexKey(keydef, placeholder, given, &got, &units_forms);
      EXPECT_EQ(got, want) << Utf16ToUtf8(units);
      const bool differ = units.find_first_of(u"Æß") != std::u16string::npos;
      EXPECT_EQ(KeyFormsMayDiffer(keydef, decoded), differ) << Utf16ToUtf8(units);
      EXPECT_EQ(value_forms, differ) << Utf16ToUtf8(units);
      EXPECT_EQ(units_forms, differ) << Utf16ToUtf8(units);
    }
  }
}

// Binary, GUID and Decimal values go into a key from their stored bytes:
// the key their KeyValue gives, in either direction; a GUID or Decimal of
// the wrong size is refused either way.
TEST(TableKeysTest, StoredBytesEncodeLikeTheirKeyValue) {
  TableDef t;
  t.page = 40;
  t.columns = {Column(kTypeGuid, 0, "G"), Column(kTypeBinary, 1, "B"), Column(kTypeNumeric, 2, "N")};
  Bytes guid(16), binary = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, decimal(17);
  for (size_t i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(0x10 + i);
  decimal[0] = 0x80;  // negative
  decimal[5] = 0x2A;
  auto bytes_value = [](uint8_t type, const Bytes& b) {
    Value v = Value::Null(type);
    v.null = false;
    v.bytes = b;
    return v;
  };
  const std::vector<Value> row = {bytes_value(kTypeGuid, guid), bytes_value(kTypeBinary, binary),
                                  bytes_value(kTypeNumeric, decimal)};
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending);
    IndexKeyDef keydef =
        ResolveIndexKey(JetVersion::kJet4, t, Index({{0, ascending}, {1, !ascending}, {2, ascending}}, 0));
    std::vector<KeyValue> values;
    for (size_t i = 0; i < 3; ++i) values.push_back(ToKeyValue(keydef.columns[i], row[i]));
    EXPECT_EQ(EncodeIndexKey(keydef, row), EncodeKey(keydef.columns, values));
  }
  IndexKeyDef keydef = ResolveIndexKey(JetVersion::kJet4, t, Index({{0, true}}, 0));
  EXPECT_THROW(EncodeIndexKey(keydef, {bytes_value(kTypeGuid, binary)}), Error);
}

TEST(TableKeysTest, NamesWhatCannotBeEncoded) {
  TableDef t = Table();
  struct Case {
    RealIndexDef index;
    JetVersion version;
    const char* says;
  };
  TableDef japanese = Table();
  japanese.columns[1].sort_order = 0x0411;
  TableDef version2 = Table();
  version2.columns[1].raw_descriptor[14] = 2;
  TableDef general2010 = Table();
  general2010.columns[1].raw_descriptor[14] = 1;  // Access 2010 "General"
  const Case cases[] = {
      {Index({{0, true}}, 0), JetVersion::kJet4, "ole"},
      {Index({{7, true}}, 0), JetVersion::kJet4, "not a column"},
      {Index({}, 0), JetVersion::kJet4, "no key columns"},
  };
  for (const Case& c : cases) {
    auto why = UnsupportedIndexReason(c.version, t, c.index);
    ASSERT_TRUE(why.has_value()) << c.says;
    EXPECT_NE(why->find(c.says), std::string::npos) << *why;
    EXPECT_THROW(ResolveIndexKey(c.version, t, c.index), Error);
  }
  for (auto [table, says] :
       {std::pair{&japanese, "sort order 1041 version 0"}, {&version2, "sort order 1033 version 2"}}) {
    auto why = UnsupportedIndexReason(JetVersion::kJet4, *table, Index({{2, true}}, 0));
    ASSERT_TRUE(why.has_value()) << says;
    EXPECT_NE(why->find(says), std::string::npos) << *why;
  }
  EXPECT_FALSE(UnsupportedIndexReason(JetVersion::kJet4, t, Index({{2, true}}, 0)).has_value());
  EXPECT_EQ(ResolveIndexKey(JetVersion::kJet4, t, Index({{2, true}}, 0)).columns.at(0).sort_order,
            TextSortOrder::kGeneralLegacy);
  EXPECT_EQ(ResolveIndexKey(JetVersion::kJet4, general2010, Index({{2, true}}, 0)).columns.at(0).sort_order,
            TextSortOrder::kGeneral2010);
}

TEST(TableKeysTest, IgnoreNullsDropsOnlyAllNullRows) {
  TableDef t = Table();
  IndexKeyDef keydef = ResolveIndexKey(JetVersion::kJet4, t, Index({{5, true}, {2, true}}, 0x02));
  std::vector<Value> all_null = {Value::Null(kTypeOle), Value::Null(kTypeText), Value::Null(kTypeLong)};
  std::vector<Value> half_null = {Value::Null(kTypeOle), Value::Null(kTypeText), Long(1)};
  EXPECT_FALSE(IndexHoldsRow(keydef, all_null));
  EXPECT_TRUE(IndexHoldsRow(keydef, half_null));
  EXPECT_FALSE(LeafEntryForRow(keydef, {7, 1}, all_null).has_value());
  keydef.ignore_nulls = false;
  EXPECT_TRUE(IndexHoldsRow(keydef, all_null));
}

TEST(TableKeysTest, RebuiltEntriesAreSortedAndUniqueViolationsFound) {
  TableDef t = Table();
  IndexKeyDef keydef = ResolveIndexKey(JetVersion::kJet4, t, Index({{5, true}}, 0x01));
  std::vector<std::vector<Value>> values = {
      {Value::Null(kTypeOle), Text(""), Long(3)},                 // row 9:0
      {Value::Null(kTypeOle), Text(""), Long(1)},                 // row 9:1
      {Value::Null(kTypeOle), Text(""), Long(3)},                 // row 8:4, same key as 9:0
      {Value::Null(kTypeOle), Text(""), Value::Null(kTypeLong)},  // row 9:2
      {Value::Null(kTypeOle), Text(""), Value::Null(kTypeLong)},  // row 9:3: nulls may repeat
  };
  std::vector<IndexedRow> rows = {
      {{9, 0}, &values[0]}, {{9, 1}, &values[1]}, {{8, 4}, &values[2]}, {{9, 2}, &values[3]}, {{9, 3}, &values[4]}};
  std::vector<Bytes> entries = BuildLeafEntries(keydef, rows);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), IndexEntryLess));
  EXPECT_EQ(entries[0], (Bytes{0x00, 0x00, 0x00, 0x09, 0x02}));  // nulls first, by location
  // Equal keys 3: row 8:4 sorts before 9:0, so 9:0 is the one reported.
  EXPECT_EQ(UniqueViolations(keydef, entries), (std::vector<RowPointer>{{9, 0}}));
  EXPECT_EQ(DistinctKeys(entries), 3u);  // null, 1, 3
  EXPECT_EQ(DistinctKeys({}), 0u);
  EXPECT_TRUE(KeyIsAllNull(keydef, Bytes{0x00}));
  EXPECT_FALSE(KeyIsAllNull(keydef, Bytes{0x7F, 0x80, 0, 0, 1}));
  keydef.unique = false;
  EXPECT_TRUE(UniqueViolations(keydef, entries).empty());
}

// A key byte changed on a leaf page is found and named by its row; the
// untouched file checks clean.
TEST(TableKeysTest, CheckIndexKeysFindsAWrongStoredKey) {
  for (const char* rel : {"jet3/jackcess-indexTestV1997.mdb", "jet4/jackcess-indexTestV2000.mdb"}) {
    SCOPED_TRACE(rel);
    Bytes file = testing::ReadFileBytes(testing::CorpusPath(rel));
    ASSERT_FALSE(file.empty());
    auto db = Database::OpenFile(std::make_unique<MemoryFile>(file), rel, {});
    const CatalogEntry* table = db->FindTable("Table1");
    ASSERT_NE(table, nullptr);
    const TableDef& def = db->GetTableDef(table->tdef_page());
    ASSERT_FALSE(def.real_indexes.empty());
    const RealIndexDef& index = def.real_indexes[0];
    IndexKeyCheck clean = CheckIndexKeys(*db, def, index);
    ASSERT_TRUE(clean.ok()) << clean.unsupported;
    ASSERT_GT(clean.stored, 0u);
    EXPECT_EQ(clean.matching, clean.stored);

    // Change the last key byte of the first entry of the root leaf (the
    // first entry is stored whole).
    const Format& f = db->format();
    size_t at = size_t{index.root_page} * f.page_size + f.index_entry_area;
    ASSERT_EQ(file[size_t{index.root_page} * f.page_size], kPageIndexLeaf);
    Bytes damaged = file;
    damaged[at + 1] ^= 0x01;
    auto bad = Database::OpenFile(std::make_unique<MemoryFile>(damaged), rel, {});
    const TableDef& bad_def = bad->GetTableDef(table->tdef_page());
    IndexKeyCheck check = CheckIndexKeys(*bad, bad_def, bad_def.real_indexes[0]);
    EXPECT_FALSE(check.ok());
    ASSERT_FALSE(check.differences.empty());
    EXPECT_NE(check.differences[0].find("stored"), std::string::npos) << check.differences[0];
    EXPECT_LT(check.matching, check.stored);
    // The one-scan check of the whole table says the same for this index.
    std::vector<IndexKeyCheck> all = CheckTableIndexKeys(*bad, bad_def);
    ASSERT_EQ(all.size(), bad_def.real_indexes.size());
    EXPECT_EQ(all[0].difference_count, check.difference_count);
    EXPECT_EQ(all[0].differences, check.differences);
    EXPECT_EQ(all[0].matching, check.matching);
  }
}

}  // namespace
}  // namespace jet
