// Index trees at the depth limit: a tree exactly kMaxIndexDepth levels deep
// is walked whole, by the verifier and by the index walker; one level more
// is reported as too deep, and the walker stops there.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jet/base/bytes.h"
#include "jet/base/memory_env.h"
#include "jet/format/format.h"
#include "jet/format/index_page.h"
#include "jet/read/database.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify.h"
#include "jet/verify/verify_testing.h"

namespace jet {
namespace {

using testing::CorpusPath;
using testing::Describe;

struct DeepTree {
  Bytes bytes;
  uint32_t root = 0;   // the new root
  uint32_t leaf = 0;   // the old root, now the deepest page
  size_t entries = 0;  // the leaf's entries
};

// The first real index of `table` in `file`, whose root is a leaf, given
// `levels - 1` intermediate pages above that leaf: each holds no entry,
// only its tail pointer to the next, and the first is the index's root.
DeepTree Deepen(const std::string& file, const std::string& table, int levels) {
  DeepTree out;
  out.bytes = testing::ReadFileBytes(CorpusPath(file));
  std::unique_ptr<Database> db = Database::OpenFile(std::make_unique<MemoryFile>(out.bytes), file, {});
  const Format& f = db->format();
  const TableDef& d = db->GetTableDef(db->FindTable(table)->tdef_page());
  const RealIndexDef& idx = d.real_indexes.at(0);
  IndexPage leaf = ParseIndexPage(f, idx.root_page, ByteSpan(*db->pages().Page(idx.root_page)));
  EXPECT_TRUE(leaf.leaf()) << table;
  out.leaf = idx.root_page;
  out.entries = leaf.entries.size();
  const size_t root_field = idx.record_offset + f.real_idx_root;
  EXPECT_EQ(LoadU32(&out.bytes[size_t{d.page} * f.page_size + root_field]), idx.root_page);
  const uint32_t first = static_cast<uint32_t>(out.bytes.size() / f.page_size);
  for (int k = 0; k + 1 < levels; ++k) {
    Bytes page(f.page_size, 0);
    page[0] = kPageIndexNode;
    page[1] = 0x01;
    StoreU16(&page[2], static_cast<uint16_t>(f.page_size - f.index_entry_area));
    StoreU32(&page[4], d.page);
    StoreU32(&page[f.index_tail], k + 2 < levels ? first + k + 1 : idx.root_page);
    out.bytes.insert(out.bytes.end(), page.begin(), page.end());
  }
  out.root = levels > 1 ? first : idx.root_page;
  StoreU32(&out.bytes[size_t{d.page} * f.page_size + root_field], out.root);
  return out;
}

TEST(IndexDepth, TreeAtTheLimitIsWalkedWholeAndOneLevelMoreIsTooDeep) {
  const struct {
    const char* file;
    const char* table;
  } kFiles[] = {{"jet4/jackcess-indexTestV2000.mdb", "Table1"}, {"jet3/mdbtestdata-nwind.mdb", "Shippers"}};
  for (const auto& c : kFiles) {
    for (int levels : {kMaxIndexDepth, kMaxIndexDepth + 1}) {
      SCOPED_TRACE(std::string(c.file) + ", " + std::to_string(levels) + " levels");
      DeepTree tree = Deepen(c.file, c.table, levels);
      const bool too_deep = levels > kMaxIndexDepth;

      VerifyReport r = VerifyFile(std::make_unique<MemoryFile>(tree.bytes), c.file);
      size_t deep_findings = 0, missing = 0;
      for (const Finding& fd : r.findings) {
        if (fd.table != c.table) continue;
        if (fd.kind == FindingKind::kIndexStructure && fd.message.find("deeper than") != std::string::npos) {
          ++deep_findings;
          EXPECT_EQ(fd.page, tree.leaf) << fd.message;
        }
        missing += fd.kind == FindingKind::kIndexEntryMissing;
      }
      EXPECT_EQ(deep_findings, too_deep ? 1u : 0u) << Describe(r);
      // At the limit the walk reaches the leaf: every row has its entry.
      if (!too_deep) {
        EXPECT_EQ(missing, 0u) << Describe(r);
      }

      std::unique_ptr<Database> db = Database::OpenFile(std::make_unique<MemoryFile>(tree.bytes), c.file, {});
      IndexWalker walker(db->pages(), tree.root);
      IndexEntry e;
      size_t walked = 0;
      while (walker.Next(&e)) ++walked;
      if (too_deep) {
        EXPECT_NE(walker.error().find("deeper than"), std::string::npos) << walker.error();
        EXPECT_EQ(walked, 0u);
      } else {
        EXPECT_EQ(walker.error(), "");
        EXPECT_EQ(walked, tree.entries);
      }
    }
  }
}

}  // namespace
}  // namespace jet
