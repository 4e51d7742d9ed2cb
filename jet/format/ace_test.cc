// ACE (.accdb) files: format recognition, Office encryption refused, the
// older password form, the values of the types and calculated columns ACE
// adds, and the verifier on every file of the corpus's ace/ folder.
#include "jet/format/ace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "jet/base/error.h"
#include "jet/format/header.h"
#include "jet/format/page_source.h"
#include "jet/read/database.h"
#include "jet/read/reader_testing.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify.h"
#include "jet/verify/verify_testing.h"
#include "jet/write/compact.h"

namespace jet {
namespace {

namespace fs = std::filesystem;
using testing::CorpusPath;

using testing::AceCorpusFiles;

bool Encrypted(const std::string& f) { return f.find("-encrypted") != std::string::npos; }

std::unique_ptr<Database> OpenBytes(Bytes b, std::optional<std::string> pw = std::nullopt) {
  return testing::OpenBytes(std::move(b), std::move(pw), "x.accdb");
}

std::unique_ptr<Database> OpenCorpus(const std::string& relative) {
  return Database::Open(Env::Default(), CorpusPath(relative), {});
}

ErrorCode OpenError(Bytes b, std::optional<std::string> pw = std::nullopt, std::string* message = nullptr) {
  return testing::OpenError(std::move(b), std::move(pw), message, "x.accdb");
}

// Files on which the verifier still finds error-level damage (compaction
// refuses them as needing repair). A file listed here that checks clean is
// an error too, so the list cannot go stale.
const std::set<std::string> kNotClean = {
    // Damaged by Access: pages of two states of MSysAccessStorage (its map,
    // indexes and row count against page 43 and its moved rows' pages).
    "ace/real-ab8a7ac5-moviedatabase.accdb",
};

TEST(Ace, EveryFileIsRecognisedWithItsVersionByte) {
  std::vector<std::string> files = AceCorpusFiles();
  ASSERT_GE(files.size(), 70u) << "no ace/ corpus under " << testing::SharedDir();
  std::set<uint8_t> versions;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    Bytes b = testing::ReadFileBytes(CorpusPath(f));
    ASSERT_GE(b.size(), 4096u);
    EXPECT_EQ(DetectFormat(b, f), JetVersion::kJet4);
    DatabaseHeader h = DecodeHeader(ByteSpan(b).first(4096), f);
    EXPECT_EQ(h.ace_version, b[0x14]);
    EXPECT_TRUE(h.ace());
    EXPECT_EQ(h.encoded(), Encrypted(f));
    if (!Encrypted(f)) {
      EXPECT_FALSE(h.has_password);
    }
    versions.insert(h.ace_version);
  }
  EXPECT_EQ(versions, (std::set<uint8_t>{0x02, 0x03, 0x05, 0x06}));
}

TEST(Ace, SignatureAndVersionMustAgree) {
  Bytes b = testing::ReadFileBytes(CorpusPath("ace/jackcess-empty2007.accdb"));
  ASSERT_GE(b.size(), 4096u);
  for (uint8_t v : {0x00, 0x01, 0x07, 0xFF}) {
    Bytes c = b;
    c[0x14] = v;
    EXPECT_EQ(AceVersionByte(c), 0);
    std::string msg;
    EXPECT_EQ(OpenError(c, std::nullopt, &msg), ErrorCode::kUnrecognizedFormat) << int{v};
    EXPECT_EQ(msg, "Unrecognized database format 'x.accdb'.");
  }
  Bytes c = b;
  c[0x14] = 0x04;  // Access 2013
  EXPECT_EQ(OpenBytes(c)->header().ace_version, 0x04);
}

TEST(Ace, OfficeEncryptionIsRefusedByName) {
  struct Case {
    const char* file;
    const char* name;
  } cases[] = {
      {"ace/mdbreader-office-agile-4.2-encrypted.accdb", "Office RC4 CryptoAPI encryption (4.2)"},
      {"ace/mdbreader-office-agile-4.4-encrypted.accdb", "Office agile encryption (4.4)"},
      {"ace/real-25ae10bb-northwind-encrypted.accdb", "Office agile encryption (4.4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = CorpusPath(c.file);
    Bytes before = testing::ReadFileBytes(path);
    // With the right password too: the engine does not decrypt.
    for (std::optional<std::string> pw : {std::optional<std::string>(), std::optional<std::string>("password")}) {
      std::string msg;
      EXPECT_EQ(OpenError(before, pw, &msg), ErrorCode::kEncoded);
      EXPECT_EQ(msg, "The database 'x.accdb' is encrypted with " + std::string(c.name) + "; not supported.");
    }
    testing::TempDir tmp("ace_test");
    const fs::path dst = tmp / "out.accdb";
    try {
      CompactDatabase(path, dst.string());
      ADD_FAILURE() << "compacted";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kEncoded);
    }
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_EQ(testing::ReadFileBytes(path), before);
  }
}

// ACE keeps Jet 4's password area; no corpus file uses it, so one is set in
// a copy (UCS-2 at 0x42 of the unmasked header, masked with the creation
// date's integer part).
TEST(Ace, OlderPasswordFormFollowsTheJet4Rules) {
  Bytes b = testing::ReadFileBytes(CorpusPath("ace/mdbreader-v2010.accdb"));
  ASSERT_GE(b.size(), 4096u);
  const Format& f = FormatFor(JetVersion::kJet4);
  static const uint8_t kMask[4] = {0xC7, 0xDA, 0x39, 0x6B};
  Rc4Apply(ByteSpan(kMask, 4), b.data() + 0x18, f.header_mask_length);
  double date;
  std::memcpy(&date, b.data() + 0x72, 8);
  uint8_t mask[4];
  StoreU32(mask, static_cast<uint32_t>(static_cast<int32_t>(date)));
  const char16_t pw[] = u"Geheim";
  for (size_t i = 0; i < 40; ++i) {
    uint8_t byte = i < 12 ? static_cast<uint8_t>(pw[i / 2] >> (8 * (i % 2))) : 0;
    b[0x42 + i] = byte ^ mask[i % 4];
  }
  Rc4Apply(ByteSpan(kMask, 4), b.data() + 0x18, f.header_mask_length);
  EXPECT_EQ(OpenError(b), ErrorCode::kInvalidPassword);
  EXPECT_EQ(OpenError(b, std::string("geheim")), ErrorCode::kInvalidPassword);
  auto db = OpenBytes(b, std::string("Geheim"));
  EXPECT_TRUE(db->header().has_password);
  EXPECT_TRUE(db->header().ace());
}

TEST(Ace, CalculatedWrapper) {
  Bytes w(20, 0);
  const char v[] = "abc";
  StoreU32(w.data() + 16, 3);
  w.insert(w.end(), v, v + 3);
  w.insert(w.end(), 3, 0);
  ByteSpan out;
  ASSERT_TRUE(UnwrapCalculatedValue(w, &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "abc");
  StoreU32(w.data() + 16, 7);  // longer than what follows
  EXPECT_FALSE(UnwrapCalculatedValue(w, &out));
  EXPECT_FALSE(UnwrapCalculatedValue(ByteSpan(w).first(19), &out));
}

// Values checked against what mdb-reader shows for the same rows (text and
// the large number) and against the rows' bytes (calculated values other
// than text are kept as stored: their result type is not the column's).
TEST(Ace, ValuesOfTheTypesAceAdds) {
  auto row_of = [](Database& db, const std::string& table, size_t n) {
    const TableDef& def = db.GetTableDef(db.FindTable(table)->tdef_page());
    TableScanner scan(db, def);
    RowRecord rec;
    for (size_t i = 0; i <= n; ++i) EXPECT_TRUE(scan.Next(&rec));
    return std::make_pair(&def, db.DecodeRow(def, rec.bytes, true));
  };
  auto value = [](const std::pair<const TableDef*, std::vector<Value>>& r, const std::string& name) {
    auto cols = r.first->ColumnsByNumber();
    for (size_t i = 0; i < cols.size(); ++i)
      if (cols[i]->name == name) return r.second[i];
    ADD_FAILURE() << "no column " << name;
    return Value();
  };
  {
    auto db = OpenCorpus("ace/mdbreader-v2016-bigint.accdb");
    auto r = row_of(*db, "Table", 0);
    EXPECT_EQ(value(r, "Numeric").type, kTypeBigInt);
    EXPECT_EQ(value(r, "Numeric").integer, 42);
  }
  {
    auto db = OpenCorpus("ace/jackcess-extDateTestV2019.accdb");
    auto r = row_of(*db, "Table1", 0);
    EXPECT_EQ(value(r, "DateExt").text, std::string("0000000000000737592:0000000000000000000:7\0", 42));
    Value calc = value(r, "DateNormalCalc");
    EXPECT_EQ(HexString(calc.bytes), "00000000e07be540");  // 43999.0, the row's DateNormal
  }
  {
    auto db = OpenCorpus("ace/jackcess-calcFieldTestV2010.accdb");
    auto r = row_of(*db, "Table1", 0);
    EXPECT_EQ(value(r, "LastFirst").text, "Wayne, Bruce");
    EXPECT_TRUE(r.first->FindColumn(std::string("AllNames"))->is_long_value());
    EXPECT_EQ(value(r, "AllNames").text, "Wayne, Bruce=Wayne, Bruce");
    EXPECT_EQ(HexString(value(r, "LastFirstLen").bytes), "0c000000");
    EXPECT_EQ(HexString(value(r, "IsRich").bytes), "ff");
    EXPECT_FALSE(r.first->FindColumn(std::string("Salary"))->calculated());
  }
  {
    auto db = OpenCorpus("ace/mdbreader-v2016-attachments.accdb");
    auto r = row_of(*db, "Table1", 2);
    Value v = value(r, "Attachments");
    EXPECT_EQ(v.type, kTypeComplex);
    EXPECT_FALSE(v.null);
    EXPECT_GT(v.integer, 0);  // the key of its rows in the hidden attachment table
  }
}

TEST(Ace, EveryUnencryptedFileIsCleanAtErrorLevel) {
  std::vector<std::string> files = AceCorpusFiles();
  ASSERT_GE(files.size(), 70u);
  size_t clean = 0;
  for (const std::string& f : files) {
    if (Encrypted(f)) continue;
    SCOPED_TRACE(f);
    VerifyReport r = VerifyDatabase(Env::Default(), CorpusPath(f), {});
    if (kNotClean.count(f)) {
      EXPECT_GT(r.errors(), 0u) << "checks clean now: remove it from kNotClean";
      continue;
    }
    EXPECT_EQ(r.errors(), 0u) << testing::Describe(r);
    clean += r.errors() == 0;
  }
  std::cout << clean << " ACE files clean at error level\n";
}

// A table linked through ODBC keeps the remote table's definition in the
// file (columns and indexes, no rows); its catalog row (type 4) names that
// definition by its page, as a local table's row does. Check counts it as
// the link's, not as a dropped table's leftover; compaction copies it and
// the row names it on its new page, still as a link, never as a local table.
TEST(Ace, ALinkedOdbcTableKeepsItsDefinition) {
  const std::string src = CorpusPath("ace/jackcess-odbcLinkerTestV2007.accdb");
  VerifyReport before = VerifyDatabase(Env::Default(), src, {});
  EXPECT_EQ(before.errors(), 0u) << testing::Describe(before);
  EXPECT_TRUE(testing::FindingsOf(before, Severity::kWarning).empty()) << testing::Describe(before);
  const fs::path dst = fs::temp_directory_path() / ("ace_test_odbc_" + std::to_string(::getpid()) + ".accdb");
  fs::remove(dst);
  CompactDatabase(src, dst.string());
  auto a = Database::Open(Env::Default(), src, {});
  auto b = Database::Open(Env::Default(), dst.string(), {});
  auto linked = [](Database& db) {
    std::vector<CatalogEntry> v;
    for (const CatalogEntry& e : db.catalog())
      if (e.is_linked_odbc()) v.push_back(e);
    return v;
  };
  std::vector<CatalogEntry> la = linked(*a), lb = linked(*b);
  ASSERT_EQ(la.size(), 1u);
  ASSERT_EQ(lb.size(), 1u);
  EXPECT_EQ(lb[0].name, "Ordrar");
  EXPECT_EQ(b->FindTable("Ordrar"), nullptr) << "the link became a local table";
  EXPECT_EQ(a->Tables().size(), b->Tables().size());
  EXPECT_NE(lb[0].tdef_page(), la[0].tdef_page()) << "the definition did not move (the test shows nothing)";
  const TableDef& da = a->GetTableDef(la[0].tdef_page());
  const TableDef& db = b->GetTableDef(lb[0].tdef_page());
  ASSERT_EQ(da.columns.size(), 20u);
  ASSERT_EQ(db.columns.size(), da.columns.size());
  for (size_t i = 0; i < da.columns.size(); ++i) {
    EXPECT_EQ(db.columns[i].name, da.columns[i].name);
    EXPECT_EQ(db.columns[i].type, da.columns[i].type);
  }
  EXPECT_EQ(db.real_indexes.size(), da.real_indexes.size());
  EXPECT_EQ(db.logical_indexes.size(), da.logical_indexes.size());
  EXPECT_EQ(db.num_rows, 0u);
  // The definition's pages belong to it: nothing leaked, nothing orphaned.
  VerifyReport after = VerifyDatabase(Env::Default(), dst.string(), {});
  EXPECT_EQ(after.errors(), 0u) << testing::Describe(after);
  EXPECT_TRUE(testing::FindingsOf(after, Severity::kWarning).empty()) << testing::Describe(after);
  fs::remove(dst);
}

}  // namespace
}  // namespace jet
