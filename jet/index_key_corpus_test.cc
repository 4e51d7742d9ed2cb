// The proof of the key encoder on real files: for every real index of every
// table (system tables included) of every corpus database, the leaf
// entries found by walking the index must equal, byte for byte and in
// order, the entries encoded from the table's rows (key + row location).
//
// An index that still differs is allowed only through a named exception
// below, with its reason; an exception that no longer fails is an error
// too, so the list cannot go stale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "jet/database.h"
#include "jet/env.h"
#include "jet/table_keys.h"
#include "jet/verify_testing.h"

namespace jet {
namespace {

namespace fs = std::filesystem;

struct KnownDifference {
  const char* file;   // relative to the corpus folder
  const char* table;
  unsigned index;     // real index number
  const char* reason;
};

const std::vector<KnownDifference> kKnownDifferences = {
};

fs::path CorpusDir() {
  const char* shared = std::getenv("MDBCARE_SHARED_DIR");
  return fs::path(shared ? shared : "../shared") / "corpus";
}

std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  for (const char* sub : {"jet3", "jet4", "generated"}) {
    fs::path dir = CorpusDir() / sub;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".mdb") files.push_back(e.path());
    }
  }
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
  std::vector<fs::path> files = CorpusFiles();
  ASSERT_FALSE(files.empty()) << "no corpus under " << CorpusDir();
  size_t indexes = 0, entries = 0;
  std::set<std::string> known_seen;
  std::set<std::string> covered;  // version, type and order of key columns with entries
  for (const fs::path& path : files) {
    std::string rel = fs::relative(path, CorpusDir()).string();
    SCOPED_TRACE(rel);
    OpenOptions options;
    options.password = testing::CorpusPassword(rel);
    std::unique_ptr<Database> db = Database::Open(Env::Default(), path.string(), options);
    for (const CatalogEntry& t : db->Tables()) {
      const TableDef& def = db->GetTableDef(t.tdef_page());
      std::vector<IndexKeyCheck> checks = CheckTableIndexKeys(*db, def);
      ASSERT_EQ(checks.size(), def.real_indexes.size());
      for (size_t k = 0; k < checks.size(); ++k) {
        const RealIndexDef& index = def.real_indexes[k];
        const IndexKeyCheck& check = checks[k];
        if (check.unsupported.empty() && check.matching > 0) {
          IndexKeyDef keydef = ResolveIndexKey(db->format().version, def, index);
          for (const KeyColumn& c : keydef.columns) {
            covered.insert(std::string(db->format().jet4() ? "Jet4 " : "Jet3 ") +
                           ColumnTypeName(static_cast<uint8_t>(c.type)) + (c.ascending ? " asc" : " desc"));
          }
          if (keydef.columns.size() > 1) covered.insert("multi-column");
        }
        ++indexes;
        entries += check.matching;
        const KnownDifference* known = FindKnown(rel, t.name, index.number);
        if (known != nullptr) {
          known_seen.insert(rel + "/" + t.name + "/" + std::to_string(index.number));
          EXPECT_FALSE(check.ok()) << t.name << " index " << index.number
                                   << " matches now; remove its exception (" << known->reason << ")";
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
  std::cout << "checked " << indexes << " real indexes of " << files.size() << " files, " << entries
            << " entries equal to their encoding\n";
  std::string kinds;
  for (const std::string& c : covered) kinds += (kinds.empty() ? "" : ", ") + c;
  std::cout << "key columns covered: " << kinds << "\n";
  EXPECT_GT(indexes, 300u);
  // What the corpus exercises today; losing one means the proof got weaker.
  for (const char* kind :
       {"Jet3 binary asc", "Jet3 byte asc", "Jet3 datetime asc", "Jet3 long asc", "Jet3 long desc",
        "Jet3 text asc", "Jet4 binary asc", "Jet4 boolean asc", "Jet4 byte asc", "Jet4 byte desc",
        "Jet4 currency desc", "Jet4 datetime asc", "Jet4 datetime desc", "Jet4 double desc", "Jet4 guid asc",
        "Jet4 integer asc", "Jet4 integer desc", "Jet4 long asc", "Jet4 long desc", "Jet4 numeric asc",
        "Jet4 numeric desc", "Jet4 single asc", "Jet4 text asc", "Jet4 text desc", "multi-column"}) {
    EXPECT_TRUE(covered.count(kind)) << "no corpus index with entries has a key column of kind " << kind;
  }
}

}  // namespace
}  // namespace jet
