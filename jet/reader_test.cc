// Unit tests of the reader's decoders on small hand-made fixtures, and a
// smoke test over the corpus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "jet/database.h"
#include "jet/error.h"

namespace jet {
namespace {

std::string SharedDir() {
  const char* d = std::getenv("MDBCARE_SHARED_DIR");
  return d ? d : "../shared";
}

TEST(CorpusSmoke, EveryTableOfEveryFileDecodes) {
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(SharedDir() + "/corpus")) {
    if (e.path().extension() != ".mdb") continue;
    ++files;
    OpenOptions o;
    o.password = "password";
    auto db = Database::Open(Env::Default(), e.path().string(), o);
    for (const auto& t : db->Tables()) {
      const TableDef& def = db->GetTableDef(t.tdef_page());
      TableScanner scan(*db, def);
      RowRecord rec;
      while (scan.Next(&rec)) db->DecodeRow(def, rec.bytes);
      EXPECT_TRUE(scan.broken_moves().empty()) << e.path() << " " << t.name;
    }
  }
  EXPECT_GT(files, 30);
}

}  // namespace
}  // namespace jet
