#include "jet/verify/read_check.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "jet/base/cores.h"
#include "jet/base/error.h"
#include "jet/format/ace.h"
#include "jet/format/index_page.h"
#include "jet/format/long_value.h"
#include "jet/format/row.h"
#include "jet/format/usage_map.h"
#include "jet/read/database.h"
#include "jet/verify/verify.h"

namespace jet {
namespace {

[[noreturn]] void Damaged(const Database& db, const std::string& table, const std::string& what) {
  throw Error(ErrorCode::kNeedsRepair,
              "The database '" + db.path() + "' needs repair: table '" + table + "': " + what + ".");
}

// A table's rows are read in parts of this many pages of its usage map
// (unless told otherwise): enough to keep a thread's reads in file order,
// few enough for a large table to spread over the threads.
constexpr size_t kPartPages = 256;
// The handles of the other threads keep small caches: rows are read in
// file order, and the caches read ahead.
constexpr size_t kWorkerCachePages = 256;

// One part of a table's rows: what it read and the first problem it met.
// A row that cannot be decoded stops the part (`failed`); a moved row
// that cannot be followed does not (`broken`), as a scan goes on past it.
struct RowPart {
  size_t table = 0;
  size_t first = 0, end = 0;  // places in the usage map's list of pages
  std::vector<uint32_t> rows;
  std::exception_ptr failed, broken;
};

// What is known of one table, in the order the checks of one table after
// the other would meet it: its definition, its usage map, its rows part
// by part, its indexes one by one.
struct TableCheck {
  const CatalogEntry* entry = nullptr;
  const TableDef* def = nullptr;  // of the calling thread's database
  std::exception_ptr failed;      // the definition or the map
  size_t first_part = 0, parts = 0;
  std::vector<uint32_t> rows;  // stored pointers, sorted
  // Where the rows of each page from first_page on start among `rows`
  // (one more for the end): an index entry's row is looked for among the
  // few of its page.
  uint32_t first_page = 0;
  std::vector<uint32_t> page_rows;
  std::vector<std::exception_ptr> index_failed;

  void PlaceRows() {
    page_rows.clear();
    if (rows.empty()) return;
    first_page = RowPointer::FromStored(rows.front()).page;
    const uint32_t last = RowPointer::FromStored(rows.back()).page;
    page_rows.assign(size_t{last - first_page} + 2, 0);
    for (uint32_t r : rows) ++page_rows[RowPointer::FromStored(r).page - first_page + 1];
    for (size_t p = 1; p < page_rows.size(); ++p) page_rows[p] += page_rows[p - 1];
  }
  // The place of stored pointer `row` among `rows`, or rows.size().
  size_t RowAt(uint32_t row) const {
    const uint32_t page = RowPointer::FromStored(row).page;
    if (rows.empty() || page < first_page || page - first_page + 1 >= page_rows.size()) return rows.size();
    const auto begin = rows.begin() + page_rows[page - first_page],
               end = rows.begin() + page_rows[page - first_page + 1];
    const auto it = std::lower_bound(begin, end, row);
    return it != end && *it == row ? static_cast<size_t>(it - rows.begin()) : rows.size();
  }
};

// Proves one row readable as Database::DecodeRow reads it, making every
// check that decoding makes but keeping none of the values: the layout,
// every field's place, the length of every fixed value and the wrapper of
// every calculated one, every long value read whole (and unwrapped). Text
// that is not calculated is not decoded: its decoding checks nothing (any
// bytes decode). Raises what DecodeRow raises (kCorrupt), else returns
// the first value that cannot be read, in column order, as DecodeRow
// would hold it in that value's error.
std::string RowProblem(Database& db, const TableDef& def, const std::vector<const ColumnDef*>& cols, ByteSpan row,
                       RowLayout* layout) {
  const Format& f = db.format();
  std::string err;
  if (!ParseRowLayout(f, def, row, layout, &err))
    throw Error(ErrorCode::kCorrupt, "row of the table at page " + std::to_string(def.page) + ": " + err);
  std::string first;
  for (const ColumnDef* c : cols) {
    FieldBytes fb;
    if (!LocateField(f, *c, *layout, row, &fb, &err))
      throw Error(ErrorCode::kCorrupt, "row of the table at page " + std::to_string(def.page) + ": " + err);
    // Past a value that cannot be read, later fields are still placed and
    // later long values still read (either may raise, as in decoding);
    // their own problems would come second.
    if (!first.empty() && !c->is_long_value()) continue;
    std::string problem;
    if (!c->is_long_value()) {
      if (c->type == kTypeText && !c->calculated()) continue;
      problem = DecodeFixedOrVarValue(f, *c, fb, db.header().code_page).error;
    } else if (fb.present && !fb.bytes.empty()) {
      const LongValueRef lv = ParseLongValueRef(fb.bytes);
      if (!lv.valid) {
        problem = "invalid long-value header";
      } else {
        LongValueData data = ReadLongValue(db.pages(), lv);
        problem = std::move(data.error);
        ByteSpan value(data.bytes);
        if (c->calculated() && !UnwrapCalculatedValue(value, &value) && problem.empty())
          problem = "calculated value of " + std::to_string(value.size()) + " bytes has no valid wrapper";
      }
    }
    if (first.empty()) first = std::move(problem);
  }
  return first;
}

void CheckRows(Database& db, const TableCheck& t, RowPart* part) {
  const std::string& name = t.entry->name;
  try {
    const TableDef& def = db.GetTableDef(t.entry->tdef_page());
    const std::vector<const ColumnDef*> cols = def.ColumnsByNumber();
    TableScanner scan(db, def, part->first, part->end);
    RowRecord rec;
    RowLayout layout;
    try {
      while (scan.Next(&rec)) {
        const std::string problem = RowProblem(db, def, cols, rec.bytes, &layout);
        if (!problem.empty()) Damaged(db, name, "a long value cannot be read (" + problem + ")");
        part->rows.push_back(rec.location.Stored());
      }
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kCorrupt) throw;
      Damaged(db, name, e.what());
    }
    if (!scan.broken_moves().empty()) {
      try {
        Damaged(db, name, "a moved row cannot be followed (" + scan.broken_moves().front().second + ")");
      } catch (...) {
        part->broken = std::current_exception();
      }
    }
  } catch (...) {
    part->failed = std::current_exception();
  }
}

void CheckIndex(Database& db, const TableCheck& t, size_t k) {
  const std::string& name = t.entry->name;
  const RealIndexDef& ri = t.def->real_indexes[k];
  const std::vector<uint32_t>& rows = t.rows;
  const std::string which = "index " + std::to_string(k);
  IndexWalker walk(db.pages(), ri.root_page);
  Bytes previous;
  std::vector<bool> seen(rows.size(), false);
  size_t count = 0;
  while (const IndexEntry* e = walk.Next()) {
    if (count > 0 && !(previous < e->whole)) Damaged(db, name, which + " has entries out of order");
    previous.assign(e->whole.begin(), e->whole.end());
    const size_t at = t.RowAt(e->row.Stored());
    if (at == rows.size()) Damaged(db, name, which + " names a row that does not exist");
    if (seen[at]) Damaged(db, name, which + " names a row twice");
    seen[at] = true;
    ++count;
  }
  if (!walk.error().empty()) Damaged(db, name, which + " cannot be read (" + walk.error() + ")");
  if (!ri.ignore_nulls() && count != rows.size()) Damaged(db, name, which + " misses rows");
}

}  // namespace

void RequireVerified(Env* env, Database& db, const std::optional<std::string>& password, size_t memory_budget) {
  VerifyOptions options;
  if (password) options.password = *password;
  options.memory_budget = memory_budget;
  // Its scratch files are made through the operation's Env, like every
  // other file it touches, so that a fault injected there reaches them.
  options.scratch_env = env;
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

void CheckFullyReadable(Database& db, const ReadCheckOptions& options) {
  // The threads' databases: the caller's, and one more per thread over
  // another handle on the same file. A file that gives no other handle,
  // or that does not open again (a password the caller did not give), is
  // read by fewer threads, at least by the calling one.
  std::vector<std::unique_ptr<Database>> own;
  std::vector<Database*> dbs{&db};
  const size_t threads = options.threads ? options.threads : WorkerThreads(8);
  OpenOptions open;
  open.password = options.password;
  open.cache_pages = kWorkerCachePages;
  while (dbs.size() < threads) {
    std::unique_ptr<RandomAccessFile> file = db.pages().DuplicateFile();
    if (!file) break;
    try {
      own.push_back(Database::OpenFile(std::move(file), db.path(), open));
    } catch (const Error&) {
      break;
    }
    dbs.push_back(own.back().get());
  }

  // Definitions and maps on the calling thread; the rows of every table
  // in parts, then every index, on all threads. Each problem is kept where
  // the check of one table after the other would meet it, and the first
  // of them in that order is raised: the same whatever the threads.
  const size_t part_pages = options.part_pages ? options.part_pages : kPartPages;
  std::vector<TableCheck> tables;
  std::vector<RowPart> parts;
  for (const CatalogEntry& entry : db.catalog()) {
    if (!entry.names_definition()) continue;
    TableCheck& t = tables.emplace_back();
    t.entry = &entry;
    try {
      try {
        t.def = &db.GetTableDef(entry.tdef_page());
      } catch (const Error& e) {
        if (e.code() != ErrorCode::kCorrupt) throw;
        Damaged(db, entry.name, e.what());
      }
      const size_t pages = ReadUsageMap(db.pages(), t.def->usage_map).pages.size();
      t.first_part = parts.size();
      for (size_t first = 0; first == 0 || first < pages; first += part_pages)
        parts.push_back(RowPart{tables.size() - 1, first, first + part_pages, {}, nullptr, nullptr});
      t.parts = parts.size() - t.first_part;
    } catch (...) {
      t.failed = std::current_exception();
      break;  // nothing past it is looked at
    }
  }

  // Once a table has failed, the rows of later tables need not be read.
  std::atomic<size_t> failed_table{tables.size()};
  auto note_failure = [&](size_t t) {
    for (size_t seen = failed_table.load(); t < seen && !failed_table.compare_exchange_weak(seen, t);) {
    }
  };
  for (size_t t = 0; t < tables.size(); ++t)
    if (tables[t].failed) note_failure(t);
  // Each thread reads through its own database, dbs[w]; the jobs keep
  // their own failures.
  ForEachOnThreads(parts.size(), dbs.size(), [&](size_t k, size_t w) {
    RowPart& part = parts[k];
    if (part.table > failed_table.load()) return;
    CheckRows(*dbs[w], tables[part.table], &part);
    if (part.failed || part.broken) note_failure(part.table);
  });

  struct IndexPiece {
    size_t table, index;
  };
  std::vector<IndexPiece> pieces;
  for (size_t t = 0; t < tables.size() && t < failed_table.load(); ++t) {
    TableCheck& check = tables[t];
    for (size_t p = check.first_part; p < check.first_part + check.parts; ++p) {
      check.rows.insert(check.rows.end(), parts[p].rows.begin(), parts[p].rows.end());
      parts[p].rows = std::vector<uint32_t>();
    }
    std::sort(check.rows.begin(), check.rows.end());
    check.PlaceRows();
    check.index_failed.resize(check.def->real_indexes.size());
    for (size_t i = 0; i < check.def->real_indexes.size(); ++i) pieces.push_back({t, i});
  }
  std::vector<std::exception_ptr> index_failed = ForEachOnThreads(pieces.size(), dbs.size(), [&](size_t k, size_t w) {
    CheckIndex(*dbs[w], tables[pieces[k].table], pieces[k].index);
  });
  for (size_t k = 0; k < pieces.size(); ++k) tables[pieces[k].table].index_failed[pieces[k].index] = index_failed[k];

  for (size_t t = 0; t < tables.size(); ++t) {
    const TableCheck& check = tables[t];
    if (check.failed) std::rethrow_exception(check.failed);
    for (size_t p = check.first_part; p < check.first_part + check.parts; ++p)
      if (parts[p].failed) std::rethrow_exception(parts[p].failed);
    for (size_t p = check.first_part; p < check.first_part + check.parts; ++p)
      if (parts[p].broken) std::rethrow_exception(parts[p].broken);
    for (const std::exception_ptr& x : check.index_failed)
      if (x) std::rethrow_exception(x);
  }
}

}  // namespace jet
