#include "jet/verify/read_check.h"

#include <algorithm>
#include <string>
#include <vector>

#include "jet/base/error.h"
#include "jet/format/index_page.h"
#include "jet/read/database.h"
#include "jet/verify/verify.h"

namespace jet {
namespace {

[[noreturn]] void Damaged(const Database& db, const std::string& table, const std::string& what) {
  throw Error(ErrorCode::kNeedsRepair,
              "The database '" + db.path() + "' needs repair: table '" + table + "': " + what + ".");
}

void CheckTable(Database& db, const CatalogEntry& entry) {
  const TableDef* def = nullptr;
  try {
    def = &db.GetTableDef(entry.tdef_page());
  } catch (const Error& e) {
    if (e.code() != ErrorCode::kCorrupt) throw;
    Damaged(db, entry.name, e.what());
  }
  std::vector<uint32_t> rows;
  {
    TableScanner scan(db, *def);
    RowRecord rec;
    try {
      while (scan.Next(&rec)) {
        std::vector<Value> values = db.DecodeRow(*def, rec.bytes);
        for (const Value& v : values)
          if (!v.error.empty()) Damaged(db, entry.name, "a long value cannot be read (" + v.error + ")");
        rows.push_back(rec.location.Stored());
      }
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kCorrupt) throw;
      Damaged(db, entry.name, e.what());
    }
    if (!scan.broken_moves().empty())
      Damaged(db, entry.name, "a moved row cannot be followed (" + scan.broken_moves().front().second + ")");
  }
  std::sort(rows.begin(), rows.end());
  for (size_t k = 0; k < def->real_indexes.size(); ++k) {
    const RealIndexDef& ri = def->real_indexes[k];
    const std::string which = "index " + std::to_string(k);
    IndexWalker walk(db.pages(), ri.root_page);
    IndexEntry e;
    Bytes previous;
    std::vector<bool> seen(rows.size(), false);
    size_t count = 0;
    while (walk.Next(&e)) {
      if (count > 0 && !(previous < e.whole)) Damaged(db, entry.name, which + " has entries out of order");
      previous = e.whole;
      auto it = std::lower_bound(rows.begin(), rows.end(), e.row.Stored());
      if (it == rows.end() || *it != e.row.Stored())
        Damaged(db, entry.name, which + " names a row that does not exist");
      size_t at = static_cast<size_t>(it - rows.begin());
      if (seen[at]) Damaged(db, entry.name, which + " names a row twice");
      seen[at] = true;
      ++count;
    }
    if (!walk.error().empty()) Damaged(db, entry.name, which + " cannot be read (" + walk.error() + ")");
    if (!ri.ignore_nulls() && count != rows.size()) Damaged(db, entry.name, which + " misses rows");
  }
}

}  // namespace

void RequireVerified(Env* env, Database& db, const std::optional<std::string>& password, size_t memory_budget) {
  VerifyOptions options;
  if (password) options.password = *password;
  options.memory_budget = memory_budget;
  // The file the database was opened from, not its name again: the name
  // may name another file by now.
  std::unique_ptr<RandomAccessFile> file = db.pages().DuplicateFile();
  VerifyReport report = file ? VerifyOpenFile(std::move(file), db.path(), options)
                             : VerifyDatabase(env ? env : Env::Default(), db.path(), options);
  if (report.clean()) return;
  std::string first = "error-level damage was found";
  for (const Finding& f : report.findings)
    if (f.severity == Severity::kError) {
      first = (f.table.empty() ? "" : "table '" + f.table + "': ") + f.message;
      break;
    }
  throw Error(ErrorCode::kNeedsRepair, "The database '" + db.path() + "' needs repair (" +
                                           std::to_string(report.errors()) + " error(s)); first: " + first);
}

void CheckFullyReadable(Database& db) {
  for (const CatalogEntry& entry : db.catalog())
    if (entry.names_definition()) CheckTable(db, entry);
}

}  // namespace jet
