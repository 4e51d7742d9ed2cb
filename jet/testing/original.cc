/*
 * Looks up tables and parses pages through the reader, while a separate byte copy of the same file
 * is there for tests to alter. Edits to bytes_, such as those of Fill, do not reach db_, so pages
 * can still be located after damage has been done.
 */
#include "jet/testing/original.h"

#include <algorithm>
#include <stdexcept>

#include "jet/base/env.h"
#include "jet/format/page_source.h"
#include "jet/format/usage_map.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"

namespace jet::testing {

Original::Original(const std::string& relative)
    : db_(Database::Open(Env::Default(), CorpusPath(relative), {})), bytes_(ReadFileBytes(CorpusPath(relative))) {}

void Original::Fill(uint32_t page, uint8_t v) { std::fill_n(bytes_.begin() + At(page), ps(), v); }

const TableDef& Original::Table(const std::string& name) {
  const CatalogEntry* e = db_->FindTable(name);
  if (!e) throw std::runtime_error("no table " + name);
  return db_->GetTableDef(e->tdef_page());
}

std::vector<uint32_t> Original::DataPages(const std::string& name) {
  const TableDef& d = Table(name);
  std::vector<uint32_t> out;
  for (uint32_t p : ReadUsageMap(db_->pages(), d.usage_map).pages) {
    ByteSpan page(*db_->pages().Page(p));
    // The map alone is not trusted: a listed page of another type, or whose owner field at offset
    // 4 names another definition page, is left out.
    if (page[0] == kPageData && LoadU32(page.data() + 4) == d.page) out.push_back(p);
  }
  return out;
}

DataPage Original::Parse(uint32_t page) { return ParseDataPage(f(), ByteSpan(*db_->pages().Page(page))); }

IndexPage Original::IndexAt(uint32_t page) { return ParseIndexPage(f(), page, ByteSpan(*db_->pages().Page(page))); }

}  // namespace jet::testing
