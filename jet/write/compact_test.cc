// Compaction through the engine's API: refusals, the exclusive destination,
// faults injected through the file interface at every stage, damage in the
// source, and the layout promises (primary-key order, dense, idempotent).
// The end-to-end comparison of every corpus file with the independent
// readers is compact_e2e.py.
#include "jet/write/compact.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "jet/base/error.h"
#include "jet/format/data_page.h"
#include "jet/format/index_page.h"
#include "jet/format/row.h"
#include "jet/read/database.h"
#include "jet/testing/fault_env.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"
#include "jet/verify/read_check.h"
#include "jet/verify/verify.h"
#include "jet/verify/verify_testing.h"
#include "jet/write/compactor.h"

namespace jet {
namespace {

namespace fs = std::filesystem;

using testing::CorpusPath;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

ErrorCode CompactCode(const std::string& src, const std::string& dst, const CompactOptions& o = {}) {
  try {
    CompactDatabase(src, dst, o);
  } catch (const Error& e) {
    return e.code();
  }
  ADD_FAILURE() << "compaction of " << src << " succeeded";
  return ErrorCode::kInternal;
}

// ---------------------------------------------------------------------------
// Refusals

TEST(Compact, MissingSourceAndForeignFormatAreRefused) {
  TempDir tmp;
  try {
    CompactDatabase(tmp / "none.mdb", tmp / "out.mdb");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kFileNotFound);
    EXPECT_EQ(std::string(e.what()), "Could not find file '" + (tmp / "none.mdb") + "'.");
  }
  WriteFileBytes(tmp / "text.mdb", Bytes(8192, 'x'));
  EXPECT_EQ(CompactCode(tmp / "text.mdb", tmp / "out.mdb"), ErrorCode::kUnrecognizedFormat);
  EXPECT_FALSE(fs::exists(tmp / "out.mdb"));
}

TEST(Compact, PasswordDatabaseNeedsItsPassword) {
  TempDir tmp;
  const std::string src = CorpusPath("jet4/mdbreader-V2000-with-password.mdb");
  Bytes before = ReadFileBytes(src);
  EXPECT_EQ(CompactCode(src, tmp / "out.mdb"), ErrorCode::kInvalidPassword);
  EXPECT_FALSE(fs::exists(tmp / "out.mdb"));
  CompactOptions o;
  o.password = "wrong";
  EXPECT_EQ(CompactCode(src, tmp / "out.mdb", o), ErrorCode::kInvalidPassword);
  o.password = "password";  // the corpus MANIFEST's
  CompactResult r = CompactDatabase(src, tmp / "out.mdb", o);
  EXPECT_LT(r.result_pages, r.source_pages);
  EXPECT_EQ(ReadFileBytes(src), before);
  // The copy keeps page 0 and so the password.
  EXPECT_EQ(CompactCode(tmp / "out.mdb", tmp / "again.mdb"), ErrorCode::kInvalidPassword);
}

TEST(Compact, AnythingAtTheDestinationIsLeftAlone) {
  TempDir tmp;
  const std::string src = CorpusPath("jet3/jackcess-testV1997.mdb");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"file",
       [](const std::string& p) {
         WriteFileBytes(p, Bytes{1, 2, 3});
       }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"symlink", [&](const std::string& p) { fs::create_symlink(src, p); }},
      {"dangling symlink", [&](const std::string& p) { fs::create_symlink(tmp / "nowhere", p); }},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string dst = tmp / ("dst" + std::to_string(i++) + ".mdb");
    c.make(dst);
    auto before = fs::symlink_status(dst).type();
    try {
      CompactDatabase(src, dst);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kAlreadyExists) << c.name;
      EXPECT_EQ(std::string(e.what()), "Database already exists.") << c.name;
    }
    EXPECT_EQ(fs::symlink_status(dst).type(), before) << c.name;
  }
  EXPECT_EQ(ReadFileBytes(tmp / "dst0.mdb"), (Bytes{1, 2, 3}));
  // Compacting a file onto itself is the same case.
  EXPECT_EQ(CompactCode(src, src), ErrorCode::kAlreadyExists);
}

TEST(Compact, SourceHeldByAnotherProcessIsRefused) {
  TempDir tmp;
  fs::copy_file(CorpusPath("jet3/jackcess-testV1997.mdb"), tmp / "db.mdb");
  // An exclusive lock on the database (flock locks belong to the open
  // file, so this descriptor conflicts with the engine's own).
  int fd = ::open((tmp / "db.mdb").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(CompactCode(tmp / "db.mdb", tmp / "out.mdb"), ErrorCode::kInUse);
  ::close(fd);
  EXPECT_FALSE(fs::exists(tmp / "out.mdb"));

  // A lock file that another process holds locked: in use.
  WriteFileBytes(tmp / "db.ldb", Bytes(64, 0));
  fd = ::open((tmp / "db.ldb").c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(CompactCode(tmp / "db.mdb", tmp / "out.mdb"), ErrorCode::kInUse);
  ::close(fd);
  // The same lock file left behind by nobody: no proof of use.
  CompactDatabase(tmp / "db.mdb", tmp / "out.mdb");
  EXPECT_TRUE(fs::exists(tmp / "out.mdb"));
}

TEST(Compact, LockFileNameReplacesTheExtension) {
  EXPECT_EQ(LockFileName("a/shop.mdb"), "a/shop.ldb");
  EXPECT_EQ(LockFileName("shop"), "shop.ldb");
  EXPECT_EQ(LockFileName("dir.x/shop"), "dir.x/shop.ldb");
}

// ---------------------------------------------------------------------------
// Faults injected through the file interface

enum class Stage { kCreate, kWrite, kSync, kClose, kReadBack, kCorruptWrite, kAlterIndexKey, kAlterRow };

// A data page of a table (not a long-value or map page) past the
// definitions, among the pages of a write (Jet 4 pages): one byte in the
// middle of its first row changed. The page's number, or 0 when the write
// holds no such page.
// With `owner`, only a data page of the table defined there.
uint32_t AlterRow(uint64_t offset, Bytes* data, uint32_t owner = 0) {
  const Format& f = FormatFor(JetVersion::kJet4);
  for (size_t at = 0; at + f.page_size <= data->size(); at += f.page_size) {
    uint8_t* page = data->data() + at;
    DataPage dp = ParseDataPage(f, ByteSpan(page, f.page_size));
    if (page[0] != kPageData || dp.owner < 2 || dp.owner == kLvalOwner || dp.slots.empty() || dp.slots[0].length() < 2)
      continue;
    if (owner != 0 && dp.owner != owner) continue;
    page[dp.slots[0].start + dp.slots[0].length() / 2] ^= 0x5A;
    return static_cast<uint32_t>((offset + at) / f.page_size);
  }
  return 0;
}

// On the last leaf of an index (Jet 4 pages), raises a key byte of its
// last entry: the entry sorts later still, so the index stays in order
// (nothing follows the last leaf), but the key is no longer its row's.
// The page's number, or 0 when `page` is no such leaf.
uint32_t AlterLastKey(uint64_t offset, Bytes* page) {
  const Format& f = FormatFor(JetVersion::kJet4);
  if (page->size() != f.page_size || (*page)[0] != kPageIndexLeaf) return 0;
  const uint32_t number = static_cast<uint32_t>(offset / f.page_size);
  IndexPage ip = ParseIndexPage(f, number, *page);
  if (!ip.error.empty() || ip.next != 0 || ip.entries.size() < 2) return 0;
  const IndexEntry& last = ip.entries.back();
  // The stored bytes end in the 4-byte row pointer; a key byte before it.
  for (size_t at = last.stored_end; at-- > size_t{last.stored_start} + 4;) {
    uint8_t& b = (*page)[f.index_entry_area + at - 4];
    if (b == 0xFF) continue;
    ++b;
    return number;
  }
  return 0;
}

// The fault Env of a stage: `at` is the write (kWrite, kCorruptWrite), or
// the table whose rows are altered (kAlterRow: its definition page in the
// result; 0: any table); every create, flush, close or reading back of the
// result fails in the other stages. The page altered (kAlterRow,
// kAlterIndexKey) goes to *altered_page.
void InjectFault(testing::FaultEnv* env, Stage stage, int at, ErrorCode code, uint32_t* altered_page) {
  using testing::FaultEnv;
  switch (stage) {
    case Stage::kCreate:
      env->Fail(FaultEnv::kCreate, 0, code);
      break;
    case Stage::kWrite:
      env->Fail(FaultEnv::kWrite, at, code);
      break;
    case Stage::kSync:
      env->Fail(FaultEnv::kSync, 0, code);
      break;
    case Stage::kClose:
      env->Fail(FaultEnv::kClose, 0, code);
      break;
    case Stage::kReadBack:
      env->CountOpensOf("out.mdb");
      env->Fail(FaultEnv::kOpen, 0, code);
      break;
    case Stage::kCorruptWrite:
      env->EditWrites([at](const FaultEnv::Write& w, Bytes* data) {
        if (w.number != at) return false;
        (*data)[data->size() - 3] ^= 0x5A;  // inside the page's last row or entry
        return true;
      });
      break;
    case Stage::kAlterRow:
      env->EditWrites([altered_page, owner = static_cast<uint32_t>(at)](const FaultEnv::Write& w, Bytes* data) {
        const uint32_t altered = AlterRow(w.offset, data, owner);
        if (altered != 0) *altered_page = altered;
        return altered != 0;
      });
      break;
    case Stage::kAlterIndexKey:
      env->EditWrites([altered_page](const FaultEnv::Write& w, Bytes* data) {
        // The compactor writes runs of consecutive pages: look at each.
        const size_t ps = FormatFor(JetVersion::kJet4).page_size;
        for (size_t at = 0; at + ps <= data->size(); at += ps) {
          Bytes page(data->begin() + at, data->begin() + at + ps);
          *altered_page = AlterLastKey(w.offset + at, &page);
          if (*altered_page == 0) continue;
          std::copy(page.begin(), page.end(), data->begin() + at);
          return true;
        }
        return false;
      });
      break;
  }
}

struct FaultCase {
  const char* name;
  Stage stage;
  int at;  // for writes: which write; -1: the last one; -2: the one halfway
  ErrorCode injected;
  ErrorCode expected;
};

class CompactFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CompactFault, LeavesTheSourceUnchangedAndNoDestination) {
  const FaultCase& c = GetParam();
  TempDir tmp;
  const std::string src = CorpusPath("generated/mixed-v2003.mdb");
  const Bytes before = ReadFileBytes(src);
  int at = c.at;
  if (at < 0) {
    // Count the writes of a clean run first.
    testing::FaultEnv probe;
    CompactOptions o;
    o.env = &probe;
    CompactDatabase(src, tmp / "probe.mdb", o);
    const int writes = probe.calls(testing::FaultEnv::kWrite);
    at = c.at == -2 ? (writes + 1) / 2 : writes;
    fs::remove(tmp / "probe.mdb");
  }
  testing::FaultEnv env;
  uint32_t altered_page = 0;
  InjectFault(&env, c.stage, at, c.injected, &altered_page);
  CompactOptions o;
  o.env = &env;
  EXPECT_EQ(CompactCode(src, tmp / "out.mdb", o), c.expected);
  EXPECT_FALSE(fs::exists(tmp / "out.mdb"));
  EXPECT_EQ(ReadFileBytes(src), before);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, CompactFault,
    ::testing::Values(
        FaultCase{"CreateDiskFull", Stage::kCreate, 0, ErrorCode::kDiskFull, ErrorCode::kDiskFull},
        FaultCase{"FirstWriteDiskFull", Stage::kWrite, 1, ErrorCode::kDiskFull, ErrorCode::kDiskFull},
        FaultCase{"MiddleWriteFails", Stage::kWrite, -2, ErrorCode::kWriteFailed, ErrorCode::kWriteFailed},
        FaultCase{"LastWriteDiskFull", Stage::kWrite, -1, ErrorCode::kDiskFull, ErrorCode::kDiskFull},
        FaultCase{"FlushFails", Stage::kSync, 0, ErrorCode::kWriteFailed, ErrorCode::kWriteFailed},
        FaultCase{"FlushDiskFull", Stage::kSync, 0, ErrorCode::kDiskFull, ErrorCode::kDiskFull},
        FaultCase{"CloseFails", Stage::kClose, 0, ErrorCode::kWriteFailed, ErrorCode::kWriteFailed},
        FaultCase{"ReadBackFails", Stage::kReadBack, 0, ErrorCode::kReadFailed, ErrorCode::kReadFailed},
        // A page that reaches the disk damaged: the read-back comparison
        // must catch it.
        FaultCase{"FirstPageDamaged", Stage::kCorruptWrite, 1, ErrorCode::kInternal, ErrorCode::kVerifyFailed},
        FaultCase{"MiddlePageDamaged", Stage::kCorruptWrite, -2, ErrorCode::kInternal, ErrorCode::kVerifyFailed},
        FaultCase{"LastPageDamaged", Stage::kCorruptWrite, -1, ErrorCode::kInternal, ErrorCode::kVerifyFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// An index key altered on its way to disk, the order of the index intact:
// the verifier's run on the result finds that the entry is not the key of
// its row (besides the read-back comparison), and the copy fails.
TEST(Compact, AnIndexKeyAlteredOnTheWayToDiskFailsTheResultsVerification) {
  TempDir tmp;
  const std::string src = CorpusPath("generated/mixed-v2003.mdb");
  testing::FaultEnv env;
  uint32_t altered_page = 0;
  InjectFault(&env, Stage::kAlterIndexKey, 0, ErrorCode::kInternal, &altered_page);
  CompactOptions o;
  o.env = &env;
  VerifyReport result;
  o.check_result = [&](Database& d) {
    result = VerifyDatabase(Env::Default(), d.path());
    RequireVerified(Env::Default(), d, std::nullopt);
  };
  EXPECT_EQ(CompactCode(src, tmp / "out.mdb", o), ErrorCode::kVerifyFailed);
  EXPECT_FALSE(fs::exists(tmp / "out.mdb"));
  ASSERT_NE(altered_page, 0u);
  bool named = false;
  for (const Finding& f : result.findings) {
    EXPECT_NE(f.kind, FindingKind::kIndexOrder) << FormatFinding(f);
    if (f.severity == Severity::kError) {
      EXPECT_EQ(f.kind, FindingKind::kIndexKeyMismatch) << FormatFinding(f);
      named = named || f.page == altered_page;
    }
  }
  EXPECT_TRUE(named) << "no index-key-mismatch on page " << altered_page;
}

// A row altered on its way to disk is caught by the read-back comparison
// itself (the verifier's run on the result is left out here): a row of any
// table, and a row of a table without long values (nor ids), whose rows
// are copied and compared as they lie.
TEST(Compact, ARowAlteredOnTheWayToDiskFailsTheComparison) {
  TempDir tmp;
  const std::string src = CorpusPath("generated/mixed-v2003.mdb");
  CompactDatabase(src, tmp / "good.mdb");
  std::string plain;
  uint32_t plain_owner = 0;  // its definition page in the result
  {
    auto db = Database::Open(Env::Default(), tmp / "good.mdb", {});
    for (const CatalogEntry& e : db->Tables()) {
      const TableDef& def = db->GetTableDef(e.tdef_page());
      if (plain_owner || e.is_system() || def.num_rows == 0) continue;
      if (std::none_of(def.columns.begin(), def.columns.end(), [](const ColumnDef& c) { return c.is_long_value(); }))
        std::tie(plain, plain_owner) = std::make_pair(e.name, e.tdef_page());
    }
  }
  ASSERT_NE(plain_owner, 0u) << "no table without long values";
  for (uint32_t owner : {0u, plain_owner}) {
    SCOPED_TRACE(owner ? "a row of '" + plain + "'" : "a row of every table");
    testing::FaultEnv env;
    uint32_t altered_page = 0;
    InjectFault(&env, Stage::kAlterRow, static_cast<int>(owner), ErrorCode::kInternal, &altered_page);
    CompactOptions o;
    o.env = &env;
    o.check_result = [](Database&) {};
    try {
      CompactDatabase(src, tmp / "out.mdb", o);
      ADD_FAILURE() << "the altered row went unnoticed";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kVerifyFailed) << e.what();
      EXPECT_NE(std::string(e.what()).find("does not match its source"), std::string::npos) << e.what();
      if (owner) {
        EXPECT_NE(std::string(e.what()).find("the bytes of row"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(plain), std::string::npos) << e.what();
      }
    }
    EXPECT_NE(altered_page, 0u);
    EXPECT_FALSE(fs::exists(tmp / "out.mdb"));
  }
}

// ---------------------------------------------------------------------------
// Damage in the source

// The file offset of the row pointer inside the first non-inline long value
// of `column` in `table`.
uint64_t LongValuePointerOffset(const std::string& path, const std::string& table, const std::string& column) {
  auto db = Database::Open(Env::Default(), path, {});
  const CatalogEntry* e = db->FindTable(table);
  const TableDef& def = db->GetTableDef(e->tdef_page());
  const ColumnDef* col = def.FindColumn(column);
  TableScanner scan(*db, def);
  RowRecord rec;
  while (scan.Next(&rec)) {
    RowLayout layout;
    std::string err;
    FieldBytes fb;
    if (!ParseRowLayout(db->format(), def, rec.bytes, &layout, &err)) continue;
    if (!LocateField(db->format(), *col, layout, rec.bytes, &fb, &err) || !fb.present) continue;
    LongValueRef ref = ParseLongValueRef(fb.bytes);
    if (!ref.valid || ref.kind == LongValueRef::kInline) continue;
    PageRef page = db->pages().Page(rec.data_location.page);
    DataPage dp = ParseDataPage(db->format(), *page);
    size_t in_row = static_cast<size_t>(fb.bytes.data() - rec.bytes.data());
    return uint64_t{rec.data_location.page} * db->format().page_size + dp.slots[rec.data_location.row].start + in_row +
           4;
  }
  return 0;
}

// Copies a file with memo values to `db`; its bytes, and in *at the file
// offset of the pointer of the first long value of Documents.Body (0 when
// there is none).
Bytes CopyWithMemos(const std::string& db, uint64_t* at) {
  fs::copy_file(CorpusPath("generated/memo-ole-v2003.mdb"), db);
  *at = LongValuePointerOffset(db, "Documents", "Body");
  return ReadFileBytes(db);
}

TEST(Compact, DamagedSourceIsRefusedAsNeedingRepair) {
  TempDir tmp;
  const std::string db = tmp / "damaged.mdb";
  uint64_t at = 0;
  Bytes bytes = CopyWithMemos(db, &at);
  ASSERT_NE(at, 0u);
  StoreU32(bytes.data() + at, RowPointer{0xFFFFF0, 0}.Stored());  // beyond the file
  WriteFileBytes(db, bytes);
  // Refused by the full-read check before anything is written...
  CompactOptions o;
  bool checked = false;
  o.check_source = [&](Database& d) {
    checked = true;
    CheckFullyReadable(d);
  };
  try {
    CompactDatabase(db, tmp / "out.mdb", o);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kNeedsRepair);
    EXPECT_NE(std::string(e.what()).find("Documents"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(checked);
  EXPECT_FALSE(fs::exists(tmp / "out.mdb"));
  // ...and by the compactor itself when no check is plugged in.
  EXPECT_EQ(CompactCode(db, tmp / "out.mdb"), ErrorCode::kNeedsRepair);
  EXPECT_FALSE(fs::exists(tmp / "out.mdb"));
  EXPECT_EQ(ReadFileBytes(db), bytes);
}

// A long value whose pointer leads to a row of a table's data page (a page
// reused after the value was written) is damage, not the value: the reader
// reports it instead of handing out the row's bytes, the verifier finds it
// and compaction refuses the file.
TEST(Compact, ALongValueLeadingIntoATablesPageIsNoValue) {
  uint32_t data_page = 0;
  uint8_t live = 0;  // a live row of that page
  uint64_t at = 0;
  TempDir tmp;
  const std::string db = tmp / "reused.mdb";
  Bytes bytes = CopyWithMemos(db, &at);
  ASSERT_NE(at, 0u);
  {
    auto d = Database::Open(Env::Default(), db, {});
    const TableDef& def = d->GetTableDef(d->FindTable("Documents")->tdef_page());
    data_page = ReadUsageMap(d->pages(), def.usage_map).pages.at(0);
    DataPage dp = ParseDataPage(d->format(), ByteSpan(*d->pages().Page(data_page)));
    while (live < dp.slots.size() && dp.slots[live].deleted()) ++live;
    ASSERT_LT(live, dp.slots.size());
  }
  StoreU32(bytes.data() + at, RowPointer{data_page, live}.Stored());
  WriteFileBytes(db, bytes);
  {
    auto d = Database::Open(Env::Default(), db, {});
    const TableDef& def = d->GetTableDef(d->FindTable("Documents")->tdef_page());
    std::vector<const ColumnDef*> cols = def.ColumnsByNumber();
    const size_t k =
        static_cast<size_t>(std::find(cols.begin(), cols.end(), def.FindColumn(std::string("Body"))) - cols.begin());
    TableScanner scan(*d, def);
    RowRecord rec;
    size_t broken = 0;
    while (scan.Next(&rec)) {
      const Value v = d->DecodeRow(def, rec.bytes).at(k);
      if (v.error.empty()) continue;
      ++broken;
      EXPECT_EQ(v.error, "row " + std::to_string(live) + " of page " + std::to_string(data_page) +
                             " is no long-value row: page " + std::to_string(data_page) +
                             " holds rows of the table defined on page " + std::to_string(def.page));
    }
    EXPECT_EQ(broken, 1u);
  }
  VerifyReport report = VerifyDatabase(Env::Default(), db);
  EXPECT_TRUE(std::any_of(report.findings.begin(), report.findings.end(), [](const Finding& f) {
    return f.kind == FindingKind::kLongValue && f.severity == Severity::kError &&
           f.message.find("(a data page of table 'Documents')") != std::string::npos;
  })) << testing::Describe(report);
  EXPECT_EQ(CompactCode(db, tmp / "out.mdb"), ErrorCode::kNeedsRepair);
}

// The first leaf page of an index of the table that is not its primary
// key, and the offset in the file of the row byte of that leaf's first
// entry.
struct LeafSpot {
  uint32_t page = 0;
  uint64_t row_byte = 0;
};
// The first leaf of the table's primary key, or of its first other index.
LeafSpot FirstLeafOfIndex(const std::string& path, const std::string& table, bool primary_key) {
  auto db = Database::Open(Env::Default(), path, {});
  const TableDef& def = db->GetTableDef(db->FindTable(table)->tdef_page());
  std::vector<bool> primary(def.real_indexes.size(), false);
  for (const LogicalIndexDef& li : def.logical_indexes)
    if (li.primary_key() && li.real_index >= 0) primary[static_cast<size_t>(li.real_index)] = true;
  for (size_t k = 0; k < def.real_indexes.size(); ++k) {
    if (primary[k] != primary_key) continue;
    IndexWalker walk(db->pages(), def.real_indexes[k].root_page);
    uint32_t leaf = 0;
    const IndexEntry* e = walk.Next(&leaf);
    if (!e) continue;
    return {leaf, uint64_t{leaf} * db->format().page_size + db->format().index_entry_area + e->stored_end - 1};
  }
  return {};
}

// Damage in an index that only the walk of its entries meets (the source's
// own check is left out): the compactor refuses the source itself, whether
// the walk fails before the rows are placed or the re-pointing after, and
// whether the index is a secondary one or the primary key whose walk also
// gives the rows their order.
TEST(Compact, DamagedIndexIsRefusedAsNeedingRepair) {
  struct Case {
    const char* what;
    bool primary_key;
    bool leaf_type;  // true: the leaf is no index page; false: its first entry names a missing row
    const char* message;
  };
  for (const Case& c :
       {Case{"a leaf that is no index page", false, true, "cannot be read"},
        Case{"an entry naming a missing row", false, false, "names a row that does not exist"},
        Case{"a primary key's leaf that is no index page", true, true, "the primary key"},
        Case{"a primary key's entry naming a missing row", true, false, "names a row that does not exist"}}) {
    TempDir tmp;
    const std::string db = tmp / "damaged.mdb";
    fs::copy_file(CorpusPath("generated/heavy-deletes-v2000.mdb"), db);
    LeafSpot spot = FirstLeafOfIndex(db, "Order Lines", c.primary_key);
    ASSERT_NE(spot.page, 0u) << c.what;
    Bytes bytes = ReadFileBytes(db);
    if (c.leaf_type)
      bytes[uint64_t{spot.page} * FormatFor(JetVersion::kJet4).page_size] = kPageData;
    else
      bytes[spot.row_byte] = 0xF0;  // no page holds that many rows
    WriteFileBytes(db, bytes);
    CompactOptions o;
    o.check_source = [](Database&) {};
    try {
      CompactDatabase(db, tmp / "out.mdb", o);
      ADD_FAILURE() << c.what << ": compaction succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kNeedsRepair) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("Order Lines"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(tmp / "out.mdb")) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Layout

TEST(Compact, RowsOfKeyedTablesComeInPrimaryKeyOrderAndIdsFollowTables) {
  TempDir tmp;
  const std::string src = CorpusPath("generated/heavy-deletes-v2000.mdb");
  std::vector<std::string> progress_tables;
  CompactOptions o;
  o.progress = [&](const CompactProgress& p) {
    EXPECT_LE(p.done, p.total);
    if (!p.table.empty() && (progress_tables.empty() || progress_tables.back() != p.table))
      progress_tables.push_back(p.table);
  };
  CompactDatabase(src, tmp / "out.mdb", o);
  EXPECT_NE(std::find(progress_tables.begin(), progress_tables.end(), "Orders"), progress_tables.end());

  auto db = Database::Open(Env::Default(), tmp / "out.mdb", {});
  for (const char* table : {"Orders", "Customers", "Order Lines"}) {
    const TableDef& def = db->GetTableDef(db->FindTable(table)->tdef_page());
    std::vector<const ColumnDef*> cols = def.ColumnsByNumber();
    // The primary key is the autonumber column (MANIFEST).
    size_t key = 0;
    while (key < cols.size() && !cols[key]->autonumber()) ++key;
    ASSERT_LT(key, cols.size()) << table;
    TableScanner scan(*db, def);
    RowRecord rec;
    int64_t last = INT64_MIN;
    size_t n = 0;
    while (scan.Next(&rec)) {
      int64_t v = db->DecodeRow(def, rec.bytes, false)[key].integer;
      EXPECT_LT(last, v) << table << " row " << n;
      last = v;
      ++n;
    }
    EXPECT_GT(n, 10u) << table;
  }
  // A table's id is its definition page: the catalog and its ACEs agree.
  for (const CatalogEntry& t : db->Tables()) EXPECT_EQ(db->GetTableDef(t.tdef_page()).page, t.tdef_page());
  EXPECT_EQ(db->FindTable("MSysObjects")->tdef_page(), 2u);
  CheckFullyReadable(*db);
}

// Writes `values` (as many as there are rows) into the id column `column`
// of `table`'s rows in `bytes`, the file `db` reads; the values written are
// taken off the front of `values`.
void WriteIds(Database& db, Bytes& bytes, const std::string& table, const std::string& column,
              std::vector<uint32_t>* values) {
  const TableDef& def = db.GetTableDef(db.FindTable(table)->tdef_page());
  const ColumnDef* col = def.FindColumn(column);
  ASSERT_TRUE(col != nullptr && col->type == kTypeLong) << table << "." << column;
  const Format& f = db.format();
  TableScanner scan(db, def);
  RowRecord rec;
  while (!values->empty() && scan.Next(&rec)) {
    RowLayout layout;
    FieldBytes fb;
    std::string err;
    ASSERT_TRUE(ParseRowLayout(f, def, rec.bytes, &layout, &err)) << err;
    ASSERT_TRUE(LocateField(f, *col, layout, rec.bytes, &fb, &err)) << err;
    if (!fb.present || fb.bytes.size() != 4) continue;
    const PageRef page_ref = db.pages().Page(rec.data_location.page);
    const ByteSpan page = *page_ref;
    size_t at = size_t{rec.data_location.page} * f.page_size +
                ParseDataPage(f, page).slots.at(rec.data_location.row).start +
                static_cast<size_t>(fb.bytes.data() - rec.bytes.data());
    StoreU32(&bytes[at], values->front());
    values->erase(values->begin());
  }
}

// Object ids that name no object in the source (navigation-pane entries of
// deleted tables) keep their values and name nothing in the result either,
// although table ids are renumbered into the range they lie in: those
// pages of the result are left free. So many such values that the
// definitions reach past twice the number of tables must not let a value
// there come to name a table.
TEST(Compact, AnIdThatNamesNoObjectNamesNoneInTheResult) {
  const std::string src = CorpusPath("jet4/jackcess-fixedNumericTestV2003.mdb");
  struct Case {
    const char* name;
    bool many;  // every free value among the first 2T+2 pages, and the T pages after them
  } cases[] = {{"one value among the definitions", false}, {"the definitions pushed past 2T+2", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Bytes bytes = ReadFileBytes(src);
    std::vector<uint32_t> dangling;
    {
      auto db = Database::Open(Env::Default(), src, {});
      std::set<uint32_t> ids;
      for (const CatalogEntry& e : db->catalog()) ids.insert(static_cast<uint32_t>(e.id));
      const uint32_t tables = static_cast<uint32_t>(db->Tables().size());
      for (uint32_t v = 6; dangling.empty() || (c.many && v < 3 * tables + 2); ++v)
        if (!ids.count(v)) dangling.push_back(v);
      ASSERT_LT(dangling.front(), 1 + tables) << "the value would lie past the definitions";
      std::vector<uint32_t> left = dangling;
      WriteIds(*db, bytes, "MSysNavPaneGroupToObjects", "ObjectID", &left);
      WriteIds(*db, bytes, "MSysNavPaneObjectIDs", "Id", &left);
      ASSERT_TRUE(left.empty()) << left.size() << " values found no row";
    }
    WriteFileBytes(tmp / "src.mdb", bytes);
    CompactDatabase(tmp / "src.mdb", tmp / "a.mdb");
    auto db = Database::Open(Env::Default(), tmp / "a.mdb", {});
    const std::set<uint32_t> stale(dangling.begin(), dangling.end());
    for (const CatalogEntry& e : db->catalog()) EXPECT_FALSE(stale.count(static_cast<uint32_t>(e.id))) << e.name;
    for (uint32_t p : db->GlobalUsageMap().pages) EXPECT_TRUE(stale.count(p)) << "page " << p << " is free";
    VerifyReport report = VerifyDatabase(Env::Default(), tmp / "a.mdb");
    for (const Finding& finding : report.findings)
      if (finding.severity != Severity::kInfo) ADD_FAILURE() << finding.message;
    std::string out;
    EXPECT_TRUE(testing::OraclesSame(tmp / "src.mdb", tmp / "a.mdb", &out)) << out;
    // A second compaction keeps the same gaps and gains nothing.
    CompactDatabase(tmp / "a.mdb", tmp / "b.mdb");
    EXPECT_EQ(ReadFileBytes(tmp / "a.mdb"), ReadFileBytes(tmp / "b.mdb"));
  }
}

TEST(Compact, BloatedFilesShrinkAndASecondPassGainsNothing) {
  TempDir tmp;
  for (const char* f :
       {"generated/heavy-deletes-v2000.mdb", "jet4/jackcess-testV2000.mdb", "jet3/mdbtestdata-nwind.mdb"}) {
    CompactResult a = CompactDatabase(CorpusPath(f), tmp / "a.mdb");
    CompactResult b = CompactDatabase(tmp / "a.mdb", tmp / "b.mdb");
    EXPECT_LT(a.result_pages, a.source_pages) << f;
    EXPECT_EQ(b.result_pages, a.result_pages) << f;
    EXPECT_EQ(ReadFileBytes(tmp / "a.mdb"), ReadFileBytes(tmp / "b.mdb")) << f;
    EXPECT_EQ(a.rows, b.rows) << f;
    EXPECT_EQ(a.index_entries, b.index_entries) << f;
    // No free page in the result, and nothing the verifier would even
    // warn about: no leaked page, exact row counts, maps that match. Only
    // the entries another program wrote in its key form stay as they were
    // (compaction copies entries as stored): as many as in the source.
    auto db = Database::Open(Env::Default(), tmp / "a.mdb", {});
    EXPECT_TRUE(db->GlobalUsageMap().pages.empty()) << f;
    auto other_form = [](const Finding& x) {
      return x.kind == FindingKind::kIndexKeyMismatch && x.severity == Severity::kWarning;
    };
    VerifyReport report = VerifyDatabase(Env::Default(), tmp / "a.mdb");
    for (const Finding& finding : report.findings)
      if (finding.severity != Severity::kInfo && !other_form(finding)) ADD_FAILURE() << f << ": " << finding.message;
    VerifyReport source = VerifyDatabase(Env::Default(), CorpusPath(f));
    EXPECT_EQ(std::count_if(report.findings.begin(), report.findings.end(), other_form),
              std::count_if(source.findings.begin(), source.findings.end(), other_form))
        << f;
    fs::remove(tmp / "a.mdb");
    fs::remove(tmp / "b.mdb");
  }
}

// ---------------------------------------------------------------------------
// A memory budget smaller than the index entries and row places: they go to
// scratch files beside the destination.

// The pages of a tree pass from the thread that makes them to the copying
// one in order; a taker that is gone releases a maker waiting on a full
// queue (a failed copy must not hang on its collectors).
TEST(CompactSpill, TreeRunsKeepTheirOrderAndReleaseAWaitingMaker) {
  using compaction::TreeRuns;
  TreeRuns runs;
  auto maker = std::async(std::launch::async, [&] {
    for (uint8_t i = 0; i < 3 * TreeRuns::kMaxQueued; ++i) runs.Push({Bytes{i}});
    runs.Close();
  });
  std::vector<uint8_t> got;
  for (std::vector<Bytes> run; runs.Pop(&run);) got.push_back(run.at(0).at(0));
  maker.get();
  ASSERT_EQ(got.size(), 3 * TreeRuns::kMaxQueued);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);

  TreeRuns dropped;
  auto stuck = std::async(std::launch::async, [&] {
    for (;;) dropped.Push({Bytes(1)});
  });
  EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  dropped.Abandon();
  try {
    stuck.get();
    ADD_FAILURE() << "the maker was not released";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kCancelled);
  }
}

constexpr size_t kTinyBudget = size_t{16} << 10;

TEST(CompactSpill, ASmallBudgetWritesTheSameFile) {
  for (const char* f : {"generated/mixed-v2003.mdb", "generated/many-indexes-v2000.mdb",
                        "jet4/real-1161212d-northwind.mdb", "ace/real-57a7e745-northwind-2007.accdb"}) {
    TempDir tmp;
    const std::string src = CorpusPath(f);
    const std::string ext = fs::path(src).extension();
    CompactDatabase(src, tmp / ("whole" + ext));
    testing::FaultEnv env;
    CompactOptions o;
    o.env = &env;
    o.memory_budget = kTinyBudget;
    CompactDatabase(src, tmp / ("spilled" + ext), o);
    EXPECT_GT(env.calls(testing::FaultEnv::kScratch), 2) << f;
    EXPECT_EQ(ReadFileBytes(tmp / ("whole" + ext)), ReadFileBytes(tmp / ("spilled" + ext))) << f;
  }
}

struct SpillFaultCase {
  const char* name;
  int scratch_fails;       // which scratch file cannot be created (from 1), or 0
  uint64_t room;           // bytes the scratch files may hold, or 0 for no limit
  ::jet::Stage cancel_at;  // with cancel_report: raise the cancel flag at this report
  int cancel_report;       // of that stage (from 1), or 0
  ErrorCode expected;
};

class CompactSpillFault : public ::testing::TestWithParam<SpillFaultCase> {};

TEST_P(CompactSpillFault, FailsCleanlyAndLeavesNothingBeside) {
  const SpillFaultCase& c = GetParam();
  TempDir tmp;
  const std::string src = CorpusPath("generated/mixed-v2003.mdb");
  const Bytes before = ReadFileBytes(src);
  testing::FaultEnv faults;
  // The compaction's own scratch files beside the destination are counted;
  // the check of the source, which runs beside the copy, makes its own
  // beside the source (or in the temporary folder).
  faults.CountScratchIn(tmp.path());
  if (c.scratch_fails) faults.Fail(testing::FaultEnv::kScratch, c.scratch_fails, ErrorCode::kWriteFailed);
  // Scratch files fill the disk once `room` bytes are written to all of
  // them together.
  if (c.room) faults.LimitScratch(c.room);
  CancelFlag cancel;
  int reports = 0;
  CompactOptions o;
  o.env = &faults;
  o.memory_budget = kTinyBudget;
  o.cancel = &cancel;
  o.progress = [&](const Progress& p) {
    if (c.cancel_report && p.stage == c.cancel_at && ++reports == c.cancel_report) cancel.Request();
  };
  EXPECT_EQ(CompactCode(src, tmp / "out.mdb", o), c.expected);
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "left beside the destination";
  EXPECT_EQ(ReadFileBytes(src), before);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CompactSpillFault,
    ::testing::Values(
        SpillFaultCase{"FirstScratchCannotBeCreated", 1, 0, ::jet::Stage::kReading, 0, ErrorCode::kWriteFailed},
        SpillFaultCase{"ALaterScratchCannotBeCreated", 3, 0, ::jet::Stage::kReading, 0, ErrorCode::kWriteFailed},
        SpillFaultCase{"ScratchFillsTheDiskAtOnce", 0, 1, ::jet::Stage::kReading, 0, ErrorCode::kDiskFull},
        SpillFaultCase{"ScratchFillsTheDiskMidway", 0, 256 << 10, ::jet::Stage::kReading, 0, ErrorCode::kDiskFull},
        SpillFaultCase{"CancelledWhileTablesAreCopied", 0, 0, ::jet::Stage::kCopying, 6, ErrorCode::kCancelled},
        SpillFaultCase{"CancelledDuringTheReadBack", 0, 0, ::jet::Stage::kVerifying, 3, ErrorCode::kCancelled}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jet
