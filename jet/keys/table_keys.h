// Index keys of table rows: binds the key encoder (jet/keys/index_key.h) to the
// engine's table definitions and decoded row values, for the two users
// that need keys built from rows rather than copied: verifying that every
// entry of an index is the encoding of its row's values, and rebuilding an
// index from salvaged rows.
//
//   IndexKeyDef keydef = ResolveIndexKey(db.format().version, def, def.real_indexes[i]);
//   std::vector<Value> values = db.DecodeRow(def, record.bytes);
//   if (IndexHoldsRow(keydef, values)) entries.push_back(
//       MakeLeafEntry(EncodeIndexKey(keydef, values), record.location.page, record.location.row));
//   std::sort(entries.begin(), entries.end(), IndexEntryLess);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/format.h"
#include "jet/format/table_def.h"
#include "jet/format/value.h"
#include "jet/keys/index_key.h"

namespace jet {

class Database;

// The key columns of one real index, resolved against its table.
struct IndexKeyDef {
  std::vector<KeyColumn> columns;
  // Where each key column's value is in a Database::DecodeRow() result
  // (the table's live columns in column-number order).
  std::vector<size_t> value_index;
  bool ignore_nulls = false;
  bool unique = false;
};

// Why the keys of `index` cannot be built, or nullopt when they can: a key
// column missing from the table, a column type that cannot be indexed, or a
// text column in a sort order other than Jet 3 "General" / Jet 4 "General"
// legacy.
std::optional<std::string> UnsupportedIndexReason(JetVersion version, const TableDef& table, const RealIndexDef& index);

// Raises jet::Error(kInvalidArgument) with UnsupportedIndexReason() when the
// index cannot be encoded.
IndexKeyDef ResolveIndexKey(JetVersion version, const TableDef& table, const RealIndexDef& index);

// A decoded value as the key encoder takes it (see KeyValue for the forms).
KeyValue ToKeyValue(const KeyColumn& column, const Value& value);

// The key of a row whose values are `row` (as Database::DecodeRow returns
// them). Raises kInvalidArgument when `row` is too short for the keydef.
Bytes EncodeIndexKey(const IndexKeyDef& keydef, const std::vector<Value>& row);
// The same, appended to `out` (callers that keep many keys in one buffer);
// when it raises, `out` may hold part of the key.
void AppendIndexKey(const IndexKeyDef& keydef, const std::vector<Value>& row, Bytes* out);
// The same, where a non-null `units[at]` gives the value at row position
// `at` of a text or memo column as UTF-16 code units instead of row[at]
// (a caller that decodes Jet 4 text itself spares the round trip through
// UTF-8; the key is the same as long as the units hold no surrogate).
// `forms_may_differ`, when given, is set to KeyFormsMayDiffer(keydef, row,
// units), found while the key is built.
void AppendIndexKey(const IndexKeyDef& keydef, const std::vector<Value>& row,
                    std::span<const std::u16string* const> units, Bytes* out, bool* forms_may_differ = nullptr);
Bytes EncodeIndexKey(JetVersion version, const TableDef& table, const RealIndexDef& index,
                     const std::vector<Value>& row);

// The same index with its text keys in the other writer's form
// (TextKeyForm::kPerCharacter), or nullopt when no key column is Jet 4 text,
// whose keys have one form only.
std::optional<IndexKeyDef> PerCharacterKeyDef(const IndexKeyDef& keydef);
// Whether the row's key may differ between the two forms (see
// TextKeyFormsMayDiffer); `units` as for AppendIndexKey.
bool KeyFormsMayDiffer(const IndexKeyDef& keydef, const std::vector<Value>& row,
                       std::span<const std::u16string* const> units = {});

// Whether the index holds an entry for the row: every row, except one whose
// key columns are all null in an index that ignores nulls.
bool IndexHoldsRow(const IndexKeyDef& keydef, const std::vector<Value>& row);

// The same for any index whose key columns are columns of `table`, its
// keys encodable or not (a key column missing from the table counts as
// null).
bool IndexHoldsRow(const TableDef& table, const RealIndexDef& index, const std::vector<Value>& row);

// The leaf entry of a row at `location` (key + location), or nullopt when
// the index holds no entry for it (see IndexHoldsRow).
std::optional<Bytes> LeafEntryForRow(const IndexKeyDef& keydef, RowPointer location, const std::vector<Value>& row);

// A row to index: where it is and its decoded values.
struct IndexedRow {
  RowPointer location;
  const std::vector<Value>* values = nullptr;
};

// The leaf entries of an index built from rows, in index order: what a
// rebuild writes to the leaves.
std::vector<Bytes> BuildLeafEntries(const IndexKeyDef& keydef, const std::vector<IndexedRow>& rows);

// Whether a key (without row location) is all nulls: Jet lets a unique
// index hold any number of those.
bool KeyIsAllNull(const IndexKeyDef& keydef, ByteSpan key);

// The rows that break a unique index, given its entries in index order:
// of each run of entries with the same key (all-null keys excepted), every
// entry after the first. Empty for an index that is not unique.
std::vector<RowPointer> UniqueViolations(const IndexKeyDef& keydef, const std::vector<Bytes>& sorted_entries);

// The number of distinct keys among leaf entries in index order: the
// second figure of an index's statistics entry in the table definition.
size_t DistinctKeys(const std::vector<Bytes>& sorted_entries);

// Strict weak order of whole leaf entries (key + row location), the order
// of an index.
inline bool IndexEntryLess(const Bytes& a, const Bytes& b) { return CompareIndexBytes(a, b) < 0; }

// Result of comparing a stored index with the entries its rows encode to.
struct IndexKeyCheck {
  size_t stored = 0;    // leaf entries found by walking the index
  size_t expected = 0;  // entries encoded from the table's rows
  size_t matching = 0;  // stored entries equal to an expected one
  // Stored entries that are their row's key in the other writer's form
  // (TextKeyForm::kPerCharacter), not Access's: allowed, but not matching.
  size_t other_form = 0;
  size_t forms_differ = 0;               // rows whose key differs between the two forms
  std::string unsupported;               // set: the keys could not be built (why)
  std::vector<std::string> differences;  // the first few, each naming the row
  size_t difference_count = 0;           // all of them

  bool ok() const { return unsupported.empty() && difference_count == 0; }
};

// Walks `index` of `table` and compares its leaf entries, byte for byte and
// in order, with the entries encoded from the table's live rows (an entry
// in the other writer's form counts in `other_form`, not as a difference). Reports at
// most `max_differences` differences in detail (all are counted). Damage
// that stops the walk or the scan is reported as a difference.
IndexKeyCheck CheckIndexKeys(Database& db, const TableDef& table, const RealIndexDef& index,
                             size_t max_differences = 8);

// The same for every real index of `table` (in table order), with one scan
// of its rows: what a verifier of a whole database calls.
std::vector<IndexKeyCheck> CheckTableIndexKeys(Database& db, const TableDef& table, size_t max_differences = 8);

}  // namespace jet
