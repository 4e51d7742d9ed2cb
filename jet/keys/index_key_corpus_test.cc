// The proof of the key encoder on real files: for every real index of every
// table (system tables included) of every corpus database, the leaf
// entries found by walking the index must equal, byte for byte and in
// order, the entries encoded from the table's rows (key + row location).
//
// An index that still differs is allowed only through a named exception
// below, with its reason; an exception that no longer fails is an error
// too, so the list cannot go stale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "jet/base/env.h"
#include "jet/keys/table_keys.h"
#include "jet/read/database.h"
#include "jet/testing/shared.h"

namespace jet {
namespace {

namespace fs = std::filesystem;

struct KnownDifference {
  const char* file;  // relative to the corpus folder
  const char* table;
  unsigned index;  // real index number
  const char* reason;
};

constexpr const char* kMovieStorage =
    "the verifier finds MSysAccessStorage's pages damaged in this file (its usage map lists pages of type 9, "
    "moved rows point outside the table), so its rows are not the ones indexed";
const std::vector<KnownDifference> kKnownDifferences = {
    {"ace/real-ab8a7ac5-moviedatabase.accdb", "MSysAccessStorage", 0, kMovieStorage},
    {"ace/real-ab8a7ac5-moviedatabase.accdb", "MSysAccessStorage", 1, kMovieStorage},
    {"ace/real-ab8a7ac5-moviedatabase.accdb", "MSysAccessStorage", 2, kMovieStorage},
};

// Indexes whose entries hold text keys in the other writer's form
// (TextKeyForm::kPerCharacter): files the Jackcess library wrote. An
// Access-written file (real-*) must have none; a listed index that no longer
// has such an entry is an error too.
struct OtherForm {
  const char* file;
  const char* table;
  unsigned index;
};

const std::vector<OtherForm> kOtherForm = {
    {"generated/heavy-deletes-v2000.mdb", "Customers", 5},
    {"generated/many-indexes-v2000.mdb", "Customers", 4},
    {"generated/many-indexes-v2000.mdb", "Customers", 5},
    {"generated/many-indexes-v2000.mdb", "Customers", 18},
    {"generated/many-indexes-v2000.mdb", "Customers", 19},
    {"generated/many-indexes-v2000.mdb", "Customers", 21},
    {"generated/many-indexes-v2000.mdb", "Customers", 26},
    {"generated/many-indexes-v2000.mdb", "Customers", 27},
    {"generated/many-indexes-v2000.mdb", "Documents", 1},
    {"generated/many-indexes-v2000.mdb", "Order Lines", 2},
    {"generated/memo-ole-v2003.mdb", "Documents", 1},
    {"generated/memo-ole-v2003.mdb", "Order Lines", 2},
    {"generated/mixed-v2003.mdb", "Customers", 4},
    {"generated/mixed-v2003.mdb", "Customers", 5},
    {"generated/mixed-v2003.mdb", "Order Lines", 2},
    // Row 8, every character U+0001-U+00FF in order: its "Æ", "Þ" and "ß"
    // count one position each.
    {"jet4/jackcess-testUnicodeCompV2003.mdb", "Table", 1},
};

// Every corpus file the reader opens, relative to the corpus folder: the
// .mdb files and the .accdb files that are not Office-encrypted (those are
// refused).
std::vector<std::string> ReadableCorpusFiles() {
  std::vector<std::string> files = testing::CorpusFiles();
  for (const std::string& f : testing::AceCorpusFiles())
    if (f.find("-encrypted") == std::string::npos) files.push_back(f);
  std::sort(files.begin(), files.end());
  return files;
}

const KnownDifference* FindKnown(const std::string& file, const std::string& table, unsigned index) {
  for (const KnownDifference& k : kKnownDifferences) {
    if (file == k.file && table == k.table && index == k.index) return &k;
  }
  return nullptr;
}

TEST(IndexKeyCorpusTest, EveryStoredEntryIsTheEncodingOfItsRow) {
  std::vector<std::string> files = ReadableCorpusFiles();
  ASSERT_FALSE(files.empty()) << "no corpus under " << testing::SharedDir();
  size_t indexes = 0, entries = 0;
  std::set<std::string> known_seen;
  std::set<std::string> other_form_seen;
  size_t other_form_entries = 0;
  size_t access_letter_form = 0;      // Access-written entries whose key depends on the form
  std::set<std::string> unencodable;  // files with an index in a sort order we cannot encode
  std::set<std::string> covered;      // version, type and order of key columns with entries
  // Indexes with a key column in the Access 2010 "General" order, their
  // entries and the files that hold them.
  size_t general2010_indexes = 0, general2010_entries = 0;
  std::set<std::string> general2010_files;
  for (const std::string& rel : files) {
    SCOPED_TRACE(rel);
    OpenOptions options;
    options.password = testing::CorpusPassword(rel);
    std::unique_ptr<Database> db = Database::Open(Env::Default(), testing::CorpusPath(rel), options);
    for (const CatalogEntry& t : db->Tables()) {
      const TableDef& def = db->GetTableDef(t.tdef_page());
      std::vector<IndexKeyCheck> checks = CheckTableIndexKeys(*db, def);
      ASSERT_EQ(checks.size(), def.real_indexes.size());
      for (size_t k = 0; k < checks.size(); ++k) {
        const RealIndexDef& index = def.real_indexes[k];
        const IndexKeyCheck& check = checks[k];
        if (check.unsupported.empty() && check.matching > 0) {
          IndexKeyDef keydef = ResolveIndexKey(db->format().version, def, index);
          bool general2010 = false;
          for (const KeyColumn& c : keydef.columns) {
            const bool text2010 =
                c.sort_order == TextSortOrder::kGeneral2010 && (c.type == KeyType::kText || c.type == KeyType::kMemo);
            general2010 = general2010 || text2010;
            covered.insert(std::string(db->header().ace()    ? "ACE "
                                       : db->format().jet4() ? "Jet4 "
                                                             : "Jet3 ") +
                           ColumnTypeName(static_cast<uint8_t>(c.type)) + (text2010 ? " 2010" : "") +
                           (c.ascending ? " asc" : " desc"));
          }
          if (general2010) {
            ++general2010_indexes;
            general2010_entries += check.matching;
            general2010_files.insert(rel);
          }
          if (keydef.columns.size() > 1) covered.insert("multi-column");
        }
        ++indexes;
        entries += check.matching;
        const bool by_access = fs::path(rel).filename().string().rfind("real-", 0) == 0;
        const bool listed = std::any_of(kOtherForm.begin(), kOtherForm.end(), [&](const OtherForm& o) {
          return rel == o.file && t.name == o.table && index.number == o.index;
        });
        if (by_access) access_letter_form += check.forms_differ;
        if (check.other_form > 0) {
          other_form_entries += check.other_form;
          other_form_seen.insert(rel + "/" + t.name + "/" + std::to_string(index.number));
          EXPECT_FALSE(by_access) << t.name << " index " << index.number << ": " << check.other_form
                                  << " entries Access wrote are not in Access's form";
          EXPECT_TRUE(listed) << t.name << " index " << index.number << ": " << check.other_form
                              << " entries in the other writer's form; list the index in kOtherForm";
        } else {
          EXPECT_FALSE(listed) << t.name << " index " << index.number
                               << " has no entry in the other writer's form now; remove it from kOtherForm";
        }
        if (!check.unsupported.empty()) {
          // Only a sort order we have no tables for may keep an index out
          // of the proof (Japanese and modern Spanish in real files, the
          // Access 2010 "General" order), and in ACE files a type whose key
          // form the corpus does not show (extended date/time, unknown codes).
          const bool ace_type =
              db->header().ace() && check.unsupported.find("has no index key encoding") != std::string::npos;
          EXPECT_TRUE(check.unsupported.find("uses sort order") != std::string::npos || ace_type)
              << t.name << " index " << index.number << ": " << check.unsupported;
          unencodable.insert(rel);
          continue;
        }
        const KnownDifference* known = FindKnown(rel, t.name, index.number);
        if (known != nullptr) {
          known_seen.insert(rel + "/" + t.name + "/" + std::to_string(index.number));
          EXPECT_FALSE(check.ok()) << t.name << " index " << index.number << " matches now; remove its exception ("
                                   << known->reason << ")";
          continue;
        }
        std::string detail = check.unsupported;
        for (const std::string& d : check.differences) detail += "\n  " + d;
        EXPECT_TRUE(check.ok()) << t.name << " index " << index.number << ": " << check.difference_count
                                << " differences, " << check.matching << " of " << check.stored
                                << " stored entries match (" << check.expected << " expected)" << detail;
      }
    }
  }
  EXPECT_EQ(known_seen.size(), kKnownDifferences.size()) << "an exception names no index of the corpus";
  EXPECT_EQ(other_form_seen.size(), kOtherForm.size()) << "kOtherForm names an index the corpus does not have";
  std::cout << access_letter_form << " Access-written entries hold a character of several letters before an "
            << "accent or unprintable one (the two forms differ)\n";
  EXPECT_GT(access_letter_form, 0u) << "no Access-written key shows the letter form any more";
  for (const std::string& f : unencodable) std::cout << "not encodable (sort order): indexes of " << f << "\n";
  std::cout << other_form_entries << " entries in the other writer's form, in " << other_form_seen.size()
            << " indexes\n";
  std::cout << "checked " << indexes << " real indexes of " << files.size() << " files, " << entries
            << " entries equal to their encoding\n";
  std::cout << "Access 2010 \"General\" order: " << general2010_indexes << " indexes with entries in "
            << general2010_files.size() << " files, " << general2010_entries << " entries\n";
  std::string kinds;
  for (const std::string& c : covered) kinds += (kinds.empty() ? "" : ", ") + c;
  std::cout << "key columns covered: " << kinds << "\n";
  EXPECT_GT(indexes, 300u);
  // What the corpus exercises today; losing one means the proof got weaker.
  for (const char* kind :
       {"ACE binary asc",     "ACE binary desc",   "ACE currency asc",  "ACE long asc",       "ACE long desc",
        "ACE text asc",       "ACE text 2010 asc", "Jet3 binary asc",   "Jet3 byte asc",      "Jet3 datetime asc",
        "Jet3 long asc",      "Jet3 long desc",    "Jet3 text asc",     "Jet4 binary asc",    "Jet4 boolean asc",
        "Jet4 byte asc",      "Jet4 byte desc",    "Jet4 currency asc", "Jet4 currency desc", "Jet4 datetime asc",
        "Jet4 datetime desc", "Jet4 double asc",   "Jet4 double desc",  "Jet4 guid asc",      "Jet4 integer asc",
        "Jet4 integer desc",  "Jet4 long asc",     "Jet4 long desc",    "Jet4 numeric asc",   "Jet4 numeric desc",
        "Jet4 single asc",    "Jet4 text asc",     "Jet4 text desc",    "multi-column"}) {
    EXPECT_TRUE(covered.count(kind)) << "no corpus index with entries has a key column of kind " << kind;
  }
}

}  // namespace
}  // namespace jet
