/*
 * Turns decoded table rows into index entries and checks a stored index against them. An index
 * definition is first resolved into a keydef that pairs each key column with the position of its
 * value in a decoded row, or into a text saying why it cannot be. Encoding walks that keydef
 * column by column, and a leaf entry is the resulting key followed by a 4-byte row location. The
 * check resolves the requested indexes, scans the table once to collect expected entries for the
 * resolvable ones, then walks each stored index and merges the two sorted lists. Many helpers
 * compare neighbours only, so they need entries sorted by IndexEntryLess.
 */
#include "jet/keys/table_keys.h"

#include <algorithm>
#include <map>

#include "jet/base/error.h"
#include "jet/format/index_page.h"
#include "jet/format/text.h"
#include "jet/read/database.h"

namespace jet {
namespace {

constexpr uint16_t kLcidGeneral = 0x0409;  // LCID 1033, "General"

// Jet 4 keeps the sort-order version in byte 14 of the column descriptor
// (0 = "General" legacy, the Access 2000-2007 order; 1 = the Access 2010
// "General").
uint8_t SortOrderVersion(const ColumnDef& column) {
  // A descriptor of 14 bytes or fewer has no byte 14 and counts as version 0.
  return column.raw_descriptor.size() > 14 ? column.raw_descriptor[14] : 0;
}

// The key type of a column's type code. An ACE complex column's value is
// the 4-byte key of its rows in the hidden table, encoded as a Long; a
// large number is encoded as the 8-byte signed integer it is, as Currency.
uint8_t KeyTypeCode(const ColumnDef& column) {
  if (column.type == kTypeComplex) return kTypeLong;
  if (column.type == kTypeBigInt) return kTypeCurrency;
  return column.type;
}

// Returns nullopt when the column can be encoded, otherwise the reason. `order` is written only
// for a text or memo column that passes; for other types it keeps the value the caller gave it.
std::optional<std::string> ColumnReason(JetVersion version, const ColumnDef& column, TextSortOrder* order) {
  if (column.calculated() && column.type != kTypeText) {
    return "column '" + column.name +
           "' is calculated: its values are in the expression's result type, "
           "which has no index key encoding here";
  }
  // The test uses the mapped key type, so a complex or large-number column is judged as Long or
  // Currency, while the message names the column's own type.
  if (!IsKeyType(KeyTypeCode(column))) {
    return "column '" + column.name + "' has type " + ColumnTypeName(column.type) + ", which has no index key encoding";
  }
  if (column.type != kTypeText && column.type != kTypeMemo) return std::nullopt;
  if (version == JetVersion::kJet3) {
    if (column.sort_order != kLcidGeneral) {
      return "text column '" + column.name + "' uses sort order " + std::to_string(column.sort_order) +
             " (only General, 1033, is supported)";
    }
    // Code page 0 is accepted along with 1252.
    if (column.code_page != 1252 && column.code_page != 0) {
      return "text column '" + column.name + "' uses code page " + std::to_string(column.code_page) +
             " (only 1252 is supported)";
    }
    *order = TextSortOrder::kGeneral97;
    return std::nullopt;
  }
  // Versions above 1 are refused here, so the choice below sees only 0 (legacy) or 1 (2010).
  if (column.sort_order != kLcidGeneral || SortOrderVersion(column) > 1) {
    return "text column '" + column.name + "' uses sort order " + std::to_string(column.sort_order) + " version " +
           std::to_string(SortOrderVersion(column)) + " (only General, 1033 version 0 or 1, is supported)";
  }
  *order = SortOrderVersion(column) == 0 ? TextSortOrder::kGeneralLegacy : TextSortOrder::kGeneral2010;
  return std::nullopt;
}

// Resolves the keydef, or returns why it cannot be.
std::optional<std::string> Resolve(JetVersion version, const TableDef& table, const RealIndexDef& index,
                                   IndexKeyDef* keydef) {
  // A column's position in this list, not its number, becomes its value index. With live columns
  // numbered 1, 2 and 5, a key on column 5 gets index 2.
  std::vector<const ColumnDef*> by_number = table.ColumnsByNumber();
  // The keydef is filled as the loop goes, so after a returned reason it may hold only the first
  // few key columns and must not be used for encoding.
  keydef->ignore_nulls = index.ignore_nulls();
  keydef->unique = index.unique();
  if (index.columns.empty()) return "index has no key columns";
  for (const IndexColumn& ic : index.columns) {
    auto it =
        std::find_if(by_number.begin(), by_number.end(), [&](const ColumnDef* c) { return c->col_num == ic.col_num; });
    if (it == by_number.end()) {
      return "key column number " + std::to_string(ic.col_num) + " is not a column of the table";
    }
    KeyColumn kc;
    kc.type = static_cast<KeyType>(KeyTypeCode(**it));
    kc.ascending = ic.ascending;
    if (auto why = ColumnReason(version, **it, &kc.sort_order)) return why;
    keydef->columns.push_back(kc);
    // `columns` and `value_index` grow together: entry i of one belongs to entry i of the other,
    // and the encoders rely on it.
    keydef->value_index.push_back(static_cast<size_t>(it - by_number.begin()));
  }
  return std::nullopt;
}

// KeyFormsMayDiffer for one text or memo column's decoded value.
bool TextFormsMayDiffer(const KeyColumn& c, const Value& v) {
  // The byte test is a cheap way out: in UTF-8 a character outside ASCII has the high bit set in
  // each of its bytes, so text without such bytes skips the conversion to UTF-16.
  const std::string& text = v.text;
  // Every character of several letters lies outside ASCII.
  if (v.null || std::all_of(text.begin(), text.end(), [](char b) { return (b & 0x80) == 0; })) return false;
  return TextKeyFormsMayDiffer(c.sort_order, Utf8ToUtf16(text));
}

std::string Hex(const Bytes& b) { return HexString(b); }

std::string Where(RowPointer p) { return std::to_string(p.page) + ":" + std::to_string(p.row); }

// The key of a leaf entry: all but its 4-byte row location.
ByteSpan KeyOf(const Bytes& entry) { return ByteSpan(entry.data(), entry.size() < 4 ? 0 : entry.size() - 4); }

// Reads the location from the last four bytes: a 3-byte big-endian page, then the row. An entry
// ending in 00 01 2C 05 is page 300, row 5. Anything shorter than four bytes yields a default
// RowPointer.
RowPointer EntryRow(const Bytes& entry) {
  size_t n = entry.size();
  if (n < 4) return {};
  return RowPointer{LoadU24BE(entry.data() + n - 4), entry[n - 1]};
}

}  // namespace

std::optional<std::string> UnsupportedIndexReason(JetVersion version, const TableDef& table,
                                                  const RealIndexDef& index) {
  // The keydef is scratch space here; only the reason is wanted.
  IndexKeyDef keydef;
  return Resolve(version, table, index, &keydef);
}

IndexKeyDef ResolveIndexKey(JetVersion version, const TableDef& table, const RealIndexDef& index) {
  IndexKeyDef keydef;
  if (auto why = Resolve(version, table, index, &keydef)) {
    throw Error(ErrorCode::kInvalidArgument, "index " + std::to_string(index.number) + " of table at page " +
                                                 std::to_string(table.page) + ": " + *why);
  }
  return keydef;
}

KeyValue ToKeyValue(const KeyColumn& column, const Value& value) {
  // A null Boolean is let through and becomes false below. A null of another type becomes
  // monostate.
  if (value.null && column.type != KeyType::kBoolean) return std::monostate{};
  switch (column.type) {
    case KeyType::kBoolean:
      return !value.null && value.integer != 0;
    case KeyType::kByte:
    case KeyType::kInteger:
    case KeyType::kLong:
    case KeyType::kCurrency:
      return value.integer;
    case KeyType::kSingle:
    case KeyType::kDouble:
    case KeyType::kDateTime:
      return value.real;
    case KeyType::kBinary:
    case KeyType::kGuid:
    case KeyType::kDecimal:
      return value.bytes;
    case KeyType::kText:
    case KeyType::kMemo:
      return Utf8ToUtf16(value.text);
  }
  return std::monostate{};
}

void AppendIndexKey(const IndexKeyDef& keydef, const std::vector<Value>& row, Bytes* out) {
  AppendIndexKey(keydef, row, {}, out);
}

void AppendIndexKey(const IndexKeyDef& keydef, const std::vector<Value>& row,
                    std::span<const std::u16string* const> units, Bytes* out, bool* forms_may_differ) {
  // Collected locally and stored through the pointer only after the last column, so an exception
  // leaves the caller's flag untouched.
  bool differ = false;
  for (size_t i = 0; i < keydef.columns.size(); ++i) {
    size_t at = keydef.value_index[i];
    if (at >= row.size()) throw Error(ErrorCode::kInvalidArgument, "index key: row has too few values");
    const KeyColumn& column = keydef.columns[i];
    const bool text = column.type == KeyType::kText || column.type == KeyType::kMemo;
    // `units` may be shorter than the row or hold null pointers; such columns fall back to
    // row[at]. When units are given, row[at] is not looked at, not even its null flag.
    if (at < units.size() && units[at] && text) {
      bool here = false;
      AppendTextKeySegment(column, *units[at], out, forms_may_differ ? &here : nullptr);
      differ = differ || here;
      continue;
    }
    // Types whose key comes straight from the stored bytes skip the KeyValue step. A null has no
    // bytes to use and takes the general path.
    if (!row[at].null && IsStoredBytesKey(column.type))
      AppendStoredBytesKeySegment(column, row[at].bytes, out);
    else
      AppendKeySegment(column, ToKeyValue(column, row[at]), out);
    // One differing column settles the answer, so later text is not tested once `differ` is true.
    if (forms_may_differ && text && !differ) differ = TextFormsMayDiffer(column, row[at]);
  }
  if (forms_may_differ) *forms_may_differ = differ;
}

Bytes EncodeIndexKey(const IndexKeyDef& keydef, const std::vector<Value>& row) {
  Bytes key;
  AppendIndexKey(keydef, row, &key);
  return key;
}

Bytes EncodeIndexKey(JetVersion version, const TableDef& table, const RealIndexDef& index,
                     const std::vector<Value>& row) {
  // The index is resolved again on each call; for many rows, resolve once and use the keydef
  // overload.
  return EncodeIndexKey(ResolveIndexKey(version, table, index), row);
}

std::optional<IndexKeyDef> PerCharacterKeyDef(const IndexKeyDef& keydef) {
  // Only the text form changes in the copy. Value positions and flags stay the same, so both
  // keydefs can encode the same row.
  IndexKeyDef other = keydef;
  bool any = false;
  for (KeyColumn& c : other.columns) {
    if ((c.type != KeyType::kText && c.type != KeyType::kMemo) || c.sort_order == TextSortOrder::kGeneral97) continue;
    c.text_form = TextKeyForm::kPerCharacter;
    any = true;
  }
  if (!any) return std::nullopt;
  return other;
}

bool KeyFormsMayDiffer(const IndexKeyDef& keydef, const std::vector<Value>& row,
                       std::span<const std::u16string* const> units) {
  for (size_t i = 0; i < keydef.columns.size(); ++i) {
    const KeyColumn& c = keydef.columns[i];
    const size_t at = keydef.value_index[i];
    // Unlike AppendIndexKey, a row too short for a column is skipped here rather than raising an
    // error.
    if ((c.type != KeyType::kText && c.type != KeyType::kMemo) || at >= row.size()) continue;
    if (at < units.size() && units[at]) {
      if (TextKeyFormsMayDiffer(c.sort_order, *units[at])) return true;
      // Units replace row[at] entirely, so the row's own text must not be tested as well.
      continue;
    }
    if (TextFormsMayDiffer(c, row[at])) return true;
  }
  return false;
}

bool IndexHoldsRow(const IndexKeyDef& keydef, const std::vector<Value>& row) {
  if (!keydef.ignore_nulls) return true;
  for (size_t i = 0; i < keydef.columns.size(); ++i) {
    size_t at = keydef.value_index[i];
    // One non-null key value is enough: with nulls ignored, (null, 5) is held and (null, null) is
    // not. A value beyond the end of the row counts as null.
    if (at < row.size() && !row[at].null) return true;
  }
  return false;
}

bool IndexHoldsRow(const TableDef& table, const RealIndexDef& index, const std::vector<Value>& row) {
  if (!index.ignore_nulls()) return true;
  // Matches by column number without resolving key types, which is why it also works for an index
  // whose keys cannot be encoded. Positions in this list line up with positions in `row`.
  const std::vector<const ColumnDef*> by_number = table.ColumnsByNumber();
  for (const IndexColumn& ic : index.columns)
    for (size_t at = 0; at < by_number.size() && at < row.size(); ++at)
      if (by_number[at]->col_num == ic.col_num && !row[at].null) return true;
  return false;
}

std::optional<Bytes> LeafEntryForRow(const IndexKeyDef& keydef, RowPointer location, const std::vector<Value>& row) {
  // Tested before encoding, so a row the index leaves out costs no key.
  if (!IndexHoldsRow(keydef, row)) return std::nullopt;
  return MakeLeafEntry(EncodeIndexKey(keydef, row), location.page, location.row);
}

std::vector<Bytes> BuildLeafEntries(const IndexKeyDef& keydef, const std::vector<IndexedRow>& rows) {
  std::vector<Bytes> entries;
  entries.reserve(rows.size());
  for (const IndexedRow& r : rows) {
    // Rows the index does not hold are dropped, so the result may be shorter than `rows`. `values`
    // is dereferenced for each row and must not be null.
    if (auto e = LeafEntryForRow(keydef, r.location, *r.values)) entries.push_back(std::move(*e));
  }
  std::sort(entries.begin(), entries.end(), IndexEntryLess);
  return entries;
}

bool KeyIsAllNull(const IndexKeyDef& keydef, ByteSpan key) {
  // A value segment is at least two bytes, a null one exactly its flag.
  if (key.size() != keydef.columns.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    // The flag depends on direction: for an ascending column followed by a descending one, the
    // all-null key is 00 FF.
    if (key[i] != (keydef.columns[i].ascending ? 0x00 : 0xFF)) return false;
  }
  return true;
}

std::vector<RowPointer> UniqueViolations(const IndexKeyDef& keydef, const std::vector<Bytes>& sorted_entries) {
  std::vector<RowPointer> rows;
  if (!keydef.unique) return rows;
  for (size_t i = 1; i < sorted_entries.size(); ++i) {
    ByteSpan cur = KeyOf(sorted_entries[i]);
    // Comparing neighbours finds duplicates only because equal keys are adjacent in sorted
    // entries. For keys A, A, A, B the second and third rows are returned.
    if (CompareIndexBytes(KeyOf(sorted_entries[i - 1]), cur) == 0 && !KeyIsAllNull(keydef, cur)) {
      rows.push_back(EntryRow(sorted_entries[i]));
    }
  }
  return rows;
}

size_t DistinctKeys(const std::vector<Bytes>& sorted_entries) {
  size_t n = 0;
  for (size_t i = 0; i < sorted_entries.size(); ++i) {
    // Counts the start of each run of equal keys: A, A, B gives 2. An all-null key counts like
    // another key.
    if (i == 0 || CompareIndexBytes(KeyOf(sorted_entries[i - 1]), KeyOf(sorted_entries[i])) != 0) ++n;
  }
  return n;
}

namespace {

// One index being checked: its keydef, the entries its rows encode to, and
// the result so far.
struct Pending {
  // Not owned: the index definition must outlive the check.
  const RealIndexDef* index = nullptr;
  IndexKeyDef keydef;
  std::optional<IndexKeyDef> other_keydef;  // the other writer's form, when it can differ
  std::vector<Bytes> expected;
  std::map<RowPointer, Bytes> other;  // rows whose entry differs in the other form: that entry
  IndexKeyCheck check;
  size_t max_differences = 0;

  // Keeps the text of the first `max_differences` only but counts each one: with a limit of 8, ten
  // differences leave 8 texts and a count of 10.
  void Differ(std::string what) {
    if (check.differences.size() < max_differences) check.differences.push_back(std::move(what));
    ++check.difference_count;
  }
};

// Walks the stored index and compares it with the expected entries.
void CompareWithStored(Database& db, Pending* p) {
  std::vector<Bytes>& expected = p->expected;
  std::sort(expected.begin(), expected.end(), IndexEntryLess);
  p->check.expected = expected.size();

  std::vector<Bytes> stored;
  IndexWalker walker(db.pages(), p->index->root_page);
  IndexEntry e;
  while (walker.Next(&e)) stored.push_back(std::move(e.whole));
  // Entries read before the walk stopped are still compared, so rows it did not reach can also
  // show up as having no entry.
  if (!walker.error().empty()) p->Differ("index walk stopped: " + walker.error());
  p->check.stored = stored.size();
  for (size_t i = 1; i < stored.size(); ++i) {
    // The order must be strict, so two identical neighbouring entries are reported too.
    if (!IndexEntryLess(stored[i - 1], stored[i])) {
      p->Differ("stored entries " + std::to_string(i - 1) + " and " + std::to_string(i) + " are out of order");
    }
  }
  // Sorted only after the order check above. The merge needs sorted input, and this way a
  // misplaced entry is reported for its order yet can still match its row.
  std::sort(stored.begin(), stored.end(), IndexEntryLess);

  // Built on the first difference only: each side's entry by row.
  std::map<RowPointer, size_t> expected_by_row, stored_by_row;
  auto index_rows = [&] {
    // Later calls return at once because the first filled at least one map. If several entries
    // name the same row, emplace keeps the first.
    if (!expected_by_row.empty() || !stored_by_row.empty()) return;
    for (size_t k = 0; k < expected.size(); ++k) expected_by_row.emplace(EntryRow(expected[k]), k);
    for (size_t k = 0; k < stored.size(); ++k) stored_by_row.emplace(EntryRow(stored[k]), k);
  };
  // Merge the two sorted lists: equal entries match, the rest differ.
  size_t i = 0, j = 0;
  while (i < stored.size() || j < expected.size()) {
    // A side that has run out makes the other side's entry the unmatched one. With stored A, C and
    // expected A, B: A matches, then B is handled as expected only, then C as stored only.
    int c = i == stored.size() ? 1 : j == expected.size() ? -1 : CompareIndexBytes(stored[i], expected[j]);
    if (c == 0) {
      ++p->check.matching;
      ++i;
      ++j;
      continue;
    }
    index_rows();
    if (c < 0) {
      RowPointer row = EntryRow(stored[i]);
      auto it = expected_by_row.find(row);
      auto alt = p->other.find(row);
      // Must be tested before the reports below, since such an entry also differs from the
      // expected one but is allowed.
      if (alt != p->other.end() && alt->second == stored[i]) {
        ++p->check.other_form;
      } else if (it == expected_by_row.end()) {
        p->Differ("stored entry " + Hex(stored[i]) + " names row " + Where(row) + ", which has no entry from the rows");
      } else {
        p->Differ("row " + Where(row) + ": stored " + Hex(stored[i]) + ", encoded " + Hex(expected[it->second]));
      }
      ++i;
    } else {
      // Reported from the stored side when a stored entry names the row.
      RowPointer row = EntryRow(expected[j]);
      // A row with both a stored and an expected entry that disagree is dealt with on the stored
      // side, so reporting it here would count it twice.
      if (stored_by_row.count(row) == 0) p->Differ("row " + Where(row) + " has no entry; encoded " + Hex(expected[j]));
      ++j;
    }
  }
}

std::vector<IndexKeyCheck> CheckIndexes(Database& db, const TableDef& table,
                                        const std::vector<const RealIndexDef*>& indexes, size_t max_differences) {
  // Same order and length as `indexes`, and so are the results, including indexes that cannot be
  // encoded.
  std::vector<Pending> pending(indexes.size());
  bool need_long_values = false;
  bool any = false;
  for (size_t k = 0; k < indexes.size(); ++k) {
    Pending& p = pending[k];
    p.index = indexes[k];
    p.max_differences = max_differences;
    if (auto why = Resolve(db.format().version, table, *p.index, &p.keydef)) {
      // A non-empty reason marks the index as skipped in the scan and in the comparison below; its
      // keydef may be incomplete.
      p.check.unsupported = *why;
      continue;
    }
    any = true;
    p.other_keydef = PerCharacterKeyDef(p.keydef);
    // Long values are decoded for the whole scan as soon as one resolved index has a memo key
    // column.
    for (const KeyColumn& c : p.keydef.columns) need_long_values |= c.type == KeyType::kMemo;
  }
  if (any) {
    // One scan serves every index of the table.
    TableScanner scan(db, table);
    RowRecord rec;
    while (scan.Next(&rec)) {
      std::vector<Value> values = db.DecodeRow(table, rec.bytes, need_long_values);
      for (Pending& p : pending) {
        if (!p.check.unsupported.empty()) continue;
        std::optional<Bytes> entry = LeafEntryForRow(p.keydef, rec.location, values);
        if (!entry) continue;
        for (size_t at : p.keydef.value_index) {
          if (at < values.size() && !values[at].error.empty()) {
            // The unreadable value is noted, but the row's entry is still added and compared, so
            // the same row may give a second difference.
            p.Differ("row " + Where(rec.location) + ": key value unreadable: " + values[at].error);
          }
        }
        // The quick test spares a second encoding for most plain rows. It only says the forms may
        // differ, so the entries are compared before the other one is kept.
        if (p.other_keydef && KeyFormsMayDiffer(p.keydef, values)) {
          Bytes alt = MakeLeafEntry(EncodeIndexKey(*p.other_keydef, values), rec.location.page, rec.location.row);
          if (alt != *entry) p.other.emplace(rec.location, std::move(alt));
        }
        // Moved last, because the other form is compared with the entry just above.
        p.expected.push_back(std::move(*entry));
      }
    }
  }
  std::vector<IndexKeyCheck> checks;
  for (Pending& p : pending) {
    p.check.forms_differ = p.other.size();
    if (p.check.unsupported.empty()) CompareWithStored(db, &p);
    // Frees this index's entries before the next one is walked and compared.
    p.expected.clear();
    checks.push_back(std::move(p.check));
  }
  return checks;
}

}  // namespace

IndexKeyCheck CheckIndexKeys(Database& db, const TableDef& table, const RealIndexDef& index, size_t max_differences) {
  // A list of one index gives exactly one result, so front() is valid.
  return CheckIndexes(db, table, {&index}, max_differences).front();
}

std::vector<IndexKeyCheck> CheckTableIndexKeys(Database& db, const TableDef& table, size_t max_differences) {
  std::vector<const RealIndexDef*> indexes;
  // The loop variable must be a reference: the stored pointers have to point into the table's own
  // list, not at a copy that ends with each pass.
  for (const RealIndexDef& ix : table.real_indexes) indexes.push_back(&ix);
  return CheckIndexes(db, table, indexes, max_differences);
}

}  // namespace jet
