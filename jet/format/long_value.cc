#include "jet/format/long_value.h"

#include <algorithm>
#include <unordered_set>

#include "jet/base/error.h"
#include "jet/format/data_page.h"
#include "jet/format/page_source.h"
#include "jet/format/row.h"

namespace jet {
namespace {

// Writers store a value's bytes and nothing more: the single row, or the
// last row of a chain, ends where the value ends. A row that holds more
// has wrong bounds (its offset entry is damaged), and what it holds is not
// the value.
std::string LongerRow(RowPointer at, size_t extra) {
  return "long-value row " + std::to_string(at.row) + " of page " + std::to_string(at.page) + " holds " +
         std::to_string(extra) + " bytes beyond the value's length";
}

// A long value's rows lie on long-value pages; a pointer that leads to a
// row of another kind of page (a table's data page, a page of usage maps)
// is damaged, and the row holds other data than the value.
std::string NotLongValueRow(RowPointer at, uint32_t owner) {
  const std::string page = "page " + std::to_string(at.page);
  return "row " + std::to_string(at.row) + " of " + page + " is no long-value row: " + page +
         (owner <= 1 ? " holds usage maps" : " holds rows of the table defined on page " + std::to_string(owner));
}

}  // namespace

LongValueData ReadLongValue(PageSource& pages, const LongValueRef& ref, size_t max_bytes) {
  LongValueData out;
  RowReader rows(pages);
  ReadLongValue(rows, ref, &out, max_bytes);
  return out;
}

void ReadLongValue(RowReader& rows, const LongValueRef& ref, LongValueData* result, size_t max_bytes) {
  LongValueData& out = *result;
  out.bytes.clear();
  out.rows.clear();
  out.error.clear();
  out.flagged_row = RowPointer{};
  auto note_flags = [&](RowPointer at) {
    if ((rows.entry() & 0xE000) != 0 && out.flagged_row.IsNull()) out.flagged_row = at;
  };
  if (!ref.valid) {
    out.error = "invalid long-value header";
    return;
  }
  const size_t want = std::min<size_t>(ref.length, max_bytes);
  if (ref.kind == LongValueRef::kInline) {
    size_t n = std::min(want, ref.inline_data.size());
    out.bytes.assign(ref.inline_data.begin(), ref.inline_data.begin() + n);
    if (n < ref.length) out.error = "inline value shorter than its length " + std::to_string(ref.length);
    return;
  }
  if (ref.kind == LongValueRef::kSingle) {
    out.rows.push_back(ref.first);
    try {
      ByteSpan row = rows.Row(ref.first);
      if (rows.owner() != kLvalOwner) {
        out.error = NotLongValueRow(ref.first, rows.owner());
        return;
      }
      note_flags(ref.first);
      size_t n = std::min(want, row.size());
      out.bytes.assign(row.begin(), row.begin() + n);
      if (n < ref.length)
        out.error = "long-value row shorter than its length " + std::to_string(ref.length);
      else if (want == ref.length && row.size() > ref.length)
        out.error = LongerRow(ref.first, row.size() - ref.length);
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kCorrupt) throw;
      out.error = e.what();
    }
    return;
  }
  // Room for the value up front, but no more than a bound: the length is
  // the header's claim, not yet proven by the chain.
  out.bytes.reserve(std::min<size_t>(want, size_t{1} << 20));
  std::unordered_set<uint32_t> seen;
  RowPointer at = ref.first;
  while (out.bytes.size() < want) {
    if (at.IsNull()) {
      out.error = "long-value chain ends after " + std::to_string(out.bytes.size()) + " of " +
                  std::to_string(ref.length) + " bytes";
      return;
    }
    if (!seen.insert(at.Stored()).second) {
      out.error = "long-value chain loops at row " + std::to_string(at.row) + " of page " + std::to_string(at.page);
      return;
    }
    out.rows.push_back(at);
    ByteSpan row;
    try {
      row = rows.Row(at);
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kCorrupt) throw;
      out.error = e.what();
      return;
    }
    if (rows.owner() != kLvalOwner) {
      out.error = NotLongValueRow(at, rows.owner());
      return;
    }
    note_flags(at);
    if (row.size() < 4) {
      out.error = "long-value chain row " + std::to_string(at.row) + " of page " + std::to_string(at.page) +
                  " is shorter than its pointer";
      return;
    }
    size_t n = std::min(row.size() - 4, want - out.bytes.size());
    out.bytes.insert(out.bytes.end(), row.begin() + 4, row.begin() + 4 + n);
    const RowPointer next = RowPointer::FromStored(LoadU32(row.data()));
    if (want == ref.length && n < row.size() - 4 && next.IsNull()) {
      out.error = LongerRow(at, row.size() - 4 - n);
      return;
    }
    at = next;
  }
  if (want == ref.length && !at.IsNull())
    out.error = "long-value chain continues past its length " + std::to_string(ref.length);
}

}  // namespace jet
