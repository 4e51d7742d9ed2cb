// The verifier's index walks: each real index's tree is walked depth
// first from its root, every page entered once, the entries checked for
// order within and across pages and against their parent's separators,
// every leaf entry matched with a live row of the table and compared with
// the key that row encodes to, and every live row required to have its
// entry. In a large table the indexes, and the subtrees of one index, are
// walked by helpers and merged in walk order.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/error.h"
#include "jet/format/index_page.h"
#include "jet/verify/verify_internal.h"

namespace jet::verify_internal {
namespace {

// An entry that is its row's key in the other writer's form.
constexpr const char* kOtherFormText =
    "written in another program's key form; Access may not find this row by this index; repair re-encodes it";

// Two entries with the same key (their row pointers apart).
bool SameKey(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && a.size() >= kIndexEntryPointer &&
         std::equal(a.begin(), a.end() - kIndexEntryPointer, b.begin());
}
constexpr const char* kUniqueLoss = "one of the two rows from this table (it is kept in a recovery table)";

constexpr size_t kNoPosition = SIZE_MAX;

// Asks for the cache line at p ahead of its use (a hint; nothing where the
// compiler has no way to give it).
inline void Prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// A set of numbers below a bound given up front (rows by their position),
// one bit each: two parts of a walk are tested for overlap and joined a
// word at a time.
class BitSet {
 public:
  void Reset(size_t n) { words_.assign((n + 63) / 64, 0); }
  bool Test(size_t i) const { return words_[i >> 6] >> (i & 63) & 1; }
  void Set(size_t i) { words_[i >> 6] |= uint64_t{1} << (i & 63); }
  // Both are of the same bound.
  bool Overlaps(const BitSet& o) const {
    for (size_t i = 0; i < words_.size(); ++i)
      if (words_[i] & o.words_[i]) return true;
    return false;
  }
  void Merge(const BitSet& o) {
    for (size_t i = 0; i < words_.size(); ++i) words_[i] |= o.words_[i];
  }

 private:
  std::vector<uint64_t> words_;
};

// A key for messages: hexadecimal, cut after 48 bytes.
std::string KeyText(ByteSpan key) {
  constexpr size_t kShown = 48;
  if (key.size() <= kShown) return HexString(key);
  return HexString(key.first(kShown)) + "... (" + std::to_string(key.size()) + " bytes)";
}

}  // namespace

void Verifier::IndexRows(TableState& ts) {
  first_row_on_page_.Reset(page_count_, -1);
  for (size_t i = 0; i < ts.rows.size(); ++i) {
    int32_t& first = first_row_on_page_[ts.rows[i].pointer >> 8];
    if (first < 0) first = static_cast<int32_t>(i);
  }
}

LiveRow* Verifier::FindRow(TableState& ts, RowPointer r, size_t* at) {
  if (r.page >= page_count_) return nullptr;
  const int32_t first = first_rows_->Get(r.page);
  if (first < 0) return nullptr;
  // The rows are in pointer order, a page's rows together: the row in
  // slot s comes at most s rows after the page's first, and there on a
  // page with no dead slot before it, which most rows are.
  size_t lo = static_cast<size_t>(first);
  const size_t end = lo + std::min<size_t>(size_t{r.row} + 1, ts.rows.size() - lo);
  const uint32_t want = r.Stored();
  if (ts.rows[end - 1].pointer == want) {
    lo = end - 1;
  } else {
    size_t hi = end;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (ts.rows[mid].pointer < want)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == end || ts.rows[lo].pointer != want) return nullptr;
  }
  if (at) *at = lo;
  return &ts.rows[lo];
}

void Verifier::CheckIndexes(int32_t t) {
  TableState& ts = tables_[t];
  const std::vector<RealIndexDef>& indexes = ts.def->real_indexes;
  if (sorted_) sorted_->Seal();  // the walks, side by side, only read it
  if (!Split(t) || indexes.size() < 2) {
    for (const RealIndexDef& idx : indexes) CheckIndex(t, idx);
    return;
  }
  // Each index is walked by a helper that sees the pages claimed before
  // the indexes; one that reaches a page an earlier index claimed is
  // walked again here, after the earlier ones, as one thread would. The
  // parts its subtrees are walked in go by its share of the pages the
  // indexes' maps list, so that a large index does not end the walks
  // alone.
  std::vector<size_t> budget = WalkBudgets(t);
  std::vector<HelperPart> ps(indexes.size());
  std::atomic<size_t> next{0};
  const size_t threads = std::min(kMaxParts, indexes.size());
  std::vector<std::exception_ptr> failed(indexes.size());
  // The first index's helper reads through this worker's source, which
  // waits meanwhile: one source fewer to fill.
  std::vector<std::exception_ptr> pool_failed = RunBeside(threads, [&](size_t) {
    for (size_t k; (k = next.fetch_add(1)) < ps.size();) {
      HelperPart& part = ps[k];
      try {
        StartHelper(part, k == 0 ? &pages_ : nullptr);
        part.v->base_owners_ = &owners_;
        part.v->first_rows_ = &first_row_on_page_;
        part.v->index_keys_ = &keys_;
        part.v->open_ = open_;
        part.v->walk_parts_ = budget[k];
        if (stream_) ShareKeyState(*part.v);
        part.v->CheckIndex(t, indexes[k]);
      } catch (...) {
        failed[k] = std::current_exception();
      }
      // Its file and claims are given back as soon as the walk ends.
      part.pages.reset();
      if (part.v) part.v->overlay_ = {};
    }
  });
  for (const std::exception_ptr& e : pool_failed)
    if (e) std::rethrow_exception(e);
  // Pages claimed by the indexes merged so far, and those of them claimed
  // for more than usage-map rows (which share host pages and give the
  // same outcome whoever made the first).
  PageSet claimed, claimed_whole;
  auto record = [&](uint32_t page, Owner kind) {
    claimed.Insert(page);
    if (kind != Owner::kMapHost) claimed_whole.Insert(page);
  };
  for (size_t k = 0; k < ps.size(); ++k) {
    TableState& o = ps[k].out;
    bool independent = !failed[k];
    for (size_t c = 0; independent && c < o.claims.size(); ++c) {
      const uint32_t page = o.claims.page(c);
      independent = !claimed.Contains(page) || (!claimed_whole.Contains(page) && o.claims.kind(c) == Owner::kMapHost);
    }
    if (!independent) {
      const size_t before = ts.claims.size();
      CheckIndex(t, indexes[k]);
      for (size_t c = before; c < ts.claims.size(); ++c) record(ts.claims.page(c), ts.claims.kind(c));
      continue;
    }
    for (TableState::ClaimRecord c : o.claims) {
      record(c.page, c.kind);
      TakeClaim(t, std::move(c));
    }
    for (Finding& fd : o.findings) Admit(t, std::move(fd));
    ts.map_rows += o.map_rows;
    ts.space.index_pages += o.space.index_pages;
    ts.space.index_entry_bytes += o.space.index_entry_bytes;
    ts.space.index_capacity += o.space.index_capacity;
    ts.max_entry_length = std::max(ts.max_entry_length, o.max_entry_length);
    ts.stale.insert(ts.stale.end(), o.stale.begin(), o.stale.end());
  }
}

void Verifier::CompareKey(int32_t t, uint32_t page, const std::string& what, const RowKeys& keys, size_t row,
                          const IndexEntry& e) {
  ByteSpan want;
  if (e.whole.size() < kIndexEntryPointer || !keys.Key(row, &want)) return;
  ByteSpan have(e.whole.data(), e.whole.size() - kIndexEntryPointer);
  if (std::equal(have.begin(), have.end(), want.begin(), want.end())) return;
  ReportKey(t, page, what, e, have, want, keys.Other(row));
}

void Verifier::ReportKey(int32_t t, uint32_t page, const std::string& what, const IndexEntry& e, ByteSpan have,
                         ByteSpan want, const Bytes* other) {
  if (other && std::equal(have.begin(), have.end(), other->begin(), other->end())) {
    // Another writer's entry: Seek in Access's form may miss it, but nothing
    // else is wrong, and a compaction copies it as it is.
    Warn(FindingKind::kIndexKeyMismatch, t, page, kNoRow,
         what + ": the entry for " + PointerText(e.row) + " is " + kOtherFormText);
    return;
  }
  Error(FindingKind::kIndexKeyMismatch, t, page, kNoRow,
        what + ": the entry for " + PointerText(e.row) + " holds the key " + KeyText(have) +
            ", but the row's values encode to " + KeyText(want));
}

struct TreeLeaf {
  uint32_t page;
  uint32_t prev, next;
};

// A page still to walk. A child's entries must lie above the separator
// before it and at or below its own separator in the parent. Access writes
// each separator equal to the child's last entry; writers that delete
// entries may leave it larger, which searches tolerate, so only the bounds
// are checked.
// A separator is shared by the two frames it bounds and by the frames of
// their subtrees, which inherit it.
struct IndexFrame {
  uint32_t page;
  int depth;
  std::shared_ptr<const Bytes> lower;  // entries must sort after this (if set)
  std::shared_ptr<const Bytes> upper;  // and not after this
};

// A depth-first walk of an index tree, or of some of its subtrees (on a
// helper). Each page is entered at most once; the depth is bounded; leaves
// are collected in key order.
struct IndexWalk {
  std::string what;
  std::string claim_what;         // what claims its pages: the index of its table
  const RowKeys* keys = nullptr;  // the keys the rows encode to, if known
  // A streamed table (verify_stream.cc): the index's position among the
  // table's real indexes, and the rows' entries in order, with the next
  // one not yet met (`head`, while `has_head`).
  bool stream = false;
  size_t position = 0;
  SortedEntries::Reader* reader = nullptr;
  std::span<const uint8_t> head;
  bool has_head = false;
  const UsageMap* map = nullptr;
  uint32_t bit = 0;
  bool unique = false;
  std::vector<IndexFrame> stack;
  PageSet entered;
  std::vector<uint32_t> tree_pages;
  std::vector<TreeLeaf> leaves;
  BitSet seen;                  // rows (positions in the table's rows) an entry names
  Bytes prev_entry;             // the last leaf entry of the pages walked so far
  std::vector<size_t> rows_at;  // per entry of the leaf being walked: its row's position, or kNoPosition
  bool have_prev = false, prev_keyed = false;
  bool broken = false;
  uint64_t entry_bytes = 0;
  size_t max_entry = 0;
  IndexPage page_buffer;  // reused from page to page
  // A part's first leaf entry, checked against the entry before it when
  // the part is merged, and how many findings the part had made by then.
  bool has_first = false;
  Bytes first_entry;
  uint32_t first_page = 0;
  bool first_keyed = false;
  size_t first_mark = 0;
};

namespace {

// Whether the entry `e` is the next of the rows' sorted entries: the
// ones before it are passed (rows without such an entry, or met out of
// order, which the look-up by row finds).
bool MatchSorted(IndexWalk& w, const Bytes& e) {
  while (w.has_head) {
    const int c = std::memcmp(w.head.data(), e.data(), std::min(w.head.size(), e.size()));
    if (c < 0 || (c == 0 && w.head.size() < e.size())) {
      w.has_head = w.reader->Next(&w.head);
      continue;
    }
    if (c != 0 || w.head.size() != e.size()) return false;
    w.has_head = w.reader->Next(&w.head);
    return true;
  }
  return false;
}

std::string UniqueMessage(const std::string& what, RowPointer row, const Bytes& prev) {
  return what + " is unique, but " + PointerText(row) + " has the same key as " +
         PointerText(RowPointer{LoadU24BE(&prev[prev.size() - kIndexEntryPointer]), prev.back()});
}

}  // namespace

void Verifier::StepIndex(int32_t t, IndexWalk& w) {
  const TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  const std::string& what = w.what;
  IndexFrame fr = std::move(w.stack.back());
  w.stack.pop_back();
  uint32_t p = fr.page;
  if (!InFile(p)) {
    Error(FindingKind::kPageOutOfRange, t, p, kNoRow, what + " links to " + PageText(p) + ", past the end of the file");
    w.broken = true;
    return;
  }
  if (!w.entered.Insert(p)) {
    Error(FindingKind::kIndexStructure, t, p, kNoRow, what + " reaches " + PageText(p) + " twice (a loop)");
    w.broken = true;
    return;
  }
  if (fr.depth >= kMaxIndexDepth) {
    Error(FindingKind::kIndexStructure, t, p, kNoRow,
          what + " is deeper than " + std::to_string(kMaxIndexDepth) + " levels");
    w.broken = true;
    return;
  }
  if (!Claim(p, Owner::kIndex, t, w.claim_what)) {
    w.broken = true;
    return;
  }
  w.tree_pages.push_back(p);
  PageRef ref = pages_.Page(p);
  ParseIndexPageInto(f_, p, ByteSpan(*ref), &w.page_buffer);
  const IndexPage& ip = w.page_buffer;
  if (ip.type != kPageIndexLeaf && ip.type != kPageIndexNode) {
    Error(FindingKind::kPageType, t, p, kNoRow,
          what + " reaches " + PageText(p) + ", which is not an index page (type " + std::to_string(ip.type) + ")")
        .repair_loses = "";  // repair rebuilds every index from the rows
    w.broken = true;
    return;
  }
  if (!ip.error.empty()) {
    Error(FindingKind::kIndexStructure, t, p, kNoRow, what + ": " + ip.error);
    w.broken = true;
    return;
  }
  if (ip.owner != d.page)
    Error(FindingKind::kIndexStructure, t, p, kNoRow,
          what + ": the page names table page " + std::to_string(ip.owner) + " as its owner");
  if (w.map && !w.map->Contains(p))
    Error(FindingKind::kUsageMap, t, p, kNoRow, what + "'s usage map does not list its tree " + PageText(p));
  size_t stored = 0;
  for (const IndexEntry& e : ip.entries) stored = std::max<size_t>(stored, e.stored_end);
  w.entry_bytes += stored;
  // Header fields writers keep consistent; their use by the engine is
  // not known, so a wrong value is worth a warning, not an error. (The
  // level byte is not checked: Access sets it on intermediate pages, other
  // writers leave it 0.)
  if (ip.jet4_unknown != 0) Warn(FindingKind::kIndexStructure, t, p, kNoRow, what + ": header bytes 8-11 are not zero");
  if (ip.free_space != f_.page_size - f_.index_entry_area - stored)
    Warn(FindingKind::kIndexStructure, t, p, kNoRow,
         what + ": the page says it has " + std::to_string(ip.free_space) + " free bytes; its entries leave " +
             std::to_string(f_.page_size - f_.index_entry_area - stored));
  if (!ip.entries.empty()) {
    // A separator against an entry's key part (an intermediate entry's
    // child pointer apart).
    auto key_part = [&](const IndexEntry& e) {
      return ByteSpan(e.whole.data(), e.whole.size() - (ip.leaf() ? 0 : kIndexEntryPointer));
    };
    auto less = [](ByteSpan a, ByteSpan b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    };
    if (fr.lower && !less(*fr.lower, key_part(ip.entries.front())))
      Error(FindingKind::kIndexOrder, t, p, kNoRow,
            what + ": the first entry of " + PageText(p) + " does not sort after the parent's separator before it");
    if (fr.upper && less(*fr.upper, key_part(ip.entries.back())))
      Error(FindingKind::kIndexOrder, t, p, kNoRow,
            what + ": the last entry of " + PageText(p) + " sorts after the parent's separator for it");
  }
  if (ip.leaf()) {
    if (ip.tail != 0) Error(FindingKind::kIndexStructure, t, p, kNoRow, what + ": a leaf page has a tail pointer");
    w.leaves.push_back(TreeLeaf{p, ip.prev, ip.next});
    // The rows the entries name, and where their keys are, looked up for
    // the whole page before any entry is checked: each look-up is likely
    // a cache miss, and made apart from the checks the misses overlap
    // instead of being waited for in turn.
    const size_t n = ip.entries.size();
    std::vector<size_t>& rows_at = w.rows_at;
    rows_at.resize(n);
    const RowKeys* direct = w.stream ? nullptr : w.keys;  // keys compared from memory
    for (size_t i = 0; i < n; ++i) {
      size_t at = 0;
      rows_at[i] = FindRow(tables_[t], ip.entries[i].row, &at) ? at : kNoPosition;
    }
    if (direct) {
      ByteSpan key;
      for (size_t at : rows_at)
        if (at != kNoPosition && direct->Key(at, &key) && !key.empty()) Prefetch(key.data());
    }
    for (size_t i = 0; i < n; ++i) {
      const IndexEntry& e = ip.entries[i];
      // The entry before it: on this page, or the last of the pages before.
      const Bytes& prev = i ? ip.entries[i - 1].whole : w.prev_entry;
      w.max_entry = std::max(w.max_entry, e.whole.size());
      if (!w.have_prev && !w.has_first) {
        w.has_first = true;
        w.first_entry = e.whole;
        w.first_page = p;
        w.first_mark = local_ ? local_->findings.size() : 0;
      }
      if (w.have_prev && !(prev < e.whole)) {
        Error(FindingKind::kIndexOrder, t, p, kNoRow,
              what + ": an entry for " + PointerText(e.row) + " does not sort after the entry before it");
      }
      // An entry equal to its row's own entry needs no comparison of keys.
      const bool matched = w.reader && MatchSorted(w, e.whole);
      const size_t row = rows_at[i];
      const LiveRow* it = row != kNoPosition ? &tables_[t].rows[row] : nullptr;
      // A unique index holds each key once; rows with a null key column
      // are exempt (Access lets several of them share a key).
      const bool keyed = it && !(it->null_mask & w.bit);
      if (!w.have_prev) w.first_keyed = keyed;
      if (w.unique && w.have_prev && w.prev_keyed && keyed && SameKey(e.whole, prev)) {
        Error(FindingKind::kIndexUnique, t, p, kNoRow, UniqueMessage(what, e.row, prev)).repair_loses = kUniqueLoss;
      }
      w.prev_keyed = keyed;
      w.have_prev = true;
      if (!it) {
        std::string slots;  // when the page has no such slot at all, how many it has
        if (InFile(e.row.page) && (*pages_.Page(e.row.page))[0] == kPageData) {
          const size_t n = ParseDataPage(f_, ByteSpan(*pages_.Page(e.row.page))).slots.size();
          if (e.row.row >= n) slots = " (" + PageText(e.row.page) + " has " + std::to_string(n) + " row slots)";
        }
        Error(FindingKind::kIndexEntryDangling, t, p, kNoRow,
              what + ": an entry names " + PointerText(e.row) + ", which is no live row of the table" + slots);
        continue;
      }
      if (w.seen.Test(row)) {
        Error(FindingKind::kIndexEntryDangling, t, p, kNoRow, what + ": a second entry names " + PointerText(e.row));
      } else {
        w.seen.Set(row);
        if (matched || !w.keys) continue;
        if (w.stream)
          CompareKeyAgain(t, p, what, w.position, *it, e);
        else
          CompareKey(t, p, what, *w.keys, row, e);
      }
    }
    if (n) w.prev_entry.assign(ip.entries.back().whole.begin(), ip.entries.back().whole.end());
    return;
  }
  // Intermediate page: children are the listed entries' pages, then the
  // tail. Push in reverse so that the left-most child is walked first.
  // Each separator bounds two children: from the right-most, the upper
  // bound of one is the lower bound of the next pushed.
  auto separator = [&](size_t i) {
    const Bytes& e = ip.entries[i].whole;
    return std::make_shared<const Bytes>(e.begin(), e.end() - kIndexEntryPointer);
  };
  std::shared_ptr<const Bytes> upper = fr.upper;
  std::shared_ptr<const Bytes> lower = ip.entries.empty() ? fr.lower : separator(ip.entries.size() - 1);
  if (ip.tail == 0) {
    Error(FindingKind::kIndexStructure, t, p, kNoRow, what + ": an intermediate page has no tail");
  } else {
    w.stack.push_back(IndexFrame{ip.tail, fr.depth + 1, lower, upper});
  }
  for (size_t i = ip.entries.size(); i-- > 0;) {
    upper = std::move(lower);
    lower = i ? separator(i - 1) : fr.lower;
    w.stack.push_back(IndexFrame{ip.entries[i].child, fr.depth + 1, lower, upper});
  }
}

std::vector<size_t> Verifier::WalkBudgets(int32_t t) {
  const std::vector<RealIndexDef>& indexes = tables_[t].def->real_indexes;
  // The pages each index's map lists (a map that cannot be read, which
  // its walk reports, counts as an average one).
  std::vector<size_t> pages(indexes.size(), 0);
  size_t known = 0, total = 0;
  for (size_t k = 0; k < indexes.size(); ++k) {
    try {
      if (!indexes[k].usage_map.IsNull() && InFile(indexes[k].usage_map.page)) {
        pages[k] = ReadUsageMap(pages_, indexes[k].usage_map).pages.size() + 1;
        total += pages[k];
        ++known;
      }
    } catch (const jet::Error& e) {
      if (e.code() == ErrorCode::kReadFailed) throw;
    }
  }
  const size_t average = known ? total / known : 1;
  for (size_t& n : pages)
    if (!n) {
      n = average;
      total += n;
    }
  std::vector<size_t> budget(indexes.size());
  for (size_t k = 0; k < indexes.size(); ++k)
    budget[k] = std::clamp<size_t>((2 * kMaxParts * pages[k] + total / 2) / std::max<size_t>(total, 1), 1, kMaxParts);
  return budget;
}

void Verifier::WalkSubtreesBeside(int32_t t, IndexWalk& w, size_t claims_before, size_t budget) {
  // The subtrees in walk order, in contiguous groups, one per helper; when
  // there are fewer subtrees than parts wanted, a part splits its subtree
  // again below its root.
  std::vector<IndexFrame> order(std::make_move_iterator(w.stack.rbegin()), std::make_move_iterator(w.stack.rend()));
  w.stack.clear();
  const size_t parts = std::min(order.size(), budget);
  const size_t sub_budget = (budget + parts - 1) / parts;
  struct Part : HelperPart {
    IndexWalk walk;
  };
  std::vector<Part> ps(parts);
  for (size_t k = 0; k < parts; ++k) {
    IndexWalk& pw = ps[k].walk;
    pw.what = w.what;
    pw.claim_what = w.claim_what;
    pw.keys = w.keys;
    pw.stream = w.stream;
    pw.position = w.position;
    pw.map = w.map;
    pw.bit = w.bit;
    pw.unique = w.unique;
    for (size_t i = order.size() * (k + 1) / parts; i-- > order.size() * k / parts;) pw.stack.push_back(order[i]);
  }
  // The first part reads through this walk's source, which waits.
  std::vector<std::exception_ptr> failed = RunBeside(parts, [&](size_t k) {
    Part& part = ps[k];
    StartHelper(part, k == 0 ? &pages_ : nullptr);
    part.v->base_owners_ = base_owners_ ? base_owners_ : &owners_;
    part.v->first_rows_ = first_rows_;
    part.v->index_keys_ = index_keys_;
    if (stream_) ShareKeyState(*part.v);
    IndexWalk& pw = part.walk;
    pw.seen.Reset(tables_[t].rows.size());
    if (sub_budget >= 2 && pw.stack.size() == 1) {
      part.v->StepIndex(t, pw);
      if (!pw.broken && pw.stack.size() >= 2) part.v->WalkSubtreesBeside(t, pw, 0, sub_budget);
    }
    while (!pw.stack.empty() && !pw.broken) part.v->StepIndex(t, pw);
    part.pages.reset();
    part.v->overlay_ = {};
  });
  // Pages this walk has claimed so far (usage-map host pages apart: they
  // are shared, and whoever claims first, the outcome is the same).
  PageSet claimed;
  TableState& out = Out(t);
  for (size_t c = claims_before; c < out.claims.size(); ++c)
    if (out.claims.kind(c) != Owner::kMapHost) claimed.Insert(out.claims.page(c));
  for (size_t k = 0; k < parts; ++k) {
    Part& part = ps[k];
    IndexWalk& pw = part.walk;
    // A part that stopped, or met a page or a row the walk before it had
    // reached, is walked here again, with the rest, as one thread would.
    bool independent = !failed[k] && !pw.broken;
    for (size_t c = 0; independent && c < part.out.claims.size(); ++c)
      independent = part.out.claims.kind(c) == Owner::kMapHost || !claimed.Contains(part.out.claims.page(c));
    independent = independent && !w.seen.Overlaps(pw.seen);
    if (!independent) {
      for (size_t i = order.size(); i-- > order.size() * k / parts;) w.stack.push_back(std::move(order[i]));
      return;
    }
    // The part's first entry against the entry before it.
    std::vector<Finding> boundary;
    if (pw.has_first && w.have_prev) {
      RowPointer first{LoadU24BE(&pw.first_entry[pw.first_entry.size() - kIndexEntryPointer]), pw.first_entry.back()};
      if (!(w.prev_entry < pw.first_entry))
        boundary.push_back(
            Make(Severity::kError, FindingKind::kIndexOrder, t, pw.first_page, kNoRow,
                 w.what + ": an entry for " + PointerText(first) + " does not sort after the entry before it"));
      if (w.unique && w.prev_keyed && pw.first_keyed && SameKey(pw.first_entry, w.prev_entry)) {
        boundary.push_back(Make(Severity::kError, FindingKind::kIndexUnique, t, pw.first_page, kNoRow,
                                UniqueMessage(w.what, first, w.prev_entry)));
        boundary.back().repair_loses = kUniqueLoss;
      }
    }
    std::vector<Finding>& found = part.out.findings;
    // A walk that is itself a part takes its first entry from its first
    // part that has one, and the mark with it.
    if (!w.have_prev && !w.has_first && pw.has_first) {
      w.has_first = true;
      w.first_entry = std::move(pw.first_entry);
      w.first_page = pw.first_page;
      w.first_keyed = pw.first_keyed;
      w.first_mark = (local_ ? local_->findings.size() : 0) + pw.first_mark;
    }
    for (size_t i = 0; i <= found.size(); ++i) {
      if (i == pw.first_mark)
        for (Finding& fd : boundary) Keep(t, std::move(fd));
      if (i < found.size()) Keep(t, std::move(found[i]));
    }
    for (TableState::ClaimRecord c : part.out.claims) {
      if (c.kind != Owner::kMapHost) claimed.Insert(c.page);
      TakeClaim(t, std::move(c));
    }
    w.entered.Merge(pw.entered);
    w.tree_pages.insert(w.tree_pages.end(), pw.tree_pages.begin(), pw.tree_pages.end());
    w.leaves.insert(w.leaves.end(), pw.leaves.begin(), pw.leaves.end());
    w.seen.Merge(pw.seen);
    w.entry_bytes += pw.entry_bytes;
    w.max_entry = std::max(w.max_entry, pw.max_entry);
    if (pw.have_prev) {
      w.prev_entry = std::move(pw.prev_entry);
      w.prev_keyed = pw.prev_keyed;
      w.have_prev = true;
    }
  }
}

void Verifier::CheckIndex(int32_t t, const RealIndexDef& idx) {
  TableState& ts = tables_[t];
  const TableDef& d = *ts.def;
  TableState& out = Out(t);
  const size_t claims_before = out.claims.size();
  IndexWalk w;
  w.what = IndexText(d, idx);
  w.claim_what = w.what + " of table '" + ts.entry.name + "'";
  const std::string& what = w.what;
  // The keys its rows encode to (none when they cannot be built).
  const size_t position = static_cast<size_t>(&idx - d.real_indexes.data());
  const std::vector<RowKeys>& all_keys = *index_keys_;
  w.keys = position < all_keys.size() && all_keys[position].keydef ? &all_keys[position] : nullptr;
  w.seen.Reset(ts.rows.size());
  // Streaming: the rows' entries, read once by this walk and given back
  // when it ends (a walk done again compares each entry by its row).
  w.stream = stream_;
  w.position = position;
  std::unique_ptr<SortedEntries::Reader> reader;
  if (stream_ && sorted_of_) reader = sorted_of_->Open(position);
  if (reader) {
    w.reader = reader.get();
    w.has_head = reader->Next(&w.head);
  }
  std::optional<UsageMap> map = ReadMap(idx.usage_map, t, what);
  out.map_rows += 1;
  w.map = map ? &*map : nullptr;
  w.bit = idx.number < kMaxRealIndexes ? 1u << idx.number : 0;
  w.unique = idx.unique();

  uint32_t root = idx.root_page;
  if (!InFile(root) || root < 2) {
    Error(FindingKind::kPageOutOfRange, t, root, kNoRow,
          what + " has its root at " + PageText(root) + ", which is not in the file");
    return;
  }
  if (OwnerOf(root).kind == Owner::kIndex && OwnerOf(root).table == t) {
    Error(FindingKind::kPageClaimedTwice, t, root, kNoRow, what + " shares its root page with another index");
    return;
  }
  w.stack.push_back(IndexFrame{root, 0, nullptr, nullptr});
  // The root here; in a large table its subtrees side by side, unless the
  // tree is small (by the pages its map lists): then a helper would cost
  // more than it spares. (The sorted entries are read in order by one
  // walk only.)
  StepIndex(t, w);
  // The parts: as the table's share gives them, or (the indexes walked
  // one after another) as many as a table's scan has.
  const size_t budget = walk_parts_ ? walk_parts_ : kMaxParts;
  const bool large = !map || map->pages.size() >= options_.split_pages / 4;
  if (open_ && Split(t) && large && budget >= 2 && !w.reader && !w.broken && w.stack.size() >= 2)
    WalkSubtreesBeside(t, w, claims_before, budget);
  while (!w.stack.empty() && !w.broken) StepIndex(t, w);

  std::vector<uint32_t>& tree_pages = w.tree_pages;
  const std::vector<TreeLeaf>& leaves = w.leaves;
  out.space.index_pages += static_cast<uint32_t>(tree_pages.size());
  out.space.index_entry_bytes += w.entry_bytes;
  out.space.index_capacity += uint64_t{tree_pages.size()} * (f_.page_size - f_.index_entry_area);
  out.max_entry_length = std::max(out.max_entry_length, w.max_entry);
  if (w.broken) return;
  // Leaf chain: each leaf links to its neighbours in key order.
  for (size_t i = 0; i < leaves.size(); ++i) {
    uint32_t want_prev = i ? leaves[i - 1].page : 0;
    uint32_t want_next = i + 1 < leaves.size() ? leaves[i + 1].page : 0;
    if (leaves[i].prev != want_prev || leaves[i].next != want_next) {
      Error(FindingKind::kIndexStructure, t, leaves[i].page, kNoRow,
            what + ": the leaf links to " + std::to_string(leaves[i].prev) + " / " + std::to_string(leaves[i].next) +
                " instead of its neighbours " + std::to_string(want_prev) + " / " + std::to_string(want_next));
      break;
    }
  }
  // Map pages outside the tree: freed pages the map still lists.
  if (map) {
    std::sort(tree_pages.begin(), tree_pages.end());
    for (uint32_t p : map->pages) {
      if (std::binary_search(tree_pages.begin(), tree_pages.end(), p)) continue;
      out.stale.push_back(p);
      Warn(FindingKind::kIndexMapPage, t, p, kNoRow,
           what + "'s usage map lists " + PageText(p) + ", which is not in its tree (a freed page)");
    }
  }
  for (size_t i = 0; i < ts.rows.size(); ++i) {
    const LiveRow& r = ts.rows[i];
    if ((r.expect_mask & w.bit) && !w.seen.Test(i)) {
      RowPointer rp = RowPointer::FromStored(r.pointer);
      Error(FindingKind::kIndexEntryMissing, t, rp.page, rp.row, what + " has no entry for this live row");
    }
  }
}

}  // namespace jet::verify_internal
