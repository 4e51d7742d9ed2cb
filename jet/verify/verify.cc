// The verifier. Each table is checked on its own (on worker threads when
// the file can be opened again): its structures are walked, checked, and
// every page they reach is recorded as claimed. The coordinator then merges
// the claims in table order (finding pages claimed by two tables), and a
// final pass over the page-ownership table finds pages the global map calls
// free while in use, leaked pages and orphaned definitions.
//
// Order per table matters: the long-value column maps are read before the
// rows (so that a row's long-value pointer can be checked against its
// column's map), the rows before the indexes (so that every index entry can
// be matched against the live rows). While the rows are checked, each one's
// key for every real index is encoded from its values (jet/keys/table_keys.h), so
// that the index walk can compare every stored entry with the key its row
// encodes to without reading the rows again. Beyond a share of the memory
// budget those keys are sorted into the order of the index and spilled
// (verify_stream.cc); then only an entry that differs from its row's has
// the row read again.
//
// A large table is split further by the worker checking it: its data pages
// are scanned in contiguous parts, and its indexes walked, by helper
// verifiers on threads of their own. A helper only records what it finds;
// the worker merges the parts in page and index order. A part is merged
// only when it cannot have depended on another (no long-value row or
// moved-to copy reached from two parts, no page claimed by two indexes);
// otherwise the worker redoes that work itself. Either way the report is
// the one a single thread gives.
#include "jet/verify/verify.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <semaphore>

#include "jet/base/cores.h"
#include "jet/base/env.h"
#include "jet/base/error.h"
#include "jet/read/database.h"
#include "jet/verify/verify_internal.h"

namespace jet {

size_t VerifyReport::Count(Severity s) const {
  size_t n = 0;
  for (const Finding& f : findings) n += f.severity == s;
  return n;
}

namespace verify_internal {

std::string IndexText(const TableDef& d, const RealIndexDef& idx) {
  std::string name;
  for (const LogicalIndexDef& l : d.logical_indexes)
    if (l.real_index == static_cast<int32_t>(idx.number)) name += (name.empty() ? "" : "/") + l.name;
  if (name.empty()) name = "#" + std::to_string(idx.number);
  return "index '" + name + "'";
}

Finding Verifier::Make(Severity sev, FindingKind kind, int32_t table, uint32_t page, int row,
                       std::string message) const {
  Finding fd;
  fd.severity = sev;
  fd.kind = kind;
  fd.table = TableName(table);
  fd.page = page;
  fd.row = row;
  fd.message = std::move(message);
  fd.repair_loses = RepairLossOf(kind);
  return fd;
}

Finding& Verifier::Add(Severity sev, FindingKind kind, int32_t table, uint32_t page, int row, std::string message) {
  return Keep(table, Make(sev, kind, table, page, row, std::move(message)));
}

Finding& Verifier::Keep(int32_t table, Finding fd) {
  if (local_ && table >= 0) {
    // The limits are applied when the worker merges the part.
    local_->findings.push_back(std::move(fd));
    return local_->findings.back();
  }
  return Admit(table, std::move(fd));
}

Finding& Verifier::Admit(int32_t table, Finding fd) {
  const Severity sev = fd.severity;
  const FindingKind kind = fd.kind;
  size_t* count;
  std::vector<Finding>* out;
  size_t *suppressed, *suppressed_errors;
  if (table >= 0) {
    TableState& ts = tables_[table];
    count = &ts.per_kind[static_cast<int>(kind)];
    out = &ts.findings;
    suppressed = &ts.suppressed;
    suppressed_errors = &ts.suppressed_errors;
  } else {
    count = &global_per_kind_[static_cast<int>(kind)];
    out = tables_done_ ? &late_ : &early_;
    suppressed = &report_.suppressed_findings;
    suppressed_errors = &report_.suppressed_errors;
  }
  if (++*count > options_.max_findings_per_kind) {
    ++*suppressed;
    if (sev == Severity::kError) ++*suppressed_errors;
    suppressed_ = Finding();
    return suppressed_;
  }
  out->push_back(std::move(fd));
  return out->back();
}

void Verifier::CheckHeader() {
  const DatabaseHeader& h = db_.header();
  report_.format = f_.jet4() ? "Jet 4" : "Jet 3";
  if (pages_.trailing_bytes() != 0) {
    Error(FindingKind::kFileSize, -1, page_count_, kNoRow,
          "the file ends in a partial page of " + std::to_string(pages_.trailing_bytes()) + " bytes (file size " +
              std::to_string(pages_.file_size()) + " is not a multiple of " + std::to_string(f_.page_size) +
              "): it was probably cut short");
  }
  if (page_count_ < 3) {
    Error(FindingKind::kFileSize, -1, kNoPage, kNoRow,
          "the file holds " + std::to_string(page_count_) +
              " whole pages; a database needs at least the header, the global map and the catalog");
  }
  // Code pages Jet uses for text in the database's own code page.
  static const uint16_t kCodePages[] = {437,  850,  852,  866,  874,  932,  936,  949,  950,
                                        1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};
  bool known_cp = std::find(std::begin(kCodePages), std::end(kCodePages), h.code_page) != std::end(kCodePages);
  if (!known_cp) {
    // Jet 3 text is stored in this code page; Jet 4 text is Unicode and
    // only names the code page, so an odd value there harms nothing.
    // Page 0 is copied as it is: repair does not change the code page.
    Add(f_.jet4() ? Severity::kWarning : Severity::kError, FindingKind::kHeaderField, -1, 0, kNoRow,
        "the header's code page " + std::to_string(h.code_page) + " is not a known Windows code page")
        .repairable = false;
  }
  if (h.sort_order == 0) {
    Error(FindingKind::kHeaderField, -1, 0, kNoRow, "the header's default sort order (LCID) is 0");
  }
  if (f_.jet4() && h.sort_order_version > 1) {
    Error(FindingKind::kHeaderField, -1, 0, kNoRow,
          "the header's sort-order version " + std::to_string(h.sort_order_version) + " is not 0 or 1");
  }
  if (f_.jet4() && (!std::isfinite(h.creation_date) || h.creation_date < -657434.0 || h.creation_date > 2958465.0)) {
    Warn(FindingKind::kHeaderField, -1, 0, kNoRow, "the header's creation date is not a valid date").repairable =
        false;  // page 0 is copied as it is
  }
}

void Verifier::ReadGlobalMap() {
  Claim(1, Owner::kGlobalMap, -1, "the global usage map");
  try {
    global_ = db_.GlobalUsageMap();
    CheckBitmapPages(*global_, -1, "the global usage map", Owner::kGlobalMap);
  } catch (const jet::Error& e) {
    if (e.code() == ErrorCode::kReadFailed) throw;
    Error(FindingKind::kUsageMapFormat, -1, 1, 0, std::string("the global usage map cannot be read: ") + e.what());
  }
  // Row 1 of page 1 is a second map of unknown purpose; its bitmap pages,
  // when it is a reference map, belong to it.
  try {
    UsageMap second = ReadUsageMap(pages_, RowPointer{1, 1});
    for (uint32_t bp : second.bitmap_pages)
      if (bp != 0 && InFile(bp)) Claim(bp, Owner::kGlobalMap, -1, "the second map on page 1");
  } catch (const jet::Error& e) {
    if (e.code() == ErrorCode::kReadFailed) throw;
  }
}

void Verifier::CheckTableDef(int32_t t) {
  TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  auto bad = [&](const std::string& m) { Error(FindingKind::kTableDefinition, t, d.page, kNoRow, m); };
  if (d.tdef_len != d.end_offset) {
    // Every definition Access writes stores the length of what it holds;
    // a writer copying the definition takes that many bytes.
    Finding& fd = Error(FindingKind::kTableDefinition, t, d.page, kNoRow,
                        "the definition stores a length of " + std::to_string(d.tdef_len) +
                            " bytes, but what it holds ends at byte " + std::to_string(d.end_offset));
    fd.repair_loses = "";
  }
  if (d.table_type != 'N' && d.table_type != 'S')
    Warn(FindingKind::kTableDefinition, t, d.page, kNoRow,
         "table type byte " + std::to_string(d.table_type) + " is neither 'N' nor 'S'")
        .repairable = false;  // definitions are copied with their bytes
  std::vector<bool> col_seen(d.max_cols, false), var_seen(d.num_var_cols, false);
  for (const ColumnDef& c : d.columns) {
    std::string cn = "column '" + c.name + "'";
    if (!KnownColumnType(c.type, db_.header().ace())) {
      // Later Access versions add types; an ACE file's values of a type
      // unknown here are still laid out as fixed or variable bytes, which
      // every operation keeps as they are.
      if (db_.header().ace())
        Warn(FindingKind::kTableDefinition, t, d.page, kNoRow,
             cn + " has type code " + std::to_string(c.type) +
                 ", unknown to this engine: its values are kept as stored");
      else
        bad(cn + " has unknown type code " + std::to_string(c.type));
    }
    if (c.col_num >= d.max_cols) {
      bad(cn + " has number " + std::to_string(c.col_num) + ", not below the column count " +
          std::to_string(d.max_cols));
    } else if (col_seen[c.col_num]) {
      bad(cn + " reuses column number " + std::to_string(c.col_num));
    } else {
      col_seen[c.col_num] = true;
    }
    if (c.fixed()) {
      if (size_t{c.fixed_offset} + c.length > f_.page_size)
        bad(cn + " lies at fixed offset " + std::to_string(c.fixed_offset) + " with " + std::to_string(c.length) +
            " bytes, beyond any row");
    } else if (c.type != kTypeBoolean) {
      if (c.var_index >= d.num_var_cols) {
        bad(cn + " uses variable slot " + std::to_string(c.var_index) + ", not below the slot count " +
            std::to_string(d.num_var_cols));
      } else if (var_seen[c.var_index]) {
        bad(cn + " reuses variable slot " + std::to_string(c.var_index));
      } else {
        var_seen[c.var_index] = true;
      }
    }
  }
  if (d.real_indexes.size() > kMaxRealIndexes || d.logical_indexes.size() > kMaxLogicalIndexes)
    bad("the definition holds " + std::to_string(d.real_indexes.size()) + " real and " +
        std::to_string(d.logical_indexes.size()) + " logical indexes");
  for (const RealIndexDef& r : d.real_indexes) {
    if (r.columns.empty()) bad("real index " + std::to_string(r.number) + " has no column");
    for (const IndexColumn& ic : r.columns)
      if (!d.FindColumn(ic.col_num))
        bad("real index " + std::to_string(r.number) + " uses column number " + std::to_string(ic.col_num) +
            ", which the table does not have");
  }
  for (const LogicalIndexDef& l : d.logical_indexes)
    if (l.real_index < 0 || static_cast<size_t>(l.real_index) >= d.real_indexes.size())
      bad("index '" + l.name + "' uses real index " + std::to_string(l.real_index) + " of " +
          std::to_string(d.real_indexes.size()));
  for (const LongValueMaps& m : d.lv_maps) {
    const ColumnDef* c = d.FindColumn(m.col_num);
    if (!c || !c->is_long_value())
      bad("a long-value map is given for column number " + std::to_string(m.col_num) +
          ", which is not a memo/OLE column of the table");
  }
}

void Verifier::CheckReferences(const std::vector<int32_t>& todo) {
  for (int32_t t : todo) {
    const TableDef* d = tables_[t].def;
    if (!d) continue;
    for (const LogicalIndexDef& l : d->logical_indexes) {
      if (l.related_table == 0 || tables_by_tdef_.count(l.related_table)) continue;
      Finding& fd = Error(FindingKind::kTableDefinition, t, d->page, kNoRow,
                          "index '" + l.name + "' refers to the related table with id " +
                              std::to_string(l.related_table) + ", which no table has");
      fd.repair_loses = "the index's link to that table (the relationship's rows stay)";
    }
  }
  // Other objects have ids with a high byte set; a row of another type
  // whose id names a table definition no table row names is a table row
  // whose type was damaged (a copy would leave the definition out and let
  // the id fall on another table). A linked ODBC table's row names its
  // definition as a table's row does, and is checked with the tables.
  auto catalog = tables_by_tdef_.find(kCatalogPage);
  const int32_t catalog_table = catalog == tables_by_tdef_.end() ? -1 : catalog->second;
  for (const CatalogEntry& e : db_.catalog()) {
    const uint32_t id = static_cast<uint32_t>(e.id);
    if (e.names_definition() || id < 3 || id > 0x00FFFFFFu || !InFile(id) || tables_by_tdef_.count(id)) continue;
    if ((*pages_.Page(id))[0] != kPageTableDef) continue;
    try {
      db_.GetTableDef(id);
    } catch (const jet::Error& err) {
      if (err.code() == ErrorCode::kReadFailed) throw;
      continue;  // not a definition that could be given back
    }
    Finding& fd = Error(FindingKind::kCatalog, catalog_table, e.location.page, e.location.row,
                        "the catalog row of '" + e.name + "' has type " + std::to_string(e.type) +
                            ", not 1 (a table), but its id names the table definition on " + PageText(id) +
                            ", which no table row names");
    fd.repair_loses = "";
  }
}

void Verifier::CheckTable(int32_t t) {
  TableState& ts = tables_[t];
  uint32_t tdef_page = ts.entry.tdef_page();
  ts.space.table = ts.entry.name;
  ts.space.system = ts.entry.is_system() || ts.entry.name.rfind("MSys", 0) == 0;
  if (!InFile(tdef_page) || tdef_page < 2) {
    Error(FindingKind::kPageOutOfRange, t, tdef_page, kNoRow,
          "the catalog places the table's definition at " + PageText(tdef_page) + ", which is not in the file");
    return;
  }
  // Start afresh: this worker's claims and long-value bookkeeping are the
  // table's own.
  owners_.Clear();
  lv_rows_used_.clear();
  lv_pages_read_ = PageSet();
  lv_budget_ = 4 * pages_.file_size() + (1u << 20);
  lv_requested_ = 0;
  stream_ = false;
  sorted_.reset();
  sorted_of_ = nullptr;
  if (!ts.def) {
    Finding& fd = Error(FindingKind::kTableDefinition, t, tdef_page, kNoRow,
                        "the table definition cannot be read: " + ts.def_error);
    fd.repairable = false;
    // The chain's first page is still this table's, as far as we know.
    Claim(tdef_page, Owner::kTdef, t, "the definition of table '" + ts.entry.name + "'");
    ts.space.tdef_pages = 1;
    return;
  }
  const TableDef& d = *ts.def;
  for (uint32_t p : d.pages) Claim(p, Owner::kTdef, t, "the definition of table '" + ts.entry.name + "'");
  ts.space.tdef_pages = static_cast<uint32_t>(d.pages.size());
  CheckTableDef(t);
  for (const ColumnDef& c : d.columns) ts.column_slots = std::max<size_t>(ts.column_slots, c.col_num + 1u);
  PrepareKeys(t);
  ReadLongValueMaps(t);

  std::optional<UsageMap> owned = ReadMap(d.usage_map, t, "table '" + ts.entry.name + "'");
  ts.map_rows += 2;
  // Large tables, which are checked in parts, take their turns: three at
  // a time keep every core busy, and the memory in flight (their rows'
  // keys above all) is that of those few, not of every large table.
  struct Turn {
    std::counting_semaphore<>* turns = nullptr;
    ~Turn() {
      if (turns) turns->release();
    }
  } turn;
  if (owned && large_turns_ && open_ && options_.split_pages && owned->pages.size() >= options_.split_pages) {
    large_turns_->acquire();
    turn.turns = large_turns_;
  }
  if (owned) {
    ts.map_read = true;
    ts.map_unread = owned->unread;
    if (owned->bits_past_end)
      Error(FindingKind::kPageOutOfRange, t, page_count_, kNoRow,
            "the table's usage map lists " + std::to_string(owned->bits_past_end) +
                " pages past the end of the file (the file was cut short?)");
    ScanData(t, *owned);
    if (!d.free_map.IsNull()) {
      std::optional<UsageMap> free_map = ReadMap(d.free_map, t, "table '" + ts.entry.name + "' (pages with room)");
      if (free_map)
        for (uint32_t p : free_map->pages)
          if (!owned->Contains(p))
            Error(FindingKind::kUsageMap, t, p, kNoRow,
                  "the table's free-space map lists " + PageText(p) + ", which its owned map does not");
    }
  }
  CheckLongValuePages(t);
  IndexRows(ts);
  CheckIndexes(t);
  keys_.clear();  // memory in proportion to the table's rows: given back now
  keys_.shrink_to_fit();
  sorted_.reset();
  sorted_of_ = nullptr;
  batches_ = {};
  ts.space.live_rows = ts.rows.size();
  if (d.num_rows != ts.rows.size()) {
    Warn(FindingKind::kRowCount, t, d.page, kNoRow,
         "the definition stores a row count of " + std::to_string(d.num_rows) + " but the table has " +
             std::to_string(ts.rows.size()) + " live rows");
  }
  // What grows with the table's rows and pages is given back here: only
  // the claims and the counts are wanted once the table is checked.
  ts.rows = {};
  first_row_on_page_.Clear();
  owners_.Clear();
}

HelperSources::Lease HelperSources::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      Lease p(idle_.back().release(), GiveBack{this});
      idle_.pop_back();
      return p;
    }
  }
  return Lease(new PageSource(open_(), path_, f_, cache_pages_), GiveBack{this});
}

void HelperSources::Return(PageSource* p) {
  std::unique_ptr<PageSource> source(p);
  std::lock_guard<std::mutex> lock(mu_);
  // As many as the parts of the large tables checked at once: enough for
  // the next ones, while the memory kept idle stays small.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(source));
}

void Verifier::StartHelper(HelperPart& part, PageSource* lent) const {
  part.pages = lent ? HelperSources::Lease(lent, HelperSources::GiveBack{}) : sources_->Take();
  part.v = std::make_unique<Verifier>(db_, *part.pages, options_, &part.unused, tables_, /*worker=*/true);
  part.v->page_count_ = page_count_;
  part.v->local_ = &part.out;
  part.v->sources_ = sources_;
}

void Verifier::TakeClaim(int32_t t, TableState::ClaimRecord c) {
  PageOwner& owner = OwnerOf(c.page);
  if (owner.kind == Owner::kNone) {
    owner = PageOwner{c.kind, t};
  }
  Out(t).claims.push_back(std::move(c));
}

void Verifier::MergeClaims(int32_t t) {
  for (const TableState::ClaimRecord& c : tables_[t].claims) {
    PageOwner& o = owners_[c.page];
    if (o.kind == Owner::kNone) {
      o = PageOwner{c.kind, t};
      continue;
    }
    if (c.kind == Owner::kMapHost && (o.kind == Owner::kMapHost || o.kind == Owner::kGlobalMap)) continue;
    if (o.table == t) continue;  // inside one table: reported while checking it
    std::string first = OwnerName(o.kind);
    if (o.table >= 0) first += " of table '" + tables_[o.table].entry.name + "'";
    Error(FindingKind::kPageClaimedTwice, t, c.page, kNoRow,
          PageText(c.page) + " is claimed by " + *c.what + " and already by " + first);
  }
}

void Verifier::CheckTables(const FileOpener& open, const std::vector<int32_t>& todo) {
  unsigned threads = options_.threads ? options_.threads : static_cast<unsigned>(WorkerThreads(8));
  threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, todo.size())));
  if (!open) threads = 1;
  // Workers and their page sources are made here, on this thread; the
  // threads then only run them.
  VerifyReport unused;
  std::counting_semaphore<> large_turns(3);
  HelperSources helper_sources(open, db_.path(), f_, kHelperCachePages);
  std::vector<std::unique_ptr<PageSource>> sources;
  std::vector<std::unique_ptr<Verifier>> workers;
  for (unsigned i = 0; i < threads; ++i) {
    PageSource* pages = &pages_;
    if (threads > 1) {
      sources.push_back(std::make_unique<PageSource>(open(), db_.path(), f_, kWorkerCachePages));
      pages = sources.back().get();
    }
    workers.push_back(std::make_unique<Verifier>(db_, *pages, options_, &unused, tables_, /*worker=*/true));
    workers.back()->page_count_ = page_count_;
    if (threads > 1) {
      workers.back()->open_ = open;
      workers.back()->large_turns_ = &large_turns;
      workers.back()->sources_ = &helper_sources;
    }
    workers.back()->owners_.Reset(page_count_);
    // The tables checked at once share the budget: up to three checked in
    // parts (large_turns), and one per worker checked whole.
    workers.back()->share_ = options_.memory_budget / 4;
    workers.back()->small_share_ = options_.memory_budget / 4 / threads;
  }
  // The largest tables (by their stored row counts) are started first, so
  // that they do not end the run alone; the report does not depend on the
  // order, since the claims are merged in table order afterwards.
  std::vector<int32_t> order = todo;
  auto rows_of = [&](int32_t t) { return tables_[t].def ? uint64_t{tables_[t].def->num_rows} : 0; };
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return rows_of(a) > rows_of(b); });
  std::atomic<size_t> next{0};
  auto work = [&](Verifier& w) {
    for (size_t i; (i = next.fetch_add(1)) < order.size();) w.CheckTable(order[i]);
  };
  if (threads == 1) {
    work(*workers[0]);
    return;
  }
  std::vector<std::exception_ptr> failures(threads);
  std::vector<Task<void>> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.push_back(Launch([&, i] {
      try {
        work(*workers[i]);
      } catch (...) {
        failures[i] = std::current_exception();
        next.store(order.size());  // stop the others soon
      }
    }));
  }
  for (Task<void>& th : pool) th.wait();
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
}

void Verifier::AssembleFindings() {
  auto take = [&](std::vector<Finding>& from) {
    for (Finding& f : from) {
      if (report_.findings.size() >= options_.max_findings) {
        ++report_.suppressed_findings;
        if (f.severity == Severity::kError) ++report_.suppressed_errors;
        continue;
      }
      report_.findings.push_back(std::move(f));
    }
    from.clear();
  };
  take(early_);
  for (TableState& ts : tables_) {
    take(ts.findings);
    report_.suppressed_findings += ts.suppressed;
    report_.suppressed_errors += ts.suppressed_errors;
  }
  take(late_);
}

void Verifier::Run(const FileOpener& open) {
  page_count_ = pages_.page_count();
  owners_.Reset(page_count_);
  if (page_count_ > 0) owners_[0] = PageOwner{Owner::kHeader, -1};
  CheckHeader();
  if (page_count_ > 1) ReadGlobalMap();
  for (const CatalogEntry& e : db_.TableDefinitions()) {
    TableState ts;
    ts.entry = e;
    tables_.push_back(std::move(ts));
  }
  std::map<uint32_t, int32_t>& by_page = tables_by_tdef_;
  std::vector<int32_t> todo;
  for (int32_t t = 0; t < static_cast<int32_t>(tables_.size()); ++t) {
    TableState& ts = tables_[t];
    const CatalogEntry& e = ts.entry;
    if (static_cast<uint32_t>(e.id) > 0x00FFFFFFu) {
      Error(FindingKind::kCatalog, t, kNoPage, kNoRow,
            "the catalog gives the table id " + std::to_string(e.id) + ", which is no page number");
      continue;
    }
    auto [it, fresh] = by_page.emplace(e.tdef_page(), t);
    if (!fresh) {
      Error(FindingKind::kCatalog, t, e.tdef_page(), kNoRow,
            "the catalog gives this table the definition of table '" + tables_[it->second].entry.name + "'");
      continue;
    }
    // Definitions are read here, on one thread (the database caches them).
    if (InFile(e.tdef_page()) && e.tdef_page() >= 2) {
      try {
        ts.def = &db_.GetTableDef(e.tdef_page());
      } catch (const jet::Error& err) {
        if (err.code() == ErrorCode::kReadFailed) throw;
        ts.def_error = err.what();
      }
    }
    todo.push_back(t);
  }
  if (!by_page.count(kCatalogPage))
    Error(FindingKind::kCatalog, -1, kCatalogPage, kNoRow, "the catalog does not list MSysObjects itself");
  CheckReferences(todo);
  CheckTables(open, todo);
  for (int32_t t : todo) MergeClaims(t);
  for (int32_t t : todo)
    for (uint32_t p : tables_[t].stale)
      if (owners_.Get(p).kind == Owner::kNone) owners_[p] = PageOwner{Owner::kStaleIndex, t};
  tables_done_ = true;
  CheckGlobalMapAgainstOwners(open);
  FinishSpace();
  AssembleFindings();
}

}  // namespace verify_internal

namespace {

using verify_internal::TableState;
using verify_internal::Verifier;

// The one handle of a file that cannot hand out others, read by the
// calling thread alone.
class SharedView final : public RandomAccessFile {
 public:
  explicit SharedView(std::shared_ptr<RandomAccessFile> file) : file_(std::move(file)) {}
  size_t Read(uint64_t offset, size_t n, uint8_t* buf) override { return file_->Read(offset, n, buf); }
  uint64_t Size() const override { return file_->Size(); }

 private:
  std::shared_ptr<RandomAccessFile> file_;
};

// Scratch files beside the file checked, or, when its folder takes none
// (a read-only folder), in the system's temporary folder.
class ScratchPlaces final : public ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  std::unique_ptr<ScratchFile> CreateScratchFile(const std::string& near) override {
    try {
      return base()->CreateScratchFile(near);
    } catch (const jet::Error& first) {
      std::error_code ec;
      const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
      if (ec) throw;
      try {
        return base()->CreateScratchFile((dir / "mdbcare-verify").string());
      } catch (const jet::Error&) {
        throw first;
      }
    }
  }
};

VerifyReport Verify(std::unique_ptr<RandomAccessFile> file, const std::string& path, const VerifyOptions& given,
                    const Verifier::FileOpener& open, Env* env) {
  VerifyOptions options = given;
  if (!options.memory_budget) options.memory_budget = VerifyOptions::kDefaultMemoryBudget;
  ScratchPlaces places(options.scratch_env ? options.scratch_env : env ? env : Env::Default());
  options.scratch_env = &places;
  if (options.scratch_near.empty()) options.scratch_near = path;
  VerifyReport report;
  report.path = path;
  OpenOptions open_options;
  if (!options.password.empty()) open_options.password = options.password;
  std::unique_ptr<Database> db;
  try {
    db = Database::OpenFile(std::move(file), path, open_options);
  } catch (const jet::Error& e) {
    if (e.code() != ErrorCode::kCorrupt) throw;
    // The header is readable (otherwise the format would be unrecognised)
    // but the catalog is not: that is damage, reported as such.
    Finding fd;
    fd.severity = Severity::kError;
    fd.kind = FindingKind::kCatalog;
    fd.page = kCatalogPage;
    fd.message = std::string("the catalog (MSysObjects) cannot be read: ") + e.what();
    fd.repairable = false;
    fd.repair_loses = "everything: without the catalog no table can be found";
    report.findings.push_back(std::move(fd));
    return report;
  }
  std::vector<TableState> tables;
  Verifier(*db, db->pages(), options, &report, tables, /*worker=*/false).Run(open);
  return report;
}

}  // namespace

VerifyReport VerifyFile(std::unique_ptr<RandomAccessFile> file, const std::string& path, const VerifyOptions& options) {
  return Verify(std::move(file), path, options, nullptr, nullptr);
}

VerifyReport VerifyOpenFile(std::shared_ptr<RandomAccessFile> file, const std::string& path,
                            const VerifyOptions& options) {
  // Workers read through handles of their own (a handle is not shared
  // between threads), duplicated from the one file: never by name again.
  std::unique_ptr<RandomAccessFile> first = file->Duplicate();
  if (!first) return Verify(std::make_unique<SharedView>(std::move(file)), path, options, nullptr, nullptr);
  return Verify(
      std::move(first), path, options, [file] { return file->Duplicate(); }, nullptr);
}

VerifyReport VerifyDatabase(Env* env, const std::string& path, const VerifyOptions& options) {
  const bool lock = options.lock_shared;
  std::shared_ptr<RandomAccessFile> file = env->OpenForRead(path, lock);
  if (!file->Duplicate())  // a file that cannot be shared: each worker opens the name
    return Verify(
        std::make_unique<SharedView>(std::move(file)), path, options,
        [env, path, lock] { return env->OpenForRead(path, lock); }, env);
  std::unique_ptr<RandomAccessFile> first = file->Duplicate();
  return Verify(
      std::move(first), path, options, [file] { return file->Duplicate(); }, env);
}

}  // namespace jet
