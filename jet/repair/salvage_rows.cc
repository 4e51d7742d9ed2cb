// Row salvage: which rows of a table are kept, and the values and index
// entries of each, read on the cores there are.

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jet/base/error.h"
#include "jet/base/runner.h"
#include "jet/format/ace.h"
#include "jet/format/data_page.h"
#include "jet/format/long_value.h"
#include "jet/format/page_source.h"
#include "jet/format/row.h"
#include "jet/format/text.h"
#include "jet/keys/table_keys.h"
#include "jet/repair/salvager.h"

namespace jet::salvage_internal {

std::unique_ptr<Salvager::RowPlan> Salvager::PlanRows(const TableDef& def) {
  auto plan = std::make_unique<RowPlan>();
  plan->def = &def;
  plan->cols = def.ColumnsByNumber();
  const Keyed& keyed = KeyedOf(def);
  plan->keyed = keyed.positions.size();
  plan->keyed_at.assign(plan->cols.size(), -1);
  for (size_t i = 0; i < keyed.positions.size(); ++i)
    if (keyed.positions[i] < plan->cols.size()) plan->keyed_at[keyed.positions[i]] = static_cast<int>(i);
  for (const RealIndexDef& ri : def.real_indexes) {
    if (UnsupportedIndexReason(f_->version, def, ri))
      plan->keys.emplace_back();
    else
      plan->keys.emplace_back(KeyFor(def, ri));
  }
  return plan;
}

namespace {

bool HasSurrogate(const std::u16string& units) {
  for (char16_t u : units)
    if (u >= 0xD800 && u <= 0xDFFF) return true;
  return false;
}

}  // namespace

void Salvager::ReadKeptRow(const RowPlan& plan, RowReader& r, ByteSpan bytes, RowPointer location, TakenRow* out) {
  const TableDef& def = *plan.def;
  std::string err;
  if (!ParseRowLayout(*f_, def, bytes, &r.layout, &err)) {
    out->lose = "it does not fit the table's definition (" + err + ")";
    return;
  }
  const RowLayout& layout = r.layout;
  out->mask_offset = static_cast<uint16_t>(layout.null_mask_offset);
  out->mask_length = static_cast<uint16_t>(layout.null_mask_length);
  r.values.assign(plan.keyed, Value{});
  r.units.resize(plan.keyed);
  r.unit_of.assign(plan.keyed, nullptr);
  // The columns in the order a full decoding of the row takes them, so
  // that the first problem met is the one a reader meets; only the values
  // an index uses are decoded, the others are proven readable.
  try {
    for (size_t k = 0; k < plan.cols.size(); ++k) {
      const ColumnDef& c = *plan.cols[k];
      const int at = plan.keyed_at[k];
      FieldBytes fb;
      if (!LocateField(*f_, c, layout, bytes, &fb, &err))
        throw Error(ErrorCode::kCorrupt, "row of the table at page " + std::to_string(def.page) + ": " + err);
      Value v;
      if (!c.is_long_value()) {
        // Text that is not calculated always decodes: decoded only for a
        // key, as UTF-16 units where the key encoder takes them.
        const bool plain_text = c.type == kTypeText && !c.calculated();
        if (plain_text && at < 0) continue;
        // Another value that no index uses and that is not calculated
        // decodes unless it is too short for its type: only then is it
        // decoded (for the reason).
        if (at < 0 && !c.calculated() &&
            (!fb.present || c.type == kTypeBoolean || fb.bytes.size() >= FixedTypeSize(c.type)))
          continue;
        if (plain_text && f_->jet4() && fb.present && !fb.bytes.empty()) {
          std::u16string& units = r.units[at];
          units.clear();
          AppendJet4TextUnits(fb.bytes, &units);
          if (!HasSurrogate(units)) {
            Value& t = r.values[at];
            t = Value::Null(c.type);
            t.null = false;
            r.unit_of[at] = &units;
            continue;
          }
        }
        v = DecodeFixedOrVarValue(*f_, c, fb, db_->header().code_page);
      } else {
        v = Value::Null(c.type);
        if (fb.present) {
          v.null = false;
          if (!fb.bytes.empty()) {
            v.lv = ParseLongValueRef(fb.bytes);
            if (!v.lv.valid) {
              v.error = "invalid long-value header";
            } else {
              // Read whole to prove it readable; decoded only for a key.
              LongValueData data = ReadLongValue(*r.pages, v.lv);
              v.error = std::move(data.error);
              ByteSpan value(data.bytes);
              if (c.calculated() && !UnwrapCalculatedValue(value, &value) && v.error.empty())
                v.error = "calculated value of " + std::to_string(value.size()) + " bytes has no valid wrapper";
              if (at >= 0) {
                if (c.is_long_text())
                  v.text = f_->jet4() ? DecodeJet4Text(value) : DecodeCodePage(value, db_->header().code_page);
                else
                  v.bytes.assign(value.begin(), value.end());
              }
            }
            v.lv.inline_data = {};
          }
        }
      }
      // A value that cannot be read whole becomes NULL where the row's
      // null mask has its bit.
      if (!v.error.empty() && c.col_num / 8 < layout.null_mask_length) {
        out->lost_values.emplace_back(k, v.error);
        v = Value::Null(v.type);
      }
      if (at >= 0) r.values[at] = std::move(v);
    }
  } catch (const Error& x) {
    out->lose = std::string("it cannot be decoded (") + x.what() + ")";
    return;
  }
  for (size_t i = 0; i < plan.keys.size(); ++i) {
    const size_t length_at = out->entries.size();
    out->entries.resize(length_at + 2);
    const std::optional<IndexKeyDef>& keydef = plan.keys[i];
    const bool holds = keydef ? IndexHoldsRow(*keydef, r.values) : HoldsRow(def, def.real_indexes[i], r.values);
    if (!holds) {
      StoreU16(out->entries.data() + length_at, TakenRow::kNoEntry);
      continue;
    }
    if (keydef) {
      AppendIndexKey(*keydef, r.values, r.unit_of, &out->entries);
      out->entries.push_back(static_cast<uint8_t>(location.page >> 16));
      out->entries.push_back(static_cast<uint8_t>(location.page >> 8));
      out->entries.push_back(static_cast<uint8_t>(location.page));
      out->entries.push_back(location.row);
    } else {
      out->entries.resize(out->entries.size() + 4);
      StoreU32(out->entries.data() + out->entries.size() - 4, location.Stored());
    }
    const size_t n = out->entries.size() - length_at - 2;
    if (n >= TakenRow::kNoEntry) throw Error(ErrorCode::kInternal, "an index entry longer than a page");
    StoreU16(out->entries.data() + length_at, static_cast<uint16_t>(n));
  }
}

void Salvager::Keep(const Pending& p, KeptTable* kept) { kept->rows.push_back({p.at, p.data}); }

EntryList Salvager::RunOf(const RowPlan& plan, const std::vector<TakenRow>& taken, size_t index) {
  // Where each row's entry of this index is (after the entries of the
  // indexes before it), or nothing when the row is lost or has none.
  auto entry_of = [&](const TakenRow& t) -> std::optional<ByteSpan> {
    if (!t.lose.empty()) return std::nullopt;
    const uint8_t* at = t.entries.data();
    for (size_t k = 0;; ++k) {
      const uint16_t n = LoadU16(at);
      at += 2;
      if (k == index) {
        if (n == TakenRow::kNoEntry) return std::nullopt;
        return ByteSpan(at, n);
      }
      if (n != TakenRow::kNoEntry) at += n;
    }
  };
  size_t n = 0, bytes = 0;
  for (const TakenRow& t : taken)
    if (auto e = entry_of(t)) {
      ++n;
      bytes += e->size();
    }
  EntryList run;
  run.Reserve(n, bytes);
  for (const TakenRow& t : taken)
    if (auto e = entry_of(t)) run.Append(*e);
  return plan.keys[index] ? SortedRun(std::move(run)) : run;
}

void Salvager::AddRuns(const RowPlan& plan, std::vector<EntryList>& runs, KeptTable* into) {
  for (size_t i = 0; i < runs.size(); ++i) {
    if (plan.keys[i]) {
      entries_->AddRun(into->lists[i], std::move(runs[i]));
      continue;
    }
    EntryList& stored = into->stored[i];
    for (size_t k = 0; k < runs[i].size(); ++k) stored.Append(runs[i][k]);
  }
}

void Salvager::OpenReaders() {
  if (!readers_.empty()) return;
  readers_.resize(threads_);
  for (RowReader& r : readers_) {
    std::unique_ptr<RandomAccessFile> file = db_->pages().DuplicateFile();
    if (!file) throw Error(ErrorCode::kInternal, "salvage needs a file it can read beside the database");
    r.pages = std::make_unique<PageSource>(std::move(file), db_->pages().path(), *f_, 64);
  }
}

void Salvager::ReadRows(const RowPlan& plan, const std::vector<Pending>& rows, std::vector<TakenRow>* out,
                        KeptTable* into, const std::vector<TakenRow>* previous) {
  OpenReaders();
  // The results of an earlier batch are reused, their buffers kept.
  out->resize(rows.size());
  constexpr size_t kBlock = 64;
  const size_t blocks = (rows.size() + kBlock - 1) / kBlock;
  // The runs of `previous` first, one job per index, then the rows in
  // blocks, all on the same threads.
  const size_t indexes = previous && !previous->empty() ? plan.keys.size() : 0;
  std::vector<EntryList> runs(indexes);
  std::vector<std::exception_ptr> failed = ForEachOnThreads(indexes + blocks, threads_, [&](size_t b, size_t w) {
    if (b < indexes) {
      runs[b] = RunOf(plan, *previous, b);
      return;
    }
    b -= indexes;
    for (size_t i = b * kBlock; i < rows.size() && i < (b + 1) * kBlock; ++i) {
      const Pending& p = rows[i];
      TakenRow& t = (*out)[i];
      t.lose.clear();
      t.lost_values.clear();
      t.entries.clear();
      ReadKeptRow(plan, readers_[w], ByteSpan(*p.page).subspan(p.start, p.length), p.at, &t);
    }
  });
  for (const std::exception_ptr& x : failed)
    if (x) std::rethrow_exception(x);
  if (indexes > 0) AddRuns(plan, runs, into);
}

void Salvager::TakeEntries(const RowPlan& plan, const std::vector<TakenRow>& taken, KeptTable* into) {
  if (taken.empty()) return;
  std::vector<EntryList> runs(plan.keys.size());
  std::vector<std::exception_ptr> failed =
      ForEachOnThreads(runs.size(), threads_, [&](size_t i, size_t) { runs[i] = RunOf(plan, taken, i); });
  for (const std::exception_ptr& x : failed)
    if (x) std::rethrow_exception(x);
  AddRuns(plan, runs, into);
}

void Salvager::SalvageRows(const CatalogEntry& e, const TableDef& def, KeptTable* kept_table, PageSet* accepted_out) {
  PageSource& ps = db_->pages();
  const size_t lost_before = out_.lost.size();
  std::vector<uint32_t> candidates;
  bool map_complete = false;  // the map told about every page of the file
  const size_t rows_before = kept_table->rows.size();
  kept_table->lists.clear();
  for (size_t i = 0; i < def.real_indexes.size(); ++i) kept_table->lists.push_back(entries_->AddList());
  kept_table->stored.resize(def.real_indexes.size());
  try {
    UsageMap map = ReadUsageMap(ps, def.usage_map);
    candidates = map.pages;
    if (map.bits_past_end > 0)
      Lost(FindingKind::kPageOutOfRange, e.name, kNoPage, kNoRow,
           std::to_string(map.bits_past_end) + " data page(s) of table '" + e.name +
               "' lie past the end of the file; the rows on them are lost");
    for (const std::string& p : map.problems)
      Fixed(FindingKind::kUsageMapFormat, e.name, def.usage_map.page, "usage map of table '" + e.name + "': " + p);
    std::vector<uint32_t> unlisted = UnlistedPagesToKeep(e, def, map);
    candidates.insert(candidates.end(), unlisted.begin(), unlisted.end());
    map_complete = map.unread.empty() && map.bits_past_end == 0;
  } catch (const Error& err) {
    candidates = PagesOwnedBy(def.page);
    Fixed(FindingKind::kUsageMapFormat, e.name, def.usage_map.page,
          "the usage map of table '" + e.name + "' cannot be read (" + err.what() +
              "); its data pages were found by their headers");
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  auto is_table_page = [&](uint32_t p, const DataPage& dp) {
    (void)p;
    return dp.type == kPageData && dp.owner == def.page && dp.error.empty();
  };
  const std::unique_ptr<RowPlan> plan = PlanRows(def);
  PageSet accepted;
  std::vector<RowPointer> copies;  // moved-to copies met on the pages
  std::set<uint32_t> targets;      // where the table's moved-row pointers lead
  auto lose_now = [&](RowPointer at, const std::string& why) {
    DeleteSlot(at);
    Lost(FindingKind::kRowStructure, e.name, at.page, at.row,
         "row " + std::to_string(at.row) + " on page " + std::to_string(at.page) + " of table '" + e.name +
             "' is lost: " + why);
  };
  // Keeps a row read by ReadKeptRow, or loses it when it does not fit the
  // definition. A value that cannot be read whole becomes NULL (its
  // null-mask bit cleared in the row's stored bytes).
  auto keep = [&](const Pending& p, const TakenRow& t) {
    if (!t.lose.empty()) {
      lose_now(p.at, t.lose);
      return false;
    }
    for (const auto& [k, why] : t.lost_values) {
      const ColumnDef& c = *plan->cols[k];
      uint8_t* row = PageBytes(p.data.page) + p.start;
      row[t.mask_offset + c.col_num / 8] &= static_cast<uint8_t>(~(1u << (c.col_num % 8)));
      Lost(FindingKind::kLongValue, e.name, p.at.page, p.at.row,
           "the value of column '" + c.name + "' in row " + std::to_string(p.at.row) + " on page " +
               std::to_string(p.at.page) + " of table '" + e.name + "' is lost (" + why + "); it is now empty");
    }
    Keep(p, kept_table);
    return true;
  };
  // Rows to keep are read in batches on the cores there are, and kept (or
  // lost) in the order they were met, so that the image and the findings
  // are the same whatever the number of threads. A full batch is read
  // while this thread keeps the batch before it and walks the pages on to
  // the next one (the readers have handles of their own, read only the
  // file's pages and change nothing shared; keeping changes only the
  // image and this thread's state). Anything else the walk reports first
  // keeps every batch before it.
  std::vector<Pending> pending, reading, done;
  std::vector<TakenRow> taken, read, done_read;
  Task<void> in_flight;  // reads `reading` into `read`; destroyed (waited for) first
  auto drain = [&] {
    if (!in_flight.valid()) return;
    in_flight.get();
    done_read.clear();  // its entries were taken while `reading` was read
    TakeEntries(*plan, read, kept_table);
    for (size_t i = 0; i < reading.size(); ++i) keep(reading[i], read[i]);
    reading.clear();
  };
  auto flush = [&] {
    drain();
    if (pending.empty()) return;
    CheckCancel();
    ReadRows(*plan, pending, &taken, kept_table, nullptr);
    TakeEntries(*plan, taken, kept_table);
    for (size_t i = 0; i < pending.size(); ++i) keep(pending[i], taken[i]);
    pending.clear();
  };
  auto lose = [&](RowPointer at, const std::string& why) {
    flush();
    lose_now(at, why);
  };
  auto take = [&](RowPointer at, RowPointer data, const Slot& ds, PageRef page) {
    pending.push_back({at, data, ds.start, ds.length(), std::move(page)});
    if (pending.size() < row_batch_) return;
    if (in_flight.valid()) {
      in_flight.get();
      done.swap(reading);
      done_read.swap(read);
    }
    CheckCancel();
    reading.swap(pending);
    // The batch kept now (done_read) gives its entries while this one is
    // read.
    in_flight = Launch([&] { ReadRows(*plan, reading, &read, kept_table, &done_read); });
    for (size_t i = 0; i < done.size(); ++i) keep(done[i], done_read[i]);
    done.clear();
  };
  for (uint32_t p : candidates) {
    if (p < 3 || tdef_pages_.count(p)) {
      Fixed(
          FindingKind::kUsageMap, e.name, p,
          "the usage map of table '" + e.name + "' listed page " + std::to_string(p) + ", which is no data page of it");
      continue;
    }
    PageRef page = ps.Page(p);
    DataPage dp = ParseDataPage(*f_, *page);
    if (!is_table_page(p, dp)) {
      if (dp.type == kPageData && dp.error.empty() && (kept_ids_.count(dp.owner) || dp.owner == kLvalOwner)) {
        Fixed(FindingKind::kUsageMap, e.name, p,
              "the usage map of table '" + e.name + "' listed page " + std::to_string(p) +
                  ", which belongs to another structure");
      } else if (dp.owner == kLvalOwner) {
        // Another type with a long-value page's header (type 9 pages that
        // Access leaves among its free pages): nothing of this table.
        Fixed(FindingKind::kUsageMap, e.name, p,
              "the usage map of table '" + e.name + "' listed page " + std::to_string(p) +
                  ", an old long-value page (type " + std::to_string(dp.type) + ") that holds none of its rows");
      } else {
        flush();
        Lost(FindingKind::kPageType, e.name, p, kNoRow,
             "data page " + std::to_string(p) + " of table '" + e.name + "' cannot be read (" +
                 (dp.error.empty() ? "it is no data page of the table" : dp.error) + "); the rows on it are lost");
      }
      continue;
    }
    accepted.Add(p);
    // Which slots can be read is ParseDataPage's judgement (Slot::bounds),
    // the verifier's too.
    for (size_t i = 0; i < dp.slots.size(); ++i) {
      const Slot& s = dp.slots[i];
      RowPointer at{p, static_cast<uint8_t>(i)};
      if (s.deleted()) continue;
      if (s.moved_copy()) {
        if (s.sound()) copies.push_back(at);
        continue;
      }
      if (deleted_.count(at.Stored())) continue;
      if (!s.sound()) {
        lose(at, SlotFault(s));
        continue;
      }
      RowPointer data = at;
      Slot ds = s;
      PageRef data_page = page;
      if (s.moved()) {
        auto b = SlotBytes(dp, *page, static_cast<unsigned>(i));
        if (!b || b->size() < 4) {
          lose(at, "its moved-row pointer is cut short");
          continue;
        }
        data = RowPointer::FromStored(LoadU32(b->data()));
        targets.insert(data.Stored());
        bool ok = false;
        if (data.page != p && ps.HasPage(data.page) &&
            std::binary_search(candidates.begin(), candidates.end(), data.page)) {
          PageRef tp = ps.Page(data.page);
          DataPage tdp = ParseDataPage(*f_, *tp);
          if (is_table_page(data.page, tdp) && data.row < tdp.slots.size() && tdp.slots[data.row].moved_copy() &&
              tdp.slots[data.row].sound()) {
            ds = tdp.slots[data.row];
            data_page = tp;
            ok = true;
          }
        } else if (data.page == p && data.row < dp.slots.size() && dp.slots[data.row].moved_copy() &&
                   dp.slots[data.row].sound()) {
          ds = dp.slots[data.row];
          ok = true;
        }
        if (!ok) {
          std::string where = "row " + std::to_string(data.row) + " of page " + std::to_string(data.page);
          // A page that names the table in its header but is none of the
          // table's pages belongs to another state of the table than the
          // map (the one the indexes and the row count describe).
          const bool unlisted = data.page != p && ps.HasPage(data.page) &&
                                !std::binary_search(candidates.begin(), candidates.end(), data.page) &&
                                is_table_page(data.page, ParseDataPage(*f_, *ps.Page(data.page)));
          lose(at, "its moved-row pointer leads to " + where +
                       (unlisted ? ", a page whose header names the table but which is none of its pages"
                                 : ", which is no moved-to copy of a row of the table"));
          continue;
        }
      }
      take(at, data, ds, std::move(data_page));
    }
  }
  flush();
  // A moved-to copy that no pointer reaches is the row itself when its
  // pointer was lost with a damaged page or slot of this table: it comes
  // back as a plain row. In a table that lost nothing such a copy is what
  // a row moved again or deleted left behind, and stays out.
  // The index entries of such a row name its lost pointer: where an index
  // must keep its stored entries (keys the encoder cannot make), the row
  // would have none, and it is lost with that reason.
  std::optional<std::string> unencodable;
  for (const RealIndexDef& ri : def.real_indexes)
    if (!unencodable) unencodable = UnsupportedIndexReason(f_->version, def, ri);
  if (out_.lost.size() > lost_before)
    for (RowPointer at : copies) {
      if (targets.count(at.Stored()) || deleted_.count(at.Stored())) continue;
      if (unencodable) {
        lose(at,
             "its moved-row pointer was lost; its data survive at its moved-to copy, but an index of the table "
             "cannot be rebuilt to name it (" +
                 *unencodable + ")");
        continue;
      }
      PageRef page = ps.Page(at.page);
      DataPage dp = ParseDataPage(*f_, *page);
      uint8_t* slot = PageBytes(at.page) + f_->data_header_length + 2 * size_t{at.row};
      StoreU16(slot, static_cast<uint16_t>(LoadU16(slot) & ~0x8000u));
      pending.push_back({at, at, dp.slots[at.row].start, dp.slots[at.row].length(), page});
      ReadRows(*plan, pending, &taken, kept_table, nullptr);
      TakeEntries(*plan, taken, kept_table);
      const bool kept_row = keep(pending[0], taken[0]);
      pending.clear();
      if (kept_row)
        Fixed(FindingKind::kMovedRow, e.name, at.page,
              "row " + std::to_string(at.row) + " on page " + std::to_string(at.page) + " of table '" + e.name +
                  "' had lost the pointer to it; it was brought back from its moved-to copy");
    }
  *accepted_out = std::move(accepted);
  // Rows on pages nobody can find any more are named by their number.
  const uint64_t kept = kept_table->rows.size() - rows_before;
  if (!map_complete && kept < def.num_rows)
    Lost(FindingKind::kUsageMap, e.name, kNoPage, kNoRow,
         "of the " + std::to_string(def.num_rows) + " rows the definition of table '" + e.name + "' counts, " +
             std::to_string(kept) + " came back; the other " + std::to_string(def.num_rows - kept) +
             " are lost (any named above among them): their pages lie past the end of the file or where the "
             "table's usage map cannot be read");
}

}  // namespace jet::salvage_internal
