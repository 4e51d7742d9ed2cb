// The verifier's checks of a table's rows: the long-value column maps,
// the data pages the table's map lists (slot table, free space, moved
// rows), every live row against the table's definition, its memo and OLE
// values followed to their end, and the key each row encodes to for every
// real index, kept for the index walks. A large table's pages are scanned
// in parts by helpers and merged in page order.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "jet/base/error.h"
#include "jet/format/data_page.h"
#include "jet/format/long_value.h"
#include "jet/format/row.h"
#include "jet/format/text.h"
#include "jet/verify/verify_internal.h"

namespace jet::verify_internal {

void Verifier::ReadLongValueMaps(int32_t t) {
  TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  lv_pages_.clear();
  for (const LongValueMaps& m : d.lv_maps) {
    const ColumnDef* c = d.FindColumn(m.col_num);
    if (!c || !c->is_long_value()) continue;
    std::string what = "column '" + c->name + "'";
    std::optional<UsageMap> owned = ReadMap(m.owned, t, what);
    if (!owned) continue;
    ts.map_rows += 2;
    if (owned->bits_past_end)
      Error(FindingKind::kPageOutOfRange, t, page_count_, kNoRow,
            "the long-value map of " + what + " lists " + std::to_string(owned->bits_past_end) +
                " pages past the end of the file");
    // The pages are read when the values reach them, and the rest after
    // the rows (CheckLongValuePages): each is read once.
    std::vector<uint32_t>& mine = lv_pages_[m.col_num];
    const std::string claim = "the long values of " + what;
    for (uint32_t p : owned->pages)
      if (Claim(p, Owner::kLongValue, t, claim)) mine.push_back(p);
    if (!m.free.IsNull()) {
      std::optional<UsageMap> free_map = ReadMap(m.free, t, what + " (pages with room)");
      if (free_map)
        for (uint32_t p : free_map->pages)
          if (!owned->Contains(p))
            Error(FindingKind::kUsageMap, t, p, kNoRow,
                  "the free-space map of " + what + " lists " + PageText(p) + ", which its owned map does not");
    }
  }
  for (const ColumnDef& c : d.columns)
    if (c.is_long_value() && !d.FindLongValueMaps(c.col_num))
      Warn(FindingKind::kTableDefinition, t, d.page, kNoRow,
           "memo/OLE column '" + c.name + "' has no long-value map; its pages are listed nowhere")
          .repairable = false;  // a map record is not added to a definition
}

void Verifier::CheckLongValuePages(int32_t t) {
  TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  for (const auto& [col_num, pages] : lv_pages_) {
    const ColumnDef* c = d.FindColumn(col_num);
    for (uint32_t p : pages) {
      if (!lv_pages_read_.Contains(p)) {
        PageRef page = pages_.Page(p);
        const uint8_t* b = page->data();
        if (b[0] != kPageData || DataPageOwner(ByteSpan(*page)) != kLvalOwner) {
          Error(b[0] == kPageData ? FindingKind::kUsageMap : FindingKind::kPageType, t, p, kNoRow,
                "the long-value map of column '" + c->name + "' lists " + PageText(p) +
                    ", which is not a long-value page");
          continue;
        }
      }
      ts.space.long_value_pages++;
      ts.space.long_value_capacity += f_.page_size - f_.data_header_length;
    }
  }
}

void Verifier::ScanData(int32_t t, const UsageMap& map) {
  TableState& ts = tables_[t];
  // Claim every listed page first, so that moved-row pointers can be
  // checked against the table's whole page set; each page is then read
  // once, by the scan, which checks its type and owner.
  const std::string what = "table '" + ts.entry.name + "'";
  for (uint32_t p : map.pages)
    if (Claim(p, Owner::kData, t, what)) ts.data_pages.push_back(p);
  // The keys of the rows are held while they fit the table's share of the
  // memory budget; beyond it they go to sorted entries (verify_stream.cc),
  // to which the parts of a split scan add side by side.
  key_quota_ = ShareOf(t);
  if (Split(t)) StartSorted(t);
  MovedRows moved;
  if (!ScanInParts(t, &moved)) {
    moved = MovedRows();
    // Afresh, without what the parts gave.
    stream_ = false;
    sorted_.reset();
    sorted_of_ = nullptr;
    ScanPages(t, 0, ts.data_pages.size(), &moved);
  }
  if (!stream_) {
    sorted_.reset();
    sorted_of_ = nullptr;
  }
  // Moved-to copies nothing points to are leftovers of rows moved again
  // or deleted: dead bytes, not damage.
  for (auto [page, slot] : moved.copies) {
    if (moved.targets.count(RowPointer{page, slot}.Stored())) continue;
    Warn(FindingKind::kMovedRow, t, page, slot,
         "a moved-to copy of a row that no moved row points to (left over; its bytes are reclaimable)");
  }
}

void Verifier::ScanPages(int32_t t, size_t begin, size_t end, MovedRows* moved) {
  const TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  TableState& out = Out(t);
  const size_t header = f_.data_header_length;
  std::unordered_set<uint32_t>& moved_targets = moved->targets;
  std::vector<std::pair<uint32_t, uint8_t>>& copies = moved->copies;
  expected_rows_ = ts.data_pages.empty() ? 0 : uint64_t{d.num_rows} * (end - begin) / ts.data_pages.size();
  // The stored count may be wrong: that only makes the list grow as it
  // would without it, or leaves a part of the room it takes unused.
  out.rows.Reserve(static_cast<size_t>(std::min<uint64_t>(expected_rows_, RowList::kChunk)));
  for (size_t at = begin; at < end; ++at) {
    const uint32_t p = ts.data_pages[at];
    PageRef ref = pages_.Page(p);
    ByteSpan page(*ref);
    if (!IsTableDataPage(d, page)) {
      if (page[0] != kPageData)
        Error(FindingKind::kPageType, t, p, kNoRow,
              "the table's usage map lists " + PageText(p) + ", which is not a data page: " + WhatPageHolds(p));
      else
        Error(FindingKind::kUsageMap, t, p, kNoRow,
              "the table's usage map lists " + PageText(p) + ", which is not a page of the table: " + WhatPageHolds(p));
      continue;
    }
    out.listed_rows += CountedRows(f_, page);
    DataPage& dp = page_slots_;
    ParseDataPageInto(f_, page, &dp);
    out.space.data_pages++;
    out.space.data_capacity += f_.page_size - header;
    if (!dp.error.empty()) Error(FindingKind::kRowOffset, t, p, kNoRow, "the slot table: " + dp.error);
    const size_t table_end = header + 2 * dp.slots.size();
    uint64_t used = 0;
    bool layout_ok = dp.error.empty();
    // The slot table as ParseDataPage judges it (salvage loses exactly
    // the live rows reported here). A deleted slot is reported only when
    // its own offset is wrong: its bytes are nobody's.
    for (unsigned i = 0; i < dp.slots.size(); ++i) {
      const Slot& s = dp.slots[i];
      used += s.length();
      if (s.sound()) continue;
      layout_ok = false;
      const int row = static_cast<int>(i);
      switch (s.bounds) {
        case SlotBounds::kSound:
          break;
        case SlotBounds::kOutside:
          Error(FindingKind::kRowOffset, t, p, row,
                "row offset " + std::to_string(s.start) + " lies outside the row area " + std::to_string(table_end) +
                    ".." + std::to_string(f_.page_size));
          break;
        case SlotBounds::kEndUnknown:
          if (!s.deleted())
            Error(FindingKind::kRowOffset, t, p, row,
                  "the row's end is unknown: the offset of the slot before it lies outside the row area");
          break;
        case SlotBounds::kPastEnd:
          Error(FindingKind::kRowsOverlap, t, p, row,
                "the row starts at " + std::to_string(s.start) + ", inside the row before it (which starts at " +
                    std::to_string(s.end) + ")");
          break;
        case SlotBounds::kShared:
          Error(FindingKind::kRowsOverlap, t, p, row,
                "the row's bytes " + std::to_string(s.start) + ".." + std::to_string(s.end) + " overlap those of row " +
                    std::to_string(s.shared_with));
          break;
      }
    }
    if (layout_ok && dp.free_space != f_.page_size - table_end - used)
      Warn(FindingKind::kPageFreeSpace, t, p, kNoRow,
           "the page says it has " + std::to_string(dp.free_space) + " free bytes; its rows leave " +
               std::to_string(f_.page_size - table_end - used));
    for (unsigned i = 0; i < dp.slots.size(); ++i) {
      const Slot& s = dp.slots[i];
      if (s.sound() && s.moved_copy()) copies.emplace_back(p, static_cast<uint8_t>(i));
      if (!s.sound() || s.deleted() || s.moved_copy()) continue;
      ByteSpan row = page.subspan(s.start, s.end - s.start);
      RowPointer addr{p, static_cast<uint8_t>(i)};
      if (!s.moved()) {
        CheckRow(t, p, i, row, addr);
        continue;
      }
      // A moved row: its first 4 bytes point to the moved-to copy.
      if (row.size() < 4) {
        Error(FindingKind::kMovedRow, t, p, static_cast<int>(i),
              "a moved row holds " + std::to_string(row.size()) + " bytes, too few for its pointer");
        continue;
      }
      RowPointer to = RowPointer::FromStored(LoadU32(row.data()));
      PageRef tref;
      if (std::binary_search(ts.data_pages.begin(), ts.data_pages.end(), to.page)) tref = pages_.Page(to.page);
      if (!tref || !IsTableDataPage(d, ByteSpan(*tref))) {
        // A page whose header names this table but that its map leaves
        // out: the map and the pages tell two states of the table apart.
        const bool ours = !tref && InFile(to.page) && IsTableDataPage(d, ByteSpan(*pages_.Page(to.page)));
        Error(FindingKind::kMovedRow, t, p, static_cast<int>(i),
              "the moved row points to " + PointerText(to) +
                  (ours ? ", a page whose header names this table but which the table's usage map does not list"
                        : ", which is not a data page of the table: " + WhatPageHolds(to.page)));
        continue;
      }
      ByteSpan tpage(*tref);
      DataPage& tdp = target_slots_;
      ParseDataPageInto(f_, tpage, &tdp);
      if (to.row >= tdp.slots.size() || !tdp.slots[to.row].sound() || !tdp.slots[to.row].moved_copy()) {
        Error(FindingKind::kMovedRow, t, p, static_cast<int>(i),
              "the moved row points to " + PointerText(to) + ", which is not a moved-to copy");
        continue;
      }
      if (!moved_targets.insert(to.Stored()).second) {
        Error(FindingKind::kMovedRow, t, p, static_cast<int>(i),
              "the moved row points to " + PointerText(to) + ", which another moved row already points to");
        continue;
      }
      const Slot& ts2 = tdp.slots[to.row];
      CheckRow(t, p, i, tpage.subspan(ts2.start, ts2.end - ts2.start), addr);
    }
  }
  if (stream_) FlushBatches();
}

bool Verifier::ScanInParts(int32_t t, MovedRows* moved) {
  if (!Split(t)) return false;
  TableState& ts = tables_[t];
  const size_t n = ts.data_pages.size();
  // Two parts at least: a table just past the threshold is split too, its
  // scan being the longest stretch of a small file's check. At most as
  // many as the run has threads: a part no core is left for only adds a
  // helper, its page source and its buffers.
  const size_t threads = options_.threads ? options_.threads : WorkerThreads(kMaxParts);
  const size_t parts =
      std::min({kMaxParts, std::max<size_t>(2, threads), n, std::max<size_t>(2, n / options_.split_pages)});
  if (parts < 2) return false;
  struct Part : HelperPart {
    MovedRows moved;
  };
  std::vector<Part> ps(parts);
  for (Part& part : ps) {
    StartHelper(part);
    ShareKeyState(*part.v);
    part.v->key_quota_ = key_quota_ / parts;
    part.v->lv_pages_read_ = PageSet();
  }
  std::vector<std::exception_ptr> failed =
      RunBeside(parts, [&](size_t k) { ps[k].v->ScanPages(t, n * k / parts, n * (k + 1) / parts, &ps[k].moved); });
  // The parts saw each other's work only through the long-value rows and
  // moved-to copies they reached, and the shared budget of long-value
  // bytes: when none of that was shared or exhausted, one thread would
  // have found exactly what the parts found.
  uint64_t requested = 0;
  RowSet lv_rows;
  std::unordered_set<uint32_t> targets;
  for (size_t k = 0; k < parts; ++k) {
    if (failed[k]) return false;
    requested += ps[k].v->lv_requested_;
    // Each part's set is given back once merged (the first one becomes
    // the merged set), so that the sets are not held twice.
    if (k == 0)
      lv_rows = std::move(ps[k].v->lv_rows_used_);
    else if (!lv_rows.Merge(ps[k].v->lv_rows_used_))
      return false;
    ps[k].v->lv_rows_used_ = RowSet();
    for (uint32_t r : ps[k].moved.targets)
      if (!targets.insert(r).second) return false;
  }
  if (requested > lv_budget_) return false;
  const uint64_t budget = lv_budget_;
  // The parts' keys stay in memory only when all of them did and they fit
  // the table's share together; otherwise every part's go to the sorted
  // entries.
  size_t held = 0;
  bool streamed = false;
  for (Part& part : ps) {
    held += part.v->KeysHeld();
    streamed = streamed || part.v->stream_;
  }
  if (streamed || held > key_quota_) {
    for (Part& part : ps)
      if (!part.v->stream_) part.v->StreamHeldKeys(part.out.rows);
    stream_ = true;
  }
  for (Part& part : ps) {
    TableState& o = part.out;
    ts.rows.Append(std::move(o.rows));
    ts.unknown_keys.insert(ts.unknown_keys.end(), o.unknown_keys.begin(), o.unknown_keys.end());
    // The part's keys stay where it built them.
    for (size_t r = 0; r < keys_.size(); ++r) keys_[r].Append(std::move(part.v->keys_[r]));
    ts.listed_rows += o.listed_rows;
    lv_pages_read_.Merge(part.v->lv_pages_read_);
    part.v->lv_pages_read_ = PageSet();
    ts.space.data_pages += o.space.data_pages;
    ts.space.data_capacity += o.space.data_capacity;
    ts.space.live_row_bytes += o.space.live_row_bytes;
    ts.space.live_long_value_bytes += o.space.live_long_value_bytes;
    ts.max_row_length = std::max(ts.max_row_length, o.max_row_length);
    ts.lv_small_bytes += o.lv_small_bytes;
    ts.lv_small_count += o.lv_small_count;
    ts.lv_max_small = std::max(ts.lv_max_small, o.lv_max_small);
    ts.lv_chain_pages += o.lv_chain_pages;
    for (Finding& fd : o.findings) Admit(t, std::move(fd));
    moved->copies.insert(moved->copies.end(), part.moved.copies.begin(), part.moved.copies.end());
    lv_budget_ -= std::min(lv_budget_, budget - part.v->lv_budget_);
  }
  moved->targets = std::move(targets);
  lv_rows_used_ = std::move(lv_rows);
  lv_requested_ += requested;
  return true;
}

void Verifier::CheckRow(int32_t t, uint32_t page, unsigned slot, ByteSpan row, RowPointer addr) {
  TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  RowLayout& layout = layout_;
  std::string err;
  if (!ParseRowLayout(f_, d, row, &layout, &err)) {
    Error(FindingKind::kRowStructure, t, page, static_cast<int>(slot), "the row does not fit the table: " + err);
    return;
  }
  if (layout.col_count > d.max_cols) {
    Error(FindingKind::kRowStructure, t, page, static_cast<int>(slot),
          "the row has " + std::to_string(layout.col_count) + " columns, the table at most " +
              std::to_string(d.max_cols));
    return;
  }
  if (layout.var_count > d.num_var_cols) {
    Error(FindingKind::kRowStructure, t, page, static_cast<int>(slot),
          "the row has " + std::to_string(layout.var_count) + " variable columns, the table at most " +
              std::to_string(d.num_var_cols));
    return;
  }
  bool ok = true;
  // Sized by the live columns, not by max_cols: a damaged count must not
  // make every row cost 65535 steps.
  std::vector<uint8_t>& present = present_;
  present.assign(ts.column_slots, false);
  for (const ColumnDef& c : d.columns) {
    FieldBytes fb;
    if (!LocateField(f_, c, layout, row, &fb, &err)) {
      Error(FindingKind::kRowStructure, t, page, static_cast<int>(slot), "column '" + c.name + "': " + err);
      ok = false;
      break;
    }
    if (c.col_num < present.size()) present[c.col_num] = fb.present;
    // A value some index key is made of: decoded as Database::DecodeRow
    // does (a memo's text once its value has been followed below).
    const int key_at = key_slot_[static_cast<size_t>(&c - d.columns.data())];
    if (key_at >= 0) SetKeyValue(c, key_at, fb);
    if (!fb.present || c.type == kTypeBoolean) continue;
    if (c.is_long_value()) {
      Bytes* keep = key_at >= 0 ? &lv_key_bytes_ : nullptr;
      bool whole = CheckLongValue(t, c, page, slot, fb.bytes, keep);
      // The damage of a value not read whole is reported as a long-value
      // finding; its key is unknown.
      if (keep) SetLongKeyValue(key_at, whole, *keep);
      continue;
    }
    // Only a value in a variable slot can be too short for its type (the
    // fixed area hands out exactly the type's size); text and binary
    // values have no size rule. Decoding the others would only cost time.
    if (c.fixed() || c.type == kTypeText || c.type == kTypeBinary) continue;
    Value v = DecodeFixedOrVarValue(f_, c, fb, code_page_);
    if (!v.error.empty()) {
      Error(FindingKind::kRowStructure, t, page, static_cast<int>(slot), "column '" + c.name + "': " + v.error);
      ok = false;
      break;
    }
  }
  if (!ok) return;
  // Which indexes must list this row: all, except ignore-nulls indexes
  // when every key column is null.
  uint32_t expect = 0, nulls = 0;
  for (size_t r = 0; r < index_columns_.size(); ++r) {
    bool all_null = true, some_null = false;
    for (const IndexColumnUse& ic : index_columns_[r]) {
      bool has = ic.use == IndexColumnUse::kAlways ||
                 (ic.use == IndexColumnUse::kIfPresent && ic.col_num < present.size() && present[ic.col_num]);
      all_null = all_null && !has;
      some_null = some_null || !has;
    }
    if (!(d.real_indexes[r].ignore_nulls() && all_null)) expect |= 1u << r;
    if (some_null) nulls |= 1u << r;
  }
  const uint32_t unknown = AddRowKeys(t, page, slot, addr.Stored());
  TableState& out = Out(t);
  out.rows.push_back(LiveRow{addr.Stored(), expect, nulls});
  if (unknown) out.unknown_keys.emplace_back(addr.Stored(), unknown);
  out.space.live_row_bytes += row.size() + 2;
  out.max_row_length = std::max(out.max_row_length, row.size());
  if (!stream_ && (KeysHeld() > key_quota_ || KeysWillOverrun(out.rows.size()))) {
    if (!sorted_of_) StartSorted(t);
    StreamHeldKeys(out.rows);
  } else if (!stream_ && out.rows.size() == kKeySampleRows) {
    ReserveKeys(out.rows.size());
  }
}

bool Verifier::CheckLongValue(int32_t t, const ColumnDef& col, uint32_t page, unsigned slot, ByteSpan field,
                              Bytes* keep) {
  TableState& ts = Out(t);
  const int row = static_cast<int>(slot);
  // The column's name for messages, made only when one is written.
  auto cn = [&col] { return "column '" + col.name + "'"; };
  LongValueRef ref = ParseLongValueRef(field);
  if (!ref.valid) {
    Error(FindingKind::kLongValue, t, page, row, cn() + ": the long-value header cannot be decoded");
    return false;
  }
  if (ref.kind == LongValueRef::kInline) {
    if (ref.inline_data.size() < ref.length)
      Error(FindingKind::kLongValue, t, page, row,
            cn() + ": the inline value claims " + std::to_string(ref.length) + " bytes but holds " +
                std::to_string(ref.inline_data.size()));
    else if (keep)
      keep->assign(ref.inline_data.begin(), ref.inline_data.begin() + ref.length);
    return ref.inline_data.size() >= ref.length;
  }
  // The first row must be on a long-value page of this column.
  auto col_pages = lv_pages_of_->find(col.col_num);
  auto on_column_page = [&](uint32_t p) {
    return col_pages != lv_pages_of_->end() &&
           std::binary_search(col_pages->second.begin(), col_pages->second.end(), p);
  };
  if (!on_column_page(ref.first.page)) {
    Error(FindingKind::kLongValue, t, page, row,
          cn() + ": the value points to " + PointerText(ref.first) + ", not a long-value page of the column (" +
              WhatPageHolds(ref.first.page) + ")");
    return false;
  }
  if (lv_rows_used_.contains(ref.first.Stored())) {
    Error(FindingKind::kLongValue, t, page, row,
          cn() + ": the value starts at " + PointerText(ref.first) + ", which another value already uses");
    return false;
  }
  if (ref.length > lv_budget_) {
    // Bounded work: a file cannot make the verifier read more long-value
    // bytes than a small multiple of its own size.
    Add(Severity::kInfo, FindingKind::kLongValue, t, page, row,
        cn() + ": not followed; the long values read so far exceed what the file can hold");
    return false;
  }
  lv_requested_ += ref.length;
  LongValueData& data = lv_data_;
  ReadLongValue(lv_rows_, ref, &data, ref.length);
  lv_budget_ -= std::min<uint64_t>(lv_budget_, data.bytes.size());
  for (RowPointer r : data.rows) {
    if (!on_column_page(r.page)) {
      Error(FindingKind::kLongValue, t, page, row,
            cn() + ": the value's chain reaches " + PointerText(r) + ", not a long-value page of the column");
      return false;
    }
    if (!lv_rows_used_.insert(r.Stored())) {
      Error(FindingKind::kLongValue, t, page, row,
            cn() + ": the value's chain reaches " + PointerText(r) + ", which another value already uses");
      return false;
    }
  }
  if (!data.error.empty()) {
    Error(FindingKind::kLongValue, t, page, row, cn() + ": " + data.error);
    return false;
  }
  // Read whole: every row of it lies on a long-value page (ReadLongValue
  // stops at a row on any other page).
  for (RowPointer r : data.rows) lv_pages_read_.Insert(r.page);
  if (data.bytes.size() != ref.length) {
    Error(FindingKind::kLongValue, t, page, row,
          cn() + ": the value claims " + std::to_string(ref.length) + " bytes but its rows hold " +
              std::to_string(data.bytes.size()));
    return false;
  }
  if (!data.flagged_row.IsNull()) {
    // Other readers take the entry as it is, flags and all, and read other
    // bytes (or loop); a rewrite stores the row without them.
    Finding& fd = Error(FindingKind::kLongValue, t, page, row,
                        cn() + ": the offset entry of the value's " + PointerText(data.flagged_row) +
                            " carries flag bits, which long-value rows never have");
    fd.repair_loses = "";
  }
  // Space: a value of one row packs with others; a chain takes full pages.
  const size_t chunk = f_.lval_chain_row_bytes();
  ts.space.live_long_value_bytes +=
      ref.length + 2 * data.rows.size() + (ref.kind == LongValueRef::kChain ? 4 * data.rows.size() : 0);
  if (ref.kind == LongValueRef::kSingle || ref.length + 4 <= chunk) {
    ts.lv_small_bytes += ref.length + 2 + (ref.kind == LongValueRef::kChain ? 4 : 0);
    ts.lv_small_count++;
    ts.lv_max_small = std::max<size_t>(ts.lv_max_small, ref.length + 4);
  } else {
    ts.lv_chain_pages += static_cast<uint32_t>(ref.length / chunk);
    size_t tail = ref.length % chunk;
    if (tail) {
      ts.lv_small_bytes += tail + 6;
      ts.lv_small_count++;
      ts.lv_max_small = std::max(ts.lv_max_small, tail + 4);
    }
  }
  if (keep) keep->swap(data.bytes);  // both buffers stay for the next value
  return true;
}

void Verifier::PrepareKeys(int32_t t) {
  const TableDef& d = *tables_[t].def;
  const std::vector<const ColumnDef*> by_number = d.ColumnsByNumber();
  key_slot_.assign(d.columns.size(), -1);
  key_values_.assign(by_number.size(), Value());
  key_unknown_.assign(by_number.size(), false);
  key_units_.assign(by_number.size(), std::u16string());
  key_text_.assign(by_number.size(), nullptr);
  // As many indexes as the row masks track; a definition with more is
  // reported as damaged.
  keys_.assign(std::min(d.real_indexes.size(), kMaxRealIndexes), RowKeys());
  index_columns_.assign(keys_.size(), {});
  for (size_t r = 0; r < keys_.size(); ++r)
    for (const IndexColumn& ic : d.real_indexes[r].columns) {
      const ColumnDef* c = d.FindColumn(ic.col_num);
      index_columns_[r].push_back({ic.col_num, !c                        ? IndexColumnUse::kNever
                                               : c->type == kTypeBoolean ? IndexColumnUse::kAlways
                                                                         : IndexColumnUse::kIfPresent});
    }
  for (size_t r = 0; r < keys_.size(); ++r) {
    const RealIndexDef& idx = d.real_indexes[r];
    if (std::optional<std::string> why = UnsupportedIndexReason(f_.version, d, idx)) {
      // Nothing is known to be wrong, but repair, which rebuilds every
      // index from the rows, could not rebuild this one either.
      Add(Severity::kInfo, FindingKind::kIndexKeyMismatch, t, d.page, kNoRow,
          IndexText(d, idx) + ": its entries are not compared with the keys of their rows (" + *why + ")")
          .repairable = false;
      continue;
    }
    keys_[r].keydef = ResolveIndexKey(f_.version, d, idx);
    keys_[r].other_keydef = PerCharacterKeyDef(*keys_[r].keydef);
    for (size_t at : keys_[r].keydef->value_index)
      key_slot_[static_cast<size_t>(by_number[at] - d.columns.data())] = static_cast<int>(at);
  }
}

uint32_t Verifier::AddRowKeys(int32_t t, uint32_t page, unsigned slot, uint32_t addr) {
  uint32_t unknown_mask = 0;
  for (size_t r = 0; r < keys_.size(); ++r) {
    RowKeys& k = keys_[r];
    if (!k.keydef) continue;
    bool unknown = false;
    for (size_t at : k.keydef->value_index) unknown = unknown || key_unknown_[at];
    bool keep_other = false;
    if (!unknown) {
      // Streaming, the key becomes an entry as the index stores it, for
      // the sorter; otherwise it joins the keys of the rows before it.
      Bytes& out = stream_ ? entry_ : k.Pending();
      if (stream_) out.clear();
      const size_t before = out.size();
      try {
        bool forms_differ = false;
        AppendIndexKey(*k.keydef, key_values_, key_text_, &out, !stream_ && k.other_keydef ? &forms_differ : nullptr);
        if (!stream_ && forms_differ) {
          other_key_.clear();
          AppendIndexKey(*k.other_keydef, key_values_, key_text_, &other_key_);
          const ByteSpan key = k.PendingKey(before);
          keep_other = !std::equal(other_key_.begin(), other_key_.end(), key.begin(), key.end());
        }
      } catch (const jet::Error& e) {
        // A value the encoder refuses (it does not fit its column).
        if (e.code() != ErrorCode::kInvalidArgument) throw;
        out.resize(before);
        unknown = true;
        keep_other = false;
        Error(FindingKind::kIndexKeyMismatch, t, page, static_cast<int>(slot),
              IndexText(*tables_[t].def, tables_[t].def->real_indexes[r]) +
                  ": the key of this row cannot be built from its values: " + e.what());
      }
      if (stream_ && !unknown) AddEntry(r, addr);
    }
    if (unknown) unknown_mask |= 1u << r;
    if (!stream_) k.EndRow(unknown, keep_other ? &other_key_ : nullptr);
  }
  return unknown_mask;
}

}  // namespace jet::verify_internal
