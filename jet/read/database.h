// A Jet 3 / Jet 4 database opened read-only: the entry point of the reader.
//
// Open() checks the format, decodes page 0, refuses encoded databases and
// enforces the database password, then reads the catalog (MSysObjects,
// whose definition is always on page 2). Table definitions are read on
// demand and cached. Nothing here writes to the file. A Database (like its
// PageSource and file) is used by one thread at a time; threads that read
// the same file in parallel open it once each.
//
//   auto db = jet::Database::Open(jet::Env::Default(), "shop.mdb", {});
//   for (const auto& t : db->Tables()) {
//     const jet::TableDef& def = db->GetTableDef(t.page);
//     jet::TableScanner scan(*db, def);
//     jet::RowRecord rec;
//     while (scan.Next(&rec)) { auto values = db->DecodeRow(def, rec.bytes); ... }
//   }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/env.h"
#include "jet/base/error.h"
#include "jet/format/data_page.h"
#include "jet/format/header.h"
#include "jet/format/page_source.h"
#include "jet/format/row.h"
#include "jet/format/table_def.h"
#include "jet/format/usage_map.h"
#include "jet/format/value.h"

namespace jet {

struct OpenOptions {
  // The database password, if the caller has one. A database with a
  // password opens only when it matches.
  std::optional<std::string> password;
  // Take a shared advisory lock (refused with kInUse while another process
  // holds an exclusive one).
  bool lock_shared = false;
  size_t cache_pages = 1024;
};

// One row of MSysObjects.
struct CatalogEntry {
  int32_t id = 0;
  int32_t parent_id = 0;
  std::string name;
  int16_t type = 0;  // 1 local table, 5 query, 3 container, ...
  uint32_t flags = 0;
  RowPointer location;

  bool is_table() const { return type == 1; }
  // A table linked through ODBC: Access keeps a local copy of the remote
  // table's definition (columns and indexes, no rows) for it, and its id
  // is that definition's page, as a local table's id is.
  bool is_linked_odbc() const { return type == 4; }
  // Whether the id names a table definition of this file: a local table's,
  // or the definition a linked ODBC table keeps.
  bool names_definition() const {
    return is_table() || (is_linked_odbc() && id >= 3 && static_cast<uint32_t>(id) <= 0x00FFFFFFu);
  }
  bool is_system() const { return (flags & 0x80000002u) != 0; }
  uint32_t tdef_page() const { return static_cast<uint32_t>(id) & 0x00FFFFFFu; }
};

inline constexpr uint32_t kCatalogPage = 2;  // MSysObjects' tdef

class Database {
 public:
  // Raises kFileNotFound, kUnrecognizedFormat, kEncoded, kInvalidPassword,
  // kInUse, kReadFailed, or kCorrupt when the catalog cannot be read.
  static std::unique_ptr<Database> Open(Env* env, const std::string& path, const OpenOptions& options);
  // The same over an already open file (tests, fuzzing).
  static std::unique_ptr<Database> OpenFile(std::unique_ptr<RandomAccessFile> file, const std::string& path,
                                            const OpenOptions& options);

  const DatabaseHeader& header() const { return header_; }
  const Format& format() const { return pages_->format(); }
  PageSource& pages() { return *pages_; }
  const std::string& path() const { return pages_->path(); }

  // Every catalog row, in stored order.
  const std::vector<CatalogEntry>& catalog() const { return catalog_; }
  // The local tables (type 1), system ones included, sorted by name.
  std::vector<CatalogEntry> Tables() const;
  // Every row whose id names a table definition (names_definition()): the
  // local tables and the linked ODBC tables' definitions, sorted by name.
  // Whatever checks or copies the file's structures goes by these.
  std::vector<CatalogEntry> TableDefinitions() const;
  // The catalog entry of a local table by exact name, or nullptr.
  const CatalogEntry* FindTable(const std::string& name) const;

  // The definition starting at `page`, read once and cached. Raises
  // kCorrupt when it cannot be decoded.
  const TableDef& GetTableDef(uint32_t page);

  // The global usage map (page 1, row 0): a set bit means the page is free.
  UsageMap GlobalUsageMap();

  // Decodes a row into one Value per live column, in ColumnsByNumber()
  // order. Long values are read from their LVAL pages when
  // `read_long_values` is set (otherwise only their headers are decoded).
  // Raises kCorrupt when the row's layout does not fit the table; damage
  // inside one value (e.g. a broken long-value chain) is reported in that
  // Value's `error` instead.
  std::vector<Value> DecodeRow(const TableDef& table, ByteSpan row, bool read_long_values = true);

 private:
  Database(std::unique_ptr<PageSource> pages, DatabaseHeader header);
  void LoadCatalog();

  std::unique_ptr<PageSource> pages_;
  DatabaseHeader header_;
  std::vector<CatalogEntry> catalog_;
  std::map<uint32_t, std::unique_ptr<TableDef>> tdefs_;
};

// A row found by a table scan.
struct RowRecord {
  RowPointer location;       // the slot that addresses the row (index entries point here)
  RowPointer data_location;  // where its bytes are (differs for moved rows)
  uint16_t slot_raw = 0;     // the addressing slot's stored entry
  Bytes bytes;               // the row
};

// Scans the live rows of a table: the data pages its usage map lists, in
// page order, slot by slot. Deleted slots and moved-to copies are skipped;
// a moved row is followed to its data (one hop, as stored). Pages the map
// lists that are not data pages of this table are skipped and recorded in
// skipped_pages(). Raises kCorrupt when the usage map cannot be read.
class TableScanner {
 public:
  TableScanner(Database& db, const TableDef& table);
  // Only the pages at [first, end) of the usage map's list of pages, for
  // a scan of one table in parts on several threads (each part's scanner
  // over a database object of its own). The parts' rows, one part after
  // the other, are the whole scan's rows in its order.
  TableScanner(Database& db, const TableDef& table, size_t first, size_t end);
  bool Next(RowRecord* out);
  // Pages the usage map names that are not data pages of this table.
  const std::vector<uint32_t>& skipped_pages() const { return skipped_; }
  // Slots that could not be read (offset out of bounds, moved-row pointer
  // that cannot be followed), with the reason.
  const std::vector<std::pair<RowPointer, std::string>>& broken_moves() const { return broken_; }
  const UsageMap& usage_map() const { return map_; }

 private:
  Database& db_;
  const TableDef& table_;
  UsageMap map_;
  size_t page_index_ = 0;
  size_t end_index_;
  unsigned slot_ = 0;
  PageRef page_;
  DataPage dp_;
  std::vector<uint32_t> skipped_;
  std::vector<std::pair<RowPointer, std::string>> broken_;
};

}  // namespace jet
