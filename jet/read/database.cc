/*
 * Opens a database file, loads its catalog and turns stored rows into values. Format, encoding and
 * password are checked on the first bytes before a PageSource takes over the file; the catalog is
 * then read with the same TableScanner that serves other tables. A scanner walks the pages of a
 * table's usage map and yields raw row bytes, which DecodeRow decodes separately. Table
 * definitions are parsed on first request and kept for later ones.
 */
#include "jet/read/database.h"

#include <algorithm>

#include "jet/base/error.h"
#include "jet/format/ace.h"
#include "jet/format/data_page.h"
#include "jet/format/long_value.h"
#include "jet/format/text.h"

namespace jet {

std::unique_ptr<Database> Database::Open(Env* env, const std::string& path, const OpenOptions& options) {
  return OpenFile(env->OpenForRead(path, options.lock_shared), path, options);
}

std::unique_ptr<Database> Database::OpenFile(std::unique_ptr<RandomAccessFile> file, const std::string& path,
                                             const OpenOptions& options) {
  // The page size is unknown until these bytes are examined, so the buffer must hold the largest
  // page size FormatFor can return: a full page of it is decoded as the header.
  uint8_t first[4096] = {};
  size_t got = file->Read(0, sizeof first, first);
  JetVersion version = DetectFormat(ByteSpan(first, got), path);
  const Format& f = FormatFor(version);
  if (got < f.page_size) throw Error(ErrorCode::kUnrecognizedFormat, "Unrecognized database format '" + path + "'.");
  DatabaseHeader header = DecodeHeader(ByteSpan(first, f.page_size), path);
  RefuseAceEncryption(header, path);
  if (header.encoded())
    throw Error(ErrorCode::kEncoded,
                "The database '" + path + "' is encoded; reading encoded databases is not supported yet.");
  // A password supplied for a file that has none is ignored.
  if (header.has_password && (!options.password || !PasswordMatches(header, *options.password)))
    throw Error(ErrorCode::kInvalidPassword, "Not a valid password.");
  auto pages = std::make_unique<PageSource>(std::move(file), path, f, options.cache_pages);
  std::unique_ptr<Database> db(new Database(std::move(pages), std::move(header)));
  db->LoadCatalog();
  return db;
}

Database::Database(std::unique_ptr<PageSource> pages, DatabaseHeader header)
    : pages_(std::move(pages)), header_(std::move(header)) {}

// The map owns definitions through unique_ptr, so a returned reference stays good when later calls
// add more.
const TableDef& Database::GetTableDef(uint32_t page) {
  auto it = tdefs_.find(page);
  if (it != tdefs_.end()) return *it->second;
  auto t = std::make_unique<TableDef>(ReadTableDef(*pages_, page, header_.code_page));
  return *tdefs_.emplace(page, std::move(t)).first->second;
}

void Database::LoadCatalog() {
  const TableDef& def = GetTableDef(kCatalogPage);
  const ColumnDef* id = def.FindColumn(std::string("Id"));
  const ColumnDef* parent = def.FindColumn(std::string("ParentId"));
  const ColumnDef* name = def.FindColumn(std::string("Name"));
  const ColumnDef* type = def.FindColumn(std::string("Type"));
  const ColumnDef* flags = def.FindColumn(std::string("Flags"));
  // ParentId and Flags may be missing; get then yields a null value for them.
  if (!id || !name || !type)
    throw Error(ErrorCode::kCorrupt, "the catalog (MSysObjects, page 2) lacks its Id, Name or Type column");
  const Format& f = format();
  TableScanner scan(*this, def);
  RowRecord rec;
  while (scan.Next(&rec)) {
    RowLayout layout;
    std::string err;
    // Unlike DecodeRow, which throws, this drops a row with an unreadable layout, so one damaged
    // entry does not keep the database from opening.
    if (!ParseRowLayout(f, def, rec.bytes, &layout, &err)) continue;
    auto get = [&](const ColumnDef* c) {
      FieldBytes fb;
      if (!c || !LocateField(f, *c, layout, rec.bytes, &fb, &err)) return Value::Null(0);
      return DecodeFixedOrVarValue(f, *c, fb, header_.code_page);
    };
    CatalogEntry e;
    e.id = static_cast<int32_t>(get(id).integer);
    e.parent_id = static_cast<int32_t>(get(parent).integer);
    e.name = get(name).text;
    e.type = static_cast<int16_t>(get(type).integer);
    // The cast keeps the bit pattern of a negative number: -2147483648 becomes 0x80000000.
    e.flags = static_cast<uint32_t>(get(flags).integer);
    e.location = rec.location;
    catalog_.push_back(std::move(e));
  }
}

namespace {

// Returns copies of the entries that pass the keep predicate. The sort is not stable, so entries
// with equal names come in no particular order.
std::vector<CatalogEntry> SortedByName(const std::vector<CatalogEntry>& catalog, bool (CatalogEntry::*keep)() const) {
  std::vector<CatalogEntry> v;
  for (const auto& e : catalog)
    if ((e.*keep)()) v.push_back(e);
  std::sort(v.begin(), v.end(), [](const CatalogEntry& a, const CatalogEntry& b) { return a.name < b.name; });
  return v;
}

}  // namespace

std::vector<CatalogEntry> Database::Tables() const { return SortedByName(catalog_, &CatalogEntry::is_table); }

std::vector<CatalogEntry> Database::TableDefinitions() const {
  return SortedByName(catalog_, &CatalogEntry::names_definition);
}

// The match is exact, including case, and the first in catalog order wins. The pointer refers into
// catalog_, so it must not outlive the database.
const CatalogEntry* Database::FindTable(const std::string& name) const {
  for (const auto& e : catalog_)
    if (e.is_table() && e.name == name) return &e;
  return nullptr;
}

UsageMap Database::GlobalUsageMap() { return ReadUsageMap(*pages_, RowPointer{1, 0}); }

// Gives one value per column, in column-number order rather than descriptor order. A bad row
// layout or field throws, while damage inside a long value is noted in that value's error so the
// other columns still decode.
std::vector<Value> Database::DecodeRow(const TableDef& table, ByteSpan row, bool read_long_values) {
  const Format& f = format();
  RowLayout layout;
  std::string err;
  if (!ParseRowLayout(f, table, row, &layout, &err))
    throw Error(ErrorCode::kCorrupt, "row of the table at page " + std::to_string(table.page) + ": " + err);
  std::vector<Value> out;
  for (const ColumnDef* c : table.ColumnsByNumber()) {
    FieldBytes fb;
    if (!LocateField(f, *c, layout, row, &fb, &err))
      throw Error(ErrorCode::kCorrupt, "row of the table at page " + std::to_string(table.page) + ": " + err);
    if (!c->is_long_value()) {
      out.push_back(DecodeFixedOrVarValue(f, *c, fb, header_.code_page));
      continue;
    }
    Value v = Value::Null(c->type);
    if (fb.present) {
      v.null = false;
      // A field that is present but empty is a non-null value with no header to parse.
      if (!fb.bytes.empty()) {
        v.lv = ParseLongValueRef(fb.bytes);
        if (!v.lv.valid) {
          v.error = "invalid long-value header";
        } else if (read_long_values) {
          LongValueData data = ReadLongValue(*pages_, v.lv);
          v.error = std::move(data.error);
          ByteSpan value(data.bytes);
          if (c->calculated() && !UnwrapCalculatedValue(value, &value) && v.error.empty())
            v.error = "calculated value of " + std::to_string(value.size()) + " bytes has no valid wrapper";
          if (c->calculated()) data.bytes.assign(value.begin(), value.end());
          if (c->is_long_text())
            v.text = f.jet4() ? DecodeJet4Text(data.bytes) : DecodeCodePage(data.bytes, header_.code_page);
          else
            v.bytes = std::move(data.bytes);
        }
        // Cleared even when read_long_values is false, so such a caller gets the reference without
        // its inline data.
        v.lv.inline_data = {};
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

TableScanner::TableScanner(Database& db, const TableDef& table)
    : db_(db), table_(table), map_(ReadUsageMap(db.pages(), table.usage_map)), end_index_(map_.pages.size()) {}

// Bounds are positions in the usage map's page list, not page numbers, and end is exclusive. With
// 10 mapped pages, 8 to 20 scans positions 8 and 9, and a first of 12 scans nothing.
TableScanner::TableScanner(Database& db, const TableDef& table, size_t first, size_t end) : TableScanner(db, table) {
  end_index_ = std::min(end, map_.pages.size());
  page_index_ = std::min(first, end_index_);
}

// Resumes after the last slot examined, moving to another page when the slots run out. Pages and
// rows it cannot use are recorded in skipped_ and broken_, but an error from fetching a mapped
// page reaches the caller.
bool TableScanner::Next(RowRecord* out) {
  PageSource& pages = db_.pages();
  for (;;) {
    if (!page_) {
      if (page_index_ >= end_index_) return false;
      uint32_t n = map_.pages[page_index_++];
      PageRef p = pages.Page(n);
      if ((*p)[0] != kPageData || DataPageOwner(ByteSpan(*p)) != table_.page) {
        skipped_.push_back(n);
        continue;
      }
      // Holding the reference keeps the page's bytes alive between calls, even if following a
      // moved row evicts it from the cache.
      page_ = std::move(p);
      dp_ = ParseDataPage(pages.format(), *page_);
      slot_ = 0;
    }
    if (slot_ >= dp_.slots.size()) {
      page_.reset();
      continue;
    }
    const unsigned i = slot_++;
    const Slot& s = dp_.slots[i];
    // page_index_ already points past the current page, hence the minus one.
    const uint32_t page_no = map_.pages[page_index_ - 1];
    // A moved row is returned through the slot that points to it, so yielding its copy too would
    // give the row twice. Testing this before validity also keeps deleted slots out of broken_.
    if (s.deleted() || s.moved_copy()) continue;
    if (!s.valid) {
      broken_.emplace_back(RowPointer{page_no, static_cast<uint8_t>(i)}, "row offset out of bounds");
      continue;
    }
    ByteSpan bytes = ByteSpan(*page_).subspan(s.start, s.end - s.start);
    out->location = RowPointer{page_no, static_cast<uint8_t>(i)};
    out->slot_raw = s.raw;
    if (!s.moved()) {
      out->data_location = out->location;
      out->bytes.assign(bytes.begin(), bytes.end());
      return true;
    }
    if (bytes.size() < 4) {
      broken_.emplace_back(out->location, "moved row shorter than its pointer");
      continue;
    }
    // location stays the slot found by the scan, while data_location names where the bytes really
    // lie.
    RowPointer target = RowPointer::FromStored(LoadU32(bytes.data()));
    try {
      out->bytes = ReadRowBytes(pages, target);
    } catch (const Error& e) {
      // Only corruption is charged to the row; a failed read must not pass for a damaged row.
      if (e.code() != ErrorCode::kCorrupt) throw;
      broken_.emplace_back(out->location, e.what());
      continue;
    }
    out->data_location = target;
    return true;
  }
}

}  // namespace jet
