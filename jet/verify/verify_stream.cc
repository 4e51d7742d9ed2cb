// The verifier's keys of a large table. The rows' keys are held in memory
// (keys_) while they fit the table's share of the memory budget; beyond it
// every row gives its entries (key and row pointer, as an index stores
// them) to the table's sorted entries (sorted_entries.h), which spill
// sorted runs to a scratch file. The walk of a sound index meets its
// entries in that same order, so each entry is matched with the next
// sorted one and needs no comparison of keys; an entry that matches none
// is judged as it is with the keys in memory, its row's key read from the
// file again. The report is the one the in-memory keys give: an entry
// equal to a row's own entry names that row and holds its key, and any
// other is compared in full.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/error.h"
#include "jet/format/data_page.h"
#include "jet/format/long_value.h"
#include "jet/format/row.h"
#include "jet/format/text.h"
#include "jet/verify/verify_internal.h"

namespace jet::verify_internal {
namespace {

// Entries gathered before the sorted entries' lock is taken.
constexpr size_t kBatchBytes = size_t{16} << 10;

}  // namespace

void Verifier::SetKeyValue(const ColumnDef& c, int key_at, const FieldBytes& fb) {
  Value& v = key_values_[key_at];
  key_text_[key_at] = nullptr;
  if (c.type == kTypeText && fb.present && UnitsForKey(fb.bytes, key_at)) {
    // The units stand in for the value: only what says it is there and
    // readable is set (no value is made and dropped per row).
    v.type = c.type;
    v.null = false;
    v.error.clear();
  } else {
    v = c.is_long_value() ? Value::Null(c.type) : DecodeFixedOrVarValue(f_, c, fb, code_page_);
  }
  key_unknown_[key_at] = !v.error.empty();
}

void Verifier::SetLongKeyValue(int key_at, bool whole, const Bytes& bytes) {
  Value& v = key_values_[key_at];
  v.null = false;
  if (whole && !UnitsForKey(bytes, key_at))
    v.text = f_.jet4() ? DecodeJet4Text(bytes) : DecodeCodePage(bytes, code_page_);
  key_unknown_[key_at] = !whole;
}

size_t Verifier::KeysHeld() const {
  size_t n = 0;
  for (const RowKeys& k : keys_) n += k.Held();
  return n;
}

bool Verifier::KeysWillOverrun(size_t rows) const {
  // Judged every so many rows, once there are enough to go by.
  if (rows % kKeySampleRows != 0 || rows >= expected_rows_) return false;
  size_t used = 0;
  for (const RowKeys& k : keys_) used += k.Used();
  return static_cast<double>(used) / static_cast<double>(rows) * static_cast<double>(expected_rows_) >
         static_cast<double>(key_quota_);
}

void Verifier::ReserveKeys(size_t rows) {
  if (rows == 0 || rows >= expected_rows_) return;
  // An eighth more than the first rows foretell, when that fits the quota
  // (beyond it they grow as they come, and stream once they overrun it).
  const double scale = static_cast<double>(expected_rows_) / static_cast<double>(rows) * 1.125;
  size_t room = 0;
  for (const RowKeys& k : keys_) room += static_cast<size_t>(static_cast<double>(k.Used()) * scale);
  if (room > key_quota_) return;
  const size_t more = static_cast<size_t>(expected_rows_ - rows);
  for (RowKeys& k : keys_)
    if (k.keydef)
      k.Reserve(more + more / 8, static_cast<size_t>(static_cast<double>(k.KeyBytes()) * scale) - k.KeyBytes());
}

void Verifier::StartSorted(int32_t t) {
  sorted_ = std::make_unique<SortedEntries>(options_.scratch_env, options_.scratch_near, keys_.size(), ShareOf(t));
  sorted_of_ = sorted_.get();
  batches_.assign(keys_.size(), SortedEntries::Batch());
}

void Verifier::StreamHeldKeys(const RowList& rows) {
  stream_ = true;
  batches_.resize(keys_.size());
  for (size_t r = 0; r < keys_.size(); ++r) {
    RowKeys& k = keys_[r];
    if (!k.keydef) continue;
    k.ForEachKnown([&](size_t i, ByteSpan key) {
      if (i >= rows.size()) return;
      entry_.assign(key.begin(), key.end());
      AddEntry(r, rows[i].pointer);
    });
    k.Release();
  }
  FlushBatches();
}

void Verifier::AddEntry(size_t r, uint32_t addr) {
  // The row pointer as an entry ends: page (3 bytes), row, most
  // significant first, so that entries sort as the index orders them.
  const uint8_t ptr[kIndexEntryPointer] = {static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16),
                                           static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
  entry_.insert(entry_.end(), ptr, ptr + kIndexEntryPointer);
  SortedEntries::Batch& batch = batches_[r];
  batch.Add(entry_);
  if (batch.size() >= kBatchBytes) sorted_of_->Add(r, &batch);
}

void Verifier::FlushBatches() {
  for (size_t r = 0; r < batches_.size(); ++r)
    if (!batches_[r].empty()) sorted_of_->Add(r, &batches_[r]);
}

void Verifier::ShareKeyState(Verifier& h) const {
  h.keys_.resize(keys_.size());
  for (size_t r = 0; r < keys_.size(); ++r) {
    h.keys_[r].keydef = keys_[r].keydef;
    h.keys_[r].other_keydef = keys_[r].other_keydef;
  }
  h.key_slot_ = key_slot_;
  h.index_columns_ = index_columns_;
  h.key_values_ = key_values_;
  h.key_unknown_ = key_unknown_;
  h.key_units_.assign(key_units_.size(), std::u16string());
  h.key_text_.assign(key_text_.size(), nullptr);
  h.lv_pages_of_ = lv_pages_of_;
  h.lv_budget_ = lv_budget_;
  h.stream_ = stream_;
  h.share_ = share_;
  h.small_share_ = small_share_;
  h.sorted_of_ = sorted_of_;
  h.batches_.assign(keys_.size(), SortedEntries::Batch());
}

bool Verifier::KeyValuesAgain(int32_t t, ByteSpan row) {
  const TableDef& d = *tables_[t].def;
  RowLayout& layout = layout_;
  std::string err;
  if (!ParseRowLayout(f_, d, row, &layout, &err)) return false;
  for (const ColumnDef& c : d.columns) {
    const int key_at = key_slot_[static_cast<size_t>(&c - d.columns.data())];
    if (key_at < 0) continue;
    FieldBytes fb;
    if (!LocateField(f_, c, layout, row, &fb, &err)) return false;
    SetKeyValue(c, key_at, fb);
    if (!c.is_long_value() || !fb.present) continue;
    // The value was followed whole by the scan (else the key would be
    // unknown): its bytes only are read again.
    LongValueRef ref = ParseLongValueRef(fb.bytes);
    if (!ref.valid) return false;
    if (ref.kind == LongValueRef::kInline) {
      if (ref.inline_data.size() < ref.length) return false;
      lv_key_bytes_.assign(ref.inline_data.begin(), ref.inline_data.begin() + ref.length);
    } else {
      ReadLongValue(lv_rows_, ref, &lv_data_, ref.length);
      if (!lv_data_.error.empty() || lv_data_.bytes.size() != ref.length) return false;
      lv_key_bytes_.swap(lv_data_.bytes);
    }
    SetLongKeyValue(key_at, true, lv_key_bytes_);
  }
  return true;
}

bool Verifier::RowKeyAgain(int32_t t, uint32_t pointer, size_t r, Bytes* key, std::optional<Bytes>* other) {
  const RowKeys& k = (*index_keys_)[r];
  if (!k.keydef) return false;
  // The live row the scan kept: its slot, or the moved-to copy it points to.
  RowPointer at = RowPointer::FromStored(pointer);
  for (int hop = 0; hop < 2; ++hop) {
    if (!InFile(at.page)) return false;
    PageRef ref = pages_.Page(at.page);
    ByteSpan page(*ref);
    ParseDataPageInto(f_, page, &again_slots_);
    if (at.row >= again_slots_.slots.size() || !again_slots_.slots[at.row].sound()) return false;
    const Slot& s = again_slots_.slots[at.row];
    ByteSpan row = page.subspan(s.start, s.end - s.start);
    if (hop == 0 && s.moved()) {
      if (row.size() < 4) return false;
      at = RowPointer::FromStored(LoadU32(row.data()));
      continue;
    }
    if (!KeyValuesAgain(t, row)) return false;
    break;
  }
  key->clear();
  other->reset();
  try {
    AppendIndexKey(*k.keydef, key_values_, key_text_, key);
    if (k.other_keydef && KeyFormsMayDiffer(*k.keydef, key_values_, key_text_)) {
      Bytes o;
      AppendIndexKey(*k.other_keydef, key_values_, key_text_, &o);
      if (o != *key) *other = std::move(o);
    }
  } catch (const jet::Error& e) {
    if (e.code() != ErrorCode::kInvalidArgument) throw;
    return false;
  }
  return true;
}

void Verifier::CompareKeyAgain(int32_t t, uint32_t page, const std::string& what, size_t r, const LiveRow& row,
                               const IndexEntry& e) {
  if (e.whole.size() < kIndexEntryPointer) return;
  const auto& unknown = tables_[t].unknown_keys;
  auto u = std::lower_bound(unknown.begin(), unknown.end(), std::pair<uint32_t, uint32_t>(row.pointer, 0));
  if (u != unknown.end() && u->first == row.pointer && (u->second >> r & 1)) return;
  std::optional<Bytes> other;
  if (!RowKeyAgain(t, row.pointer, r, &again_key_, &other)) return;
  ByteSpan have(e.whole.data(), e.whole.size() - kIndexEntryPointer);
  if (std::equal(have.begin(), have.end(), again_key_.begin(), again_key_.end())) return;
  ReportKey(t, page, what, e, have, again_key_, other ? &*other : nullptr);
}

}  // namespace jet::verify_internal
