// Copying one table: reading its rows (and the primary key that orders
// them), placing them on new data pages, copying their long values onto
// LVAL pages, and writing the index trees the collectors made.
#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "jet/base/allocator.h"
#include "jet/base/error.h"
#include "jet/base/runner.h"
#include "jet/format/index_page.h"
#include "jet/write/compactor.h"

namespace jet::compaction {

namespace {

// Lookups by a row's address (stored form: page << 8 | slot) among items
// sorted by it, through where each page's items start: starts[p - first]
// for the pages first ..., one more entry at the end.
template <class T, class AddressOf>
void PageStarts(const std::vector<T>& items, AddressOf address_of, uint32_t* first, std::vector<uint32_t>* starts) {
  starts->clear();
  if (items.empty()) return;
  *first = address_of(items.front()) >> 8;
  const uint32_t pages = (address_of(items.back()) >> 8) - *first + 1;
  starts->assign(size_t{pages} + 1, 0);
  for (const T& e : items) ++(*starts)[(address_of(e) >> 8) - *first + 1];
  for (size_t k = 1; k < starts->size(); ++k) (*starts)[k] += (*starts)[k - 1];
}

// The place of the first item at `address`, or SIZE_MAX. Slots are
// numbered from 0 within a page: on a page none of whose earlier slots
// were deleted, the item of slot r is the page's (r+1)-th, which is tried
// before a binary search over the page's items.
template <class T, class AddressOf>
size_t FindAddress(const std::vector<T>& items, uint32_t first, const std::vector<uint32_t>& starts,
                   AddressOf address_of, uint32_t address) {
  const uint32_t page = address >> 8;
  if (page < first || page - first + 1 >= starts.size()) return SIZE_MAX;
  const size_t begin = starts[page - first], end = starts[page - first + 1];
  const size_t guess = begin + (address & 0xFF);
  if (guess < end && address_of(items[guess]) == address && (guess == begin || address_of(items[guess - 1]) < address))
    return guess;
  const auto last = items.begin() + end;
  const auto it =
      std::lower_bound(items.begin() + begin, last, address, [&](const T& e, uint32_t v) { return address_of(e) < v; });
  return it != last && address_of(*it) == address ? static_cast<size_t>(it - items.begin()) : SIZE_MAX;
}

// Function objects rather than functions, so that the lookups inline them.
constexpr auto RemapFrom = [](const std::pair<uint32_t, uint32_t>& e) { return e.first; };
constexpr auto LocationOf = [](const RowPlace& r) { return r.location; };

}  // namespace

RowPointer Compactor::NewLocation(const TablePlan& t, RowPointer old) const {
  const size_t i = FindAddress(t.remap, t.remap_page, t.remap_start, RemapFrom, old.Stored());
  return i == SIZE_MAX ? RowPointer{} : RowPointer::FromStored(t.remap[i].second);
}

const RealIndexDef* Compactor::OrderingKey(const TablePlan& t) const {
  // Tables without a primary key, and system tables, keep their stored
  // order: the order of the rows' bytes in the data pages, where a moved
  // row is met at its data, not at its pointer (that is the order other
  // readers show; some look rows up in MSysObjects by scanning for the
  // first match, and a query and a report may share a name).
  if (t.entry.is_system() || t.entry.name.rfind("MSys", 0) == 0) return nullptr;
  for (const auto& li : t.def->logical_indexes)
    if (li.primary_key() && li.real_index >= 0 && static_cast<size_t>(li.real_index) < t.def->real_indexes.size())
      return &t.def->real_indexes[li.real_index];
  return nullptr;
}

std::vector<uint32_t> Compactor::RowOrder(const TablePlan& t, const std::vector<RowPlace>& rows,
                                          std::vector<uint32_t>* key_order) const {
  std::vector<uint32_t> order;
  if (!key_order) {
    order.reserve(rows.size());
    for (uint32_t i = 0; i < rows.size(); ++i) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return rows[a].data_location < rows[b].data_location; });
    return order;
  }
  // Rows in the order of the primary key's entries; rows the index does
  // not reach (there should be none) follow in stored order. The scan
  // meets the rows in the order of their addresses, so a row is found by
  // its address in `rows` itself; only when the scan did not are the rows
  // indexed by address first. Either way the first row at an address is
  // the one found.
  const auto address_less = [](const RowPlace& a, const RowPlace& b) { return a.location < b.location; };
  const bool by_address = std::is_sorted(rows.begin(), rows.end(), address_less);
  std::vector<std::pair<uint32_t, uint32_t>> by_location;
  uint32_t first_page = 0;
  std::vector<uint32_t> starts;
  if (by_address) {
    PageStarts(rows, LocationOf, &first_page, &starts);
  } else {
    by_location.reserve(rows.size());
    for (uint32_t i = 0; i < rows.size(); ++i) by_location.emplace_back(rows[i].location, i);
    std::sort(by_location.begin(), by_location.end());
  }
  auto find = [&](uint32_t row) -> size_t {
    if (by_address) return FindAddress(rows, first_page, starts, LocationOf, row);
    auto it = std::lower_bound(by_location.begin(), by_location.end(), std::make_pair(row, uint32_t{0}));
    return it != by_location.end() && it->first == row ? it->second : SIZE_MAX;
  };
  std::vector<bool> taken(rows.size(), false);
  // The key's row pointers become the rows' places in `rows`, in their own
  // list.
  order = std::move(*key_order);
  for (uint32_t& row : order) {
    const size_t i = find(row);
    if (i == SIZE_MAX)
      NeedsRepair(db_.path(), "the primary key of table '" + t.entry.name + "' names a row that does not exist");
    if (taken[i]) NeedsRepair(db_.path(), "the primary key of table '" + t.entry.name + "' lists a row twice");
    taken[i] = true;
    row = static_cast<uint32_t>(i);
  }
  order.reserve(rows.size());
  for (uint32_t i = 0; i < rows.size(); ++i)
    if (!taken[i]) order.push_back(i);
  return order;
}

void Compactor::OpenLv(LvWriter& w) {
  w.page = next_page_++;
  w.open = true;
  w.owned.Add(w.page);
}

void Compactor::FlushLv(LvWriter& w) {
  if (!w.open) return;
  if (w.builder.free_space() >= DataPageBuilder::Capacity(f_) / 8) w.free.Add(w.page);
  out_.WritePage(w.page, w.builder.Finish());
  w.open = false;
}

RowPointer Compactor::WriteLongValue(LvWriter& w, const Bytes& value, uint8_t kind, uint32_t extra) {
  const size_t max_row = DataPageBuilder::MaxRow(f_);
  if (kind == LongValueRef::kSingle) {
    if (value.size() > max_row) throw Error(ErrorCode::kInternal, "single long value larger than a page");
    if (w.open && !w.builder.Fits(value.size())) FlushLv(w);
    if (!w.open) OpenLv(w);
    uint8_t slot = w.builder.Add(value);
    return RowPointer{w.page, slot};
  }
  // A chain: the first piece fills what the current page has left (when
  // that is worth a row), every further piece starts a new page.
  const size_t max_chunk = max_row - 4;
  constexpr size_t kMinPiece = 64;
  size_t first;
  if (w.open && w.builder.Fits(4 + std::min(value.size(), kMinPiece))) {
    first = std::min(value.size(), w.builder.free_space() - 2 - 4);
  } else {
    FlushLv(w);
    OpenLv(w);
    first = std::min(value.size(), max_chunk);
  }
  size_t more = value.size() - first;
  uint32_t pieces = static_cast<uint32_t>((more + max_chunk - 1) / max_chunk);
  uint32_t following = next_page_;  // the page the second piece will open
  RowPointer start{w.page, static_cast<uint8_t>(w.builder.rows())};
  if (f_.jet4() && extra != 0 && !w.builder.has_extra()) w.builder.set_extra(extra);
  // Each piece: the pointer to the next piece, then its part of the value.
  uint8_t next[4];
  StoreU32(next, pieces > 0 ? RowPointer{following, 0}.Stored() : 0);
  w.builder.Add(next, ByteSpan(value.data(), first));
  size_t pos = first;
  for (uint32_t i = 1; i <= pieces; ++i) {
    FlushLv(w);
    OpenLv(w);
    if (w.page != following + i - 1) throw Error(ErrorCode::kInternal, "long-value page numbering");
    size_t n = std::min(value.size() - pos, max_chunk);
    StoreU32(next, i < pieces ? RowPointer{following + i, 0}.Stored() : 0);
    w.builder.Add(next, ByteSpan(value.data() + pos, n));
    pos += n;
  }
  return start;
}

bool Compactor::Patched(const TablePlan& t) {
  for (const ColumnDef& c : t.def->columns)
    if (c.is_long_value()) return true;
  return !t.id_columns.empty();
}

void Compactor::ReturnFreedMemoryNowAndThen() {
  if (out_.written() < next_return_) return;
  ReturnFreedMemory();
  next_return_ = out_.written() + kPagesBetweenReturns;
}

void Compactor::PatchRow(TablePlan& t, Bytes& row) {
  const TableDef& def = *t.def;
  RowLayout& layout = row_layout_;
  std::string err;
  if (!ParseRowLayout(f_, def, row, &layout, &err))
    NeedsRepair(db_.path(), "a row of table '" + t.entry.name + "' does not fit its definition (" + err + ")");
  for (const ColumnDef& c : def.columns) {
    if (!c.is_long_value()) continue;
    FieldBytes fb;
    if (!LocateField(f_, c, layout, row, &fb, &err))
      NeedsRepair(db_.path(), "a row of table '" + t.entry.name + "' is damaged (" + err + ")");
    if (!fb.present || fb.bytes.empty()) continue;
    LongValueRef ref = ParseLongValueRef(fb.bytes);
    if (!ref.valid)
      NeedsRepair(db_.path(), "a long value of column '" + c.name + "' in table '" + t.entry.name + "' is damaged");
    if (ref.kind == LongValueRef::kInline) continue;
    LongValueData& data = lv_data_;
    ReadLongValue(lv_rows_, ref, &data);
    if (!data.error.empty() || data.bytes.size() != ref.length)
      NeedsRepair(db_.path(), "a long value of column '" + c.name + "' in table '" + t.entry.name +
                                  "' cannot be read (" + data.error + ")");
    auto& w = t.lv[c.col_num];
    if (!w) w = std::make_unique<LvWriter>(f_);
    RowPointer at = WriteLongValue(*w, data.bytes, ref.kind, ref.extra);
    size_t off = static_cast<size_t>(fb.bytes.data() - row.data());
    StoreU32(row.data() + off + 4, at.Stored());
    ++result_.long_values;
  }
  RemapIds(t, layout, row);
}

// Where a row holds the 4 bytes of an id column, or SIZE_MAX. The bytes are
// taken wherever the row has them, even when the row's column count says
// the column is younger than the row: other readers decide by the
// variable-slot count (and for fixed columns by the count of fixed ones)
// and see a value there, and the value must name the same table for them
// after the copy. Where every reader sees NULL the bytes mean nothing, so
// moving them changes nothing anyone reads.
size_t IdFieldOffset(const ColumnDef& c, const RowLayout& layout, ByteSpan row) {
  size_t a, b;
  if (c.fixed()) {
    a = layout.fixed_start + c.fixed_offset;
    b = a + 4;
    if (b > layout.fixed_end) return SIZE_MAX;
  } else {
    if (c.var_index >= layout.var_count) return SIZE_MAX;
    a = layout.var_offsets[c.var_index];
    b = layout.var_offsets[c.var_index + 1];
  }
  return b == a + 4 && b <= row.size() ? a : SIZE_MAX;
}

void Compactor::RemapIds(const TablePlan& t, const RowLayout& layout, Bytes& row) const {
  for (const ColumnDef* c : t.id_columns) {
    const size_t off = IdFieldOffset(*c, layout, row);
    if (off == SIZE_MAX) continue;
    uint32_t now;
    if (MapId(LoadU32(row.data() + off), &now)) StoreU32(row.data() + off, now);
  }
}

std::unique_ptr<TableWork> Compactor::StartTable(const TablePlan& t) const {
  auto work = std::make_unique<TableWork>();
  // The entries of every real index are walked on threads of their own
  // (each with a handle of its own on the source) while the rows are
  // scanned and placed; they only wait for the rows' new locations before
  // they are re-pointed and sorted.
  std::shared_future<void> placed = work->rows_placed.get_future().share();
  // The collector of the primary key that orders the rows hands its row
  // pointers, in key order, to the scan of the rows as soon as it has
  // walked the key: the key is walked once.
  const RealIndexDef* key = OrderingKey(t);
  std::future<std::vector<uint32_t>> key_order;
  for (const RealIndexDef& ri : t.def->real_indexes) {
    std::promise<uint32_t> pages;
    work->tree_pages.push_back(pages.get_future());
    std::shared_future<uint32_t> first = work->tree_first.emplace_back().get_future().share();
    std::shared_ptr<TreeRuns> runs = work->tree_runs.emplace_back(std::make_shared<TreeRuns>());
    std::shared_ptr<std::promise<std::vector<uint32_t>>> key_rows;
    if (&ri == key) {
      key_rows = std::make_shared<std::promise<std::vector<uint32_t>>>();
      key_order = key_rows->get_future();
    }
    work->collected.push_back(
        Launch([this, &t, &ri, placed, first, runs, key_rows, pages = std::move(pages)]() mutable {
          // Held here, so that a failure breaks the promise on its way out
          // (the copy waiting for the page count then asks for the error).
          std::promise<uint32_t> count = std::move(pages);
          try {
            std::shared_ptr<Database> own = sources_.Acquire(kWalkCachePages);
            return CollectEntries(own->pages(), t, ri, placed, count, first, *runs, key_rows.get());
          } catch (...) {
            // The scan waiting for the key's order gets the same error, unless
            // the order was handed over before it.
            if (key_rows) try {
                key_rows->set_exception(std::current_exception());
              } catch (const std::future_error&) {
              }
            throw;
          }
        }));
  }
  work->read = Launch([this, &t, order = std::move(key_order)]() mutable { return ReadTable(t, std::move(order)); });
  return work;
}

TableRead Compactor::ReadTable(const TablePlan& t, std::future<std::vector<uint32_t>> key_order) const {
  // The primary key is walked on another thread while the rows are scanned.
  const bool keyed = key_order.valid();
  TableRead read;
  // The stored row count sizes the lists at once, sparing the slack and
  // the copies of their regrowth (a hint only: a wrong count costs a
  // regrowth, never a wrong result).
  const size_t expected = std::min<size_t>(t.def->num_rows, size_t{1} << 24);
  read.rows.reserve(expected);
  read.lengths.reserve(expected);
  {
    std::shared_ptr<Database> own = sources_.Acquire();
    TableScanner scan(*own, *t.def);
    RowRecord rec;
    while (scan.Next(&rec)) {
      if (rec.bytes.size() > DataPageBuilder::MaxRow(f_))
        NeedsRepair(db_.path(), "a row of table '" + t.entry.name + "' is longer than a page");
      read.lengths.push_back(static_cast<uint16_t>(rec.bytes.size()));
      read.rows.push_back({rec.location.Stored(), rec.data_location.Stored()});
    }
    if (!scan.broken_moves().empty())
      NeedsRepair(db_.path(), "table '" + t.entry.name + "' has a moved row that cannot be followed (" +
                                  scan.broken_moves().front().second + ")");
    read.pages_scanned = scan.usage_map().pages.size();
  }
  std::vector<uint32_t> key_rows;
  if (keyed) key_rows = key_order.get();
  read.order = RowOrder(t, read.rows, keyed ? &key_rows : nullptr);
  return read;
}

void Compactor::CopyTable(TablePlan& t, TableWork& work) {
  Report(Stage::kCopying, copied_, to_copy_, t.entry.name);
  const uint64_t units = copy_units_[static_cast<size_t>(&t - tables_.data())];
  TableRead read = work.read.get();
  const std::vector<RowPlace>& rows = read.rows;
  const std::vector<uint16_t>& lengths = read.lengths;
  const std::vector<uint32_t>& order = read.order;

  // The data pages are counted first (rows keep their length), so that
  // the long values can follow them.
  uint32_t data_pages = 0;
  {
    size_t free = 0, slots = DataPageBuilder::kMaxSlots;
    for (uint32_t i : order) {
      if (slots >= DataPageBuilder::kMaxSlots || lengths[i] + 2u > free) {
        ++data_pages;
        free = DataPageBuilder::Capacity(f_);
        slots = 0;
      }
      free -= lengths[i] + 2u;
      ++slots;
    }
  }
  const uint32_t data_first = next_page_;
  next_page_ += data_pages;
  if (data_pages) t.data_pages.AddRange(data_first, data_first + data_pages);

  DataPageBuilder page(f_, t.new_page);
  uint32_t current = data_first;
  auto flush = [&] {
    if (page.free_space() >= DataPageBuilder::Capacity(f_) / 8) t.data_free.Add(current);
    out_.WritePage(current, page.Finish());
    ++current;
  };
  RowReader fetch(db_.pages());
  Bytes bytes;
  // The map from old to new places: rows[i]'s address, and its new place
  // once it has one. The scan meets the rows in the order of their
  // addresses, so the map is made in that order (sorted only if not).
  t.remap.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) t.remap[i].first = rows[i].location;
  // Rows with nothing to rewrite go from the source page to the new one.
  const bool patched = Patched(t);
  for (uint32_t i : order) {
    ByteSpan row = fetch.Row(RowPointer::FromStored(rows[i].data_location));
    if (row.size() != lengths[i]) throw Error(ErrorCode::kReadFailed, "the source changed while it was read");
    if (patched) {
      bytes.assign(row.begin(), row.end());
      PatchRow(t, bytes);
      row = bytes;
    }
    if (!page.Fits(row.size())) flush();
    uint8_t slot = page.Add(row);
    t.remap[i].second = RowPointer{current, slot}.Stored();
    AddPlace(t, rows[i].data_location, RowPointer{current, slot}.Stored());
    ReturnFreedMemoryNowAndThen();
    if ((t.places.count & 4095) == 0)
      Report(Stage::kCopying, copied_ + units * t.places.count / order.size(), to_copy_, t.entry.name);
  }
  EndPlaces(t);
  copied_ += units;
  if (!page.empty()) flush();
  if (current != data_first + data_pages) throw Error(ErrorCode::kInternal, "data page count");
  for (auto& [col, w] : t.lv) FlushLv(*w);
  if (!std::is_sorted(t.remap.begin(), t.remap.end())) std::sort(t.remap.begin(), t.remap.end());
  PageStarts(t.remap, RemapFrom, &t.remap_page, &t.remap_start);
  work.rows_placed.set_value();
  t.live_rows = static_cast<uint32_t>(order.size());
  result_.rows += order.size();
  read = {};

  // Every real index, rebuilt densely from its re-pointed entries. The
  // trees are laid out and made on the collecting threads; they are
  // numbered here, in index order, as soon as their page counts are
  // known, and written here.
  const size_t n = work.collected.size();
  std::vector<uint32_t> first_page(n);
  for (size_t k = 0; k < n; ++k) {
    uint32_t pages = 0;
    try {
      pages = work.tree_pages[k].get();
    } catch (const std::future_error&) {
      work.collected[k].get();  // the collector's own error
      throw;
    }
    first_page[k] = next_page_;
    work.tree_first[k].set_value(next_page_);
    next_page_ += pages;
  }
  for (size_t k = 0; k < n; ++k) {
    uint32_t at = first_page[k];
    for (std::vector<Bytes> run; work.tree_runs[k]->Pop(&run);) {
      for (const Bytes& page : run) out_.WritePage(at++, page);
      ReturnFreedMemoryNowAndThen();
    }
    CollectedIndex got = work.collected[k].get();
    if (at - first_page[k] != got.pages || (k + 1 < n ? at != first_page[k + 1] : at != next_page_))
      throw Error(ErrorCode::kInternal, "index page count");
    IndexResult ir;
    ir.entries = got.entries;
    ir.digest = got.digest;
    ir.distinct = got.distinct;
    ir.root = got.root;
    ir.pages.AddRange(first_page[k], at);
    result_.index_entries += got.entries;
    t.indexes.push_back(std::move(ir));
  }
  // Every index is re-pointed: the map from old to new places is done with.
  t.remap = {};
  t.remap_start = {};

  // The maps this table's definition points to, built once every page is
  // placed.
  const TableDef& def = *t.def;
  if (!def.usage_map.IsNull()) maps_.push_back({&t, f_.tdef_usage_map, &t.data_pages});
  if (!def.free_map.IsNull()) maps_.push_back({&t, f_.tdef_free_map, &t.data_free});
  for (size_t k = 0; k < def.real_indexes.size(); ++k)
    if (!def.real_indexes[k].usage_map.IsNull())
      maps_.push_back({&t, def.real_indexes[k].record_offset + f_.real_idx_usage_map, &t.indexes[k].pages});
  for (const LongValueMaps& lm : def.lv_maps) {
    auto& w = t.lv[lm.col_num];
    if (!w) w = std::make_unique<LvWriter>(f_);
    if (!lm.owned.IsNull()) maps_.push_back({&t, lm.offset + kLvMapOwned, &w->owned});
    if (!lm.free.IsNull()) maps_.push_back({&t, lm.offset + kLvMapFree, &w->free});
  }
}

}  // namespace jet::compaction
