// make_workload: a deterministic, bloated Jet 4 database of a requested size,
// written with the engine's own writers, for the benchmarks.
//
//   make_workload [--seed N] [--bloat F] TEMPLATE.mdb SIZE OUT.mdb
//
// SIZE is in bytes, or with a suffix K, M or G (powers of 1024); --bloat is
// the share of SIZE beyond the dense part (default 0.45). TEMPLATE is
// a Jet 4 database whose user tables give the schema and the row shapes
// (the corpus' mixed file has primary, unique, multi-column, descending and
// foreign-key indexes, memo and OLE columns). The same arguments give the
// same bytes.
//
// How it is made:
//  1. Dense part. Every user table's live rows are repeated `copies` times.
//     Copy c shifts the values that must stay distinct: every indexed Long
//     column by c * stride (the same stride for all tables, so that foreign
//     keys of copy c land on the rows of copy c of the parent), and for a
//     unique index without a Long column one other column (a text suffix, a
//     GUID, a date moved by whole periods, a small integer moved by its
//     range; a table keyed so takes only the copies its range allows).
//     Memo/OLE values of a copy share the template's long-value rows.
//     The copies go onto new data pages (DataPageBuilder) added to the
//     table's usage map (ReferenceMap); salvage then rebuilds every index
//     from the rows, and the compactor writes the dense file (one copy of
//     every long value per row, index trees, maps) and verifies it.
//  2. Bloat, in the dense file, chosen by the seed: rows deleted and rows
//     moved on new data pages of each table (deleted copies of live rows,
//     images of moved rows behind a forwarding pointer in their old slot),
//     and pages left free at the end (stale copies of index and long-value
//     pages, as a file that grew and shrank leaves them), marked free in the
//     global map. A third of the bloat is table pages, the rest free
//     pages; the file is padded to exactly SIZE (or stays the dense size
//     when that is larger).
//
// Exit status 0, 2 for a wrong command line, 1 when the database cannot be
// made (the reason on stderr).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/data_page.h"
#include "jet/format/row.h"
#include "jet/format/text.h"
#include "jet/format/usage_map.h"
#include "jet/read/database.h"
#include "jet/repair/salvage.h"
#include "jet/verify/read_check.h"
#include "jet/write/compact.h"
#include "jet/write/page_builders.h"

namespace {

using jet::Bytes;
using jet::ByteSpan;
using jet::ColumnDef;
using jet::Error;
using jet::ErrorCode;
using jet::Format;
using jet::TableDef;

[[noreturn]] void Fail(const std::string& what) { throw Error(ErrorCode::kInternal, what); }

Bytes ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint8_t* PageAt(Bytes& image, const Format& f, uint32_t page) {
  return image.data() + static_cast<size_t>(page) * f.page_size;
}

uint32_t AppendPage(Bytes& image, const Format& f, const Bytes& page) {
  if (page.size() != f.page_size) Fail("page of the wrong size");
  const uint32_t n = static_cast<uint32_t>(image.size() / f.page_size);
  image.insert(image.end(), page.begin(), page.end());
  return n;
}

// The bytes of a row slot inside the image (for rewriting a map row in place).
ByteSpan SlotIn(Bytes& image, const Format& f, jet::RowPointer where) {
  ByteSpan page(PageAt(image, f, where.page), f.page_size);
  jet::DataPage dp = jet::ParseDataPage(f, page);
  auto s = jet::SlotBytes(dp, page, where.row);
  if (!s) Fail("no row " + std::to_string(where.row) + " on page " + std::to_string(where.page));
  return *s;
}

// Points a usage map row at a reference map of `pages`, its bitmap pages
// appended to the image. The row keeps its length. Returns the bitmap
// pages of the map it replaces (no longer used by anything).
std::vector<uint32_t> RewriteMap(Bytes& image, const Format& f, jet::RowPointer where, const jet::PageSet& pages) {
  const uint32_t first = static_cast<uint32_t>(image.size() / f.page_size);
  jet::MapImage m = jet::ReferenceMap(f, pages, first);
  for (auto& [number, bytes] : m.bitmap_pages) {
    while (image.size() / f.page_size < number) AppendPage(image, f, Bytes(f.page_size, 0));
    if (AppendPage(image, f, bytes) != number) Fail("bitmap page numbering");
  }
  ByteSpan row = SlotIn(image, f, where);
  if (row.size() < m.row.size()) Fail("usage map row too short for a reference map");
  std::vector<uint32_t> old;
  if (row[0] == 0x01)
    for (size_t j = 1; j + 4 <= row.size(); j += 4)
      if (uint32_t b = jet::LoadU32(row.data() + j)) old.push_back(b);
  uint8_t* p = const_cast<uint8_t*>(row.data());
  std::memset(p, 0, row.size());
  std::memcpy(p, m.row.data(), m.row.size());
  return old;
}

// Jet 4 row with variable column `j`'s bytes replaced.
Bytes ReplaceVar(ByteSpan row, const jet::RowLayout& l, size_t j, ByteSpan now) {
  const size_t n = l.var_count;
  std::vector<Bytes> fields(n);
  for (size_t i = 0; i < n; ++i) fields[i].assign(row.begin() + l.var_offsets[i], row.begin() + l.var_offsets[i + 1]);
  fields[j].assign(now.begin(), now.end());
  Bytes out(row.begin(), row.begin() + l.var_offsets[0]);
  std::vector<uint16_t> offs;
  for (size_t i = 0; i < n; ++i) {
    offs.push_back(static_cast<uint16_t>(out.size()));
    out.insert(out.end(), fields[i].begin(), fields[i].end());
  }
  const uint16_t eod = static_cast<uint16_t>(out.size());
  auto put16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  put16(eod);
  for (size_t i = n; i-- > 0;) put16(offs[i]);
  put16(static_cast<uint16_t>(n));
  out.insert(out.end(), row.begin() + l.null_mask_offset, row.begin() + l.null_mask_offset + l.null_mask_length);
  return out;
}

std::string Base36(uint32_t v, size_t width) {
  std::string s(width, '0');
  for (size_t i = width; i-- > 0; v /= 36) s[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
  return s;
}

// How copy c of a row changes one column.
struct Shift {
  const ColumnDef* column;
  int64_t stride = 0;  // Long, Int, Byte: value + c * stride; DateTime: days
};

// The largest value a small integer column holds.
int64_t Limit(const ColumnDef& c) { return c.type == jet::kTypeInt ? INT16_MAX : 255; }

struct TablePlan {
  jet::CatalogEntry entry;
  const TableDef* def = nullptr;
  std::vector<Bytes> rows;  // live rows of the template
  std::vector<Shift> shifts;
  // Copies this table takes: fewer than asked when a small integer key
  // would run out of range (a lookup table such as Regions, which no
  // shifted column refers to).
  uint32_t max_copies = UINT32_MAX;
};

int64_t IntegerOf(const ColumnDef& c, const uint8_t* p) {
  switch (c.type) {
    case jet::kTypeByte:
      return p[0];
    case jet::kTypeInt:
      return static_cast<int16_t>(p[0] | p[1] << 8);
    default:
      return static_cast<int32_t>(jet::LoadU32(p));
  }
}

class Generator {
 public:
  Generator(const std::string& tmpl, uint64_t seed) : seed_(seed) {
    template_bytes_ = ReadWhole(tmpl);
    env_.Put("template.mdb", template_bytes_);
    db_ = jet::Database::Open(&env_, "template.mdb", {});
    f_ = &db_->format();
    if (!f_->jet4()) Fail("the template must be a Jet 4 database");
    Plan();
  }

  // Bytes of the dense file made of `copies` copies.
  Bytes Dense(uint32_t copies, const std::string& scratch);
  Bytes Bloat(Bytes dense, uint64_t size);

 private:
  void Plan();
  Bytes CopyRow(const TablePlan& t, const Bytes& row, uint32_t c);

  uint64_t seed_;
  Bytes template_bytes_;
  jet::MemoryEnv env_;
  std::unique_ptr<jet::Database> db_;
  const Format* f_ = nullptr;
  std::vector<TablePlan> tables_;
  int64_t long_stride_ = 1;
};

void Generator::Plan() {
  const Format& f = *f_;
  int64_t long_max = 0;
  for (const jet::CatalogEntry& e : db_->Tables()) {
    if (e.is_system()) continue;
    TablePlan t;
    t.entry = e;
    t.def = &db_->GetTableDef(e.tdef_page());
    jet::TableScanner scan(*db_, *t.def);
    jet::RowRecord rec;
    while (scan.Next(&rec)) t.rows.push_back(rec.bytes);
    const TableDef& def = *t.def;
    std::set<uint16_t> indexed, chosen;
    for (const jet::RealIndexDef& ri : def.real_indexes)
      for (const jet::IndexColumn& ic : ri.columns) indexed.insert(ic.col_num);
    auto column = [&](uint16_t num) -> const ColumnDef* {
      for (const ColumnDef& c : def.columns)
        if (c.col_num == num) return &c;
      return nullptr;
    };
    for (uint16_t num : indexed)
      if (const ColumnDef* c = column(num); c && c->type == jet::kTypeLong) chosen.insert(num);
    // A unique index without a Long column: one other column changes.
    for (const jet::RealIndexDef& ri : def.real_indexes) {
      if (!(ri.flags & 0x01)) continue;
      bool done = false;
      for (const jet::IndexColumn& ic : ri.columns) done |= chosen.count(ic.col_num) > 0;
      static constexpr uint8_t kPreference[] = {jet::kTypeText, jet::kTypeGuid, jet::kTypeDateTime, jet::kTypeInt,
                                                jet::kTypeByte};
      for (uint8_t type : kPreference)
        for (const jet::IndexColumn& ic : ri.columns)
          if (const ColumnDef* c = column(ic.col_num); !done && c && c->type == type) {
            chosen.insert(ic.col_num);
            done = true;
          }
      if (!done) Fail("table '" + e.name + "': a unique index has no column a copy can change");
    }
    // Strides: the range of each column's values in the template.
    jet::RowLayout layout;
    std::string err;
    for (uint16_t num : chosen) {
      const ColumnDef* c = column(num);
      Shift s{c, 0};
      double lo = 0, hi = 0;
      bool any = false;
      for (const Bytes& row : t.rows) {
        jet::FieldBytes fb;
        if (!jet::ParseRowLayout(f, def, row, &layout, &err) || !jet::LocateField(f, *c, layout, row, &fb, &err))
          Fail("table '" + e.name + "': " + err);
        if (!fb.present) continue;
        double v;
        if (c->type == jet::kTypeDateTime) {
          std::memcpy(&v, fb.bytes.data(), 8);
        } else if (c->type == jet::kTypeLong || c->type == jet::kTypeInt || c->type == jet::kTypeByte) {
          v = static_cast<double>(IntegerOf(*c, fb.bytes.data()));
        } else {
          continue;
        }
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
      }
      if (c->type == jet::kTypeLong) long_max = std::max<int64_t>(long_max, static_cast<int64_t>(std::abs(hi)) + 1);
      if (c->type == jet::kTypeDateTime) s.stride = static_cast<int64_t>(std::ceil(hi - lo)) + 1;
      if (c->type == jet::kTypeInt || c->type == jet::kTypeByte) {
        s.stride = static_cast<int64_t>(hi - lo) + 1;
        t.max_copies = std::min<uint32_t>(t.max_copies, static_cast<uint32_t>((Limit(*c) - hi) / s.stride) + 1);
      }
      t.shifts.push_back(s);
    }
    tables_.push_back(std::move(t));
  }
  long_stride_ = std::max<int64_t>(long_max, 1);
}

Bytes Generator::CopyRow(const TablePlan& t, const Bytes& source, uint32_t c) {
  const Format& f = *f_;
  Bytes row = source;
  jet::RowLayout layout;
  std::string err;
  for (const Shift& s : t.shifts) {
    if (!jet::ParseRowLayout(f, *t.def, row, &layout, &err)) Fail(err);
    jet::FieldBytes fb;
    if (!jet::LocateField(f, *s.column, layout, row, &fb, &err)) Fail(err);
    if (!fb.present) continue;
    uint8_t* p = row.data() + (fb.bytes.data() - row.data());
    switch (s.column->type) {
      case jet::kTypeLong: {
        const int64_t v = IntegerOf(*s.column, p) + static_cast<int64_t>(c) * long_stride_;
        if (v > INT32_MAX) Fail("too many copies for the Long keys of table '" + t.entry.name + "'");
        jet::StoreU32(p, static_cast<uint32_t>(v));
        break;
      }
      case jet::kTypeInt:
      case jet::kTypeByte: {
        const int64_t v = IntegerOf(*s.column, p) + static_cast<int64_t>(c) * s.stride;
        if (v > Limit(*s.column))
          Fail("too many copies for column '" + s.column->name + "' of table '" + t.entry.name + "'");
        p[0] = static_cast<uint8_t>(v);
        if (s.column->type == jet::kTypeInt) p[1] = static_cast<uint8_t>(v >> 8);
        break;
      }
      case jet::kTypeDateTime: {
        double v;
        std::memcpy(&v, p, 8);
        v += static_cast<double>(c) * static_cast<double>(s.stride);
        std::memcpy(p, &v, 8);
        break;
      }
      case jet::kTypeGuid: {
        uint32_t v = jet::LoadU32(p + 12) + c * 0x9E3779B1u;
        jet::StoreU32(p + 12, v);
        break;
      }
      case jet::kTypeText: {
        std::u16string units = jet::Jet4TextUnits(fb.bytes);
        const std::u16string suffix = jet::Utf8ToUtf16("_" + Base36(c, 3));
        const size_t max_units = s.column->length / 2;
        if (units.size() + suffix.size() > max_units) {
          if (max_units < suffix.size() + 1) Fail("column '" + s.column->name + "' too short for copies");
          units.resize(max_units - suffix.size());
        }
        units += suffix;
        Bytes enc;
        for (char16_t u : units) {
          enc.push_back(static_cast<uint8_t>(u));
          enc.push_back(static_cast<uint8_t>(u >> 8));
        }
        row = ReplaceVar(row, layout, s.column->var_index, enc);
        break;
      }
      default:
        break;
    }
  }
  return row;
}

Bytes Generator::Dense(uint32_t copies, const std::string& scratch) {
  const Format& f = *f_;
  Bytes image = template_bytes_;
  image.resize(image.size() / f.page_size * f.page_size);
  for (TablePlan& t : tables_) {
    jet::UsageMap map = jet::ReadUsageMap(db_->pages(), t.def->usage_map);
    jet::PageSet pages;
    for (uint32_t p : map.pages) pages.Add(p);
    jet::DataPageBuilder b(f, t.def->page);
    auto flush = [&] {
      if (b.empty()) return;
      pages.Add(AppendPage(image, f, b.Finish()));
    };
    for (uint32_t c = 1; c < std::min(copies, t.max_copies); ++c)
      for (const Bytes& row : t.rows) {
        Bytes r = CopyRow(t, row, c);
        if (r.size() > jet::DataPageBuilder::MaxRow(f)) Fail("a row of table '" + t.entry.name + "' grew too long");
        if (!b.Fits(r.size())) flush();
        b.Add(r);
      }
    flush();
    RewriteMap(image, f, t.def->usage_map, pages);
    // The AutoNumber counter stays above every number the copies use.
    for (const Shift& s : t.shifts)
      if (s.column->autonumber() && s.column->type == jet::kTypeLong) {
        uint8_t* p = PageAt(image, f, t.def->page) + f.tdef_autonumber;
        const int64_t v = static_cast<int64_t>(t.def->autonumber) + (std::min(copies, t.max_copies) - 1) * long_stride_;
        jet::StoreU32(p, static_cast<uint32_t>(std::min<int64_t>(v, INT32_MAX)));
      }
  }
  // The salvaged image reads `image` in place until the compaction is done.
  jet::SalvageResult s = jet::Salvage(image, "generated image");
  if (!s.lost.empty()) Fail("a generated row was not kept: " + s.lost.front().message);
  if (!s.recovery_tables.empty())
    Fail("generated rows collide in table '" + s.recovery_tables.front().table +
         "': " + (s.recovery_tables.front().reasons.empty() ? "" : s.recovery_tables.front().reasons.front()));
  const std::string source = scratch + ".image";
  // The image is served under a name of its own, never created on disk.
  jet::PinnedFileEnv ienv(jet::Env::Default());
  ienv.Pin(source, s.image);
  jet::CompactOptions co;
  co.env = &ienv;
  co.check_source = [](jet::Database& db) { jet::CheckFullyReadable(db); };
  std::remove(scratch.c_str());
  jet::CompactDatabase(source, scratch, co);
  Bytes dense = ReadWhole(scratch);
  std::remove(scratch.c_str());
  return dense;
}

// Sets the global free-page map (page 1, row 0) of a file of `total`
// pages: a bit for each page of `free` and each position from `total` on.
// Inline, or a reference map whose bitmap pages are the last pages of the
// file (`total` counts them).
void WriteGlobalMap(Bytes& file, const Format& f, uint32_t total, bool reference, std::set<uint32_t> free) {
  ByteSpan old(PageAt(file, f, 1), f.page_size);
  jet::DataPage dp = jet::ParseDataPage(f, old);
  // The bitmap pages of the map being replaced are left free too.
  if (auto row0 = jet::SlotBytes(dp, old, 0); row0 && !row0->empty() && (*row0)[0] == 0x01)
    for (size_t j = 1; j + 4 <= row0->size(); j += 4)
      if (uint32_t b = jet::LoadU32(row0->data() + j)) free.insert(b);
  std::vector<Bytes> rest;
  for (unsigned i = 1; i < dp.slots.size(); ++i) {
    auto s = jet::SlotBytes(dp, old, i);
    if (!s) Fail("page 1 cannot be read");
    rest.emplace_back(s->begin(), s->end());
  }
  size_t others = 0;
  for (const Bytes& r : rest) others += r.size() + 2;
  const uint32_t per = jet::PagesPerBitmapPage(f);
  const size_t inline_bytes = std::max<size_t>(jet::StandardMapRowLength(f) - 5, (total + 7) / 8);
  Bytes row;
  std::vector<uint8_t*> bitmaps;  // bit i of bitmap j: page j * per + i
  if (!reference) {
    if (5 + inline_bytes + 2 + others > jet::DataPageBuilder::Capacity(f)) Fail("page 1 too full");
    row.assign(5 + inline_bytes, 0);
    for (size_t bit = total; bit < inline_bytes * 8; ++bit) row[5 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    for (uint32_t p : free) row[5 + p / 8] |= static_cast<uint8_t>(1u << (p % 8));
  } else {
    const uint32_t count = (total + per - 1) / per;
    row.assign(jet::StandardMapRowLength(f), 0);
    row[0] = 0x01;
    if (count > (row.size() - 1) / 4) Fail("file too large for the free-page map");
    const uint32_t first = total - count;
    for (uint32_t j = 0; j < count; ++j) {
      uint8_t* page = PageAt(file, f, first + j);
      std::memset(page, 0, f.page_size);
      page[0] = jet::kPageUsageMap;
      page[1] = 0x01;
      for (uint64_t p = std::max<uint64_t>(total, uint64_t{j} * per); p < uint64_t{j + 1} * per; ++p)
        page[4 + (p - uint64_t{j} * per) / 8] |= static_cast<uint8_t>(1u << ((p - uint64_t{j} * per) % 8));
      jet::StoreU32(row.data() + 1 + 4 * j, first + j);
      bitmaps.push_back(page);
    }
    for (uint32_t p : free) bitmaps[p / per][4 + (p % per) / 8] |= static_cast<uint8_t>(1u << ((p % per) % 8));
  }
  jet::DataPageBuilder b(f, dp.owner);
  if (dp.jet4_extra) b.set_extra(dp.jet4_extra);
  b.Add(row);
  for (const Bytes& r : rest) b.Add(r);
  Bytes page1 = b.Finish();
  std::memcpy(PageAt(file, f, 1), page1.data(), f.page_size);
}

Bytes Generator::Bloat(Bytes file, uint64_t size) {
  const Format& f = *f_;
  const uint32_t target = static_cast<uint32_t>((size + f.page_size - 1) / f.page_size);
  std::mt19937_64 rng(seed_);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const uint32_t dense_pages = static_cast<uint32_t>(file.size() / f.page_size);
  // Of the pages beyond the dense part, the tables' own new pages (deleted
  // and moved rows) take a third, shared by the tables' data pages.
  const double table_share = dense_pages < target ? (target - dense_pages) / 3.0 : 0;

  // Everything read first (the file changes afterwards).
  struct Work {
    TableDef def;
    std::vector<jet::RowRecord> rows;
    std::vector<uint32_t> map_pages;
  };
  std::vector<Work> work;
  std::vector<uint32_t> replaced_maps;  // bitmap pages of the tables' old maps: left free
  uint64_t data_pages = 0;
  {
    auto db = jet::Database::OpenFile(std::make_unique<jet::ByteViewFile>(file), "dense", {});
    for (const jet::CatalogEntry& e : db->Tables()) {
      if (e.is_system()) continue;
      Work w;
      w.def = db->GetTableDef(e.tdef_page());
      jet::TableScanner scan(*db, w.def);
      jet::RowRecord rec;
      while (scan.Next(&rec)) w.rows.push_back(rec);
      w.map_pages = scan.usage_map().pages;
      data_pages += w.map_pages.size();
      if (!w.rows.empty()) work.push_back(std::move(w));
    }
  }
  for (Work& w : work) {
    const uint32_t owner = w.def.page;
    const size_t want_pages = data_pages ? static_cast<size_t>(table_share * w.map_pages.size() / data_pages) : 0;
    // A few rows of every table moved (their image on a new page, a
    // pointer in their old slot), the new pages filled up with deleted
    // copies of other rows.
    std::vector<size_t> moved;
    for (size_t i = 0; i < w.rows.size(); ++i)
      if (want_pages > 0 && pick(100) < 3 && w.rows[i].bytes.size() >= 4) moved.push_back(i);
    jet::PageSet pages;
    for (uint32_t p : w.map_pages) pages.Add(p);
    jet::DataPageBuilder b(f, owner);
    std::vector<std::pair<uint8_t, uint16_t>> flags;  // slot, flag bits
    std::vector<std::pair<size_t, jet::RowPointer>> images;
    auto flush = [&] {
      if (b.empty()) return;
      Bytes page = b.Finish();
      for (auto [slot, bits] : flags) {
        uint8_t* e = page.data() + f.data_header_length + 2 * slot;
        jet::StoreU16(e, static_cast<uint16_t>(jet::LoadU16(e) | bits));
      }
      flags.clear();
      pages.Add(AppendPage(file, f, page));
    };
    size_t next_moved = 0;
    for (size_t made = 0; made < want_pages || next_moved < moved.size();) {
      const bool image = next_moved < moved.size() && (pick(4) == 0 || made >= want_pages);
      const size_t i = image ? moved[next_moved] : pick(w.rows.size());
      const Bytes& r = w.rows[i].bytes;
      if (!b.Fits(r.size())) {
        flush();
        ++made;
        continue;
      }
      const uint32_t page_no = static_cast<uint32_t>(file.size() / f.page_size);
      const uint8_t slot = b.Add(r);
      flags.emplace_back(slot, image ? 0x8000 : 0xC000);
      if (image) {
        images.emplace_back(i, jet::RowPointer{page_no, slot});
        ++next_moved;
      }
    }
    flush();
    for (auto [i, to] : images) {
      const jet::RowPointer from = w.rows[i].location;
      uint8_t* page = PageAt(file, f, from.page);
      uint8_t* e = page + f.data_header_length + 2 * from.row;
      const uint16_t raw = jet::LoadU16(e);
      jet::StoreU32(page + (raw & 0x1FFF), to.Stored());
      jet::StoreU16(e, static_cast<uint16_t>(raw | 0x4000));
    }
    for (uint32_t p : RewriteMap(file, f, w.def.usage_map, pages)) replaced_maps.push_back(p);
  }

  // Pages left free: stale copies of index and long-value pages.
  const uint32_t now = static_cast<uint32_t>(file.size() / f.page_size);
  std::vector<uint32_t> stale;
  for (uint32_t p = 3; p < dense_pages; ++p) {
    const uint8_t* page = PageAt(file, f, p);
    if (page[0] == jet::kPageIndexNode || page[0] == jet::kPageIndexLeaf ||
        (page[0] == jet::kPageData && jet::LoadU32(page + 4) == jet::kLvalOwner))
      stale.push_back(p);
  }
  const uint32_t per = jet::PagesPerBitmapPage(f);
  uint32_t total = std::max(target, now);
  const bool reference = (static_cast<size_t>(total) + 7) / 8 + 5 > jet::DataPageBuilder::Capacity(f) / 2;
  const uint32_t bitmap_pages = reference ? (total + per - 1) / per : 0;
  if (total < now + bitmap_pages) total = now + bitmap_pages;
  std::set<uint32_t> free(replaced_maps.begin(), replaced_maps.end());
  while (file.size() / f.page_size < total - bitmap_pages) {
    Bytes page(f.page_size, 0);
    if (!stale.empty()) std::memcpy(page.data(), PageAt(file, f, stale[pick(stale.size())]), f.page_size);
    free.insert(AppendPage(file, f, page));
  }
  file.resize(static_cast<size_t>(total) * f.page_size, 0);
  WriteGlobalMap(file, f, total, reference, free);
  return file;
}

uint64_t ParseSize(const std::string& s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) throw std::invalid_argument(s);
  std::string unit(end, s.data() + s.size());
  if (unit == "K")
    v <<= 10;
  else if (unit == "M")
    v <<= 20;
  else if (unit == "G")
    v <<= 30;
  else if (!unit.empty())
    throw std::invalid_argument(s);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 1;
  double bloat = 0.45;
  std::vector<std::string> args;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--seed" && i + 1 < argc)
        seed = std::stoull(argv[++i]);
      else if (a == "--bloat" && i + 1 < argc)
        bloat = std::stod(argv[++i]);
      else
        args.push_back(a);
    }
    if (args.size() != 3 || bloat < 0 || bloat > 0.9) throw std::invalid_argument("usage");
  } catch (const std::exception&) {
    std::cerr << "usage: make_workload [--seed N] [--bloat F] TEMPLATE.mdb SIZE OUT.mdb\n";
    return 2;
  }
  try {
    const uint64_t size = ParseSize(args[1]);
    Generator g(args[0], seed);
    // The dense part's size grows with the copies: measured on one copy
    // and on two, then the count that fills (1 - bloat) of SIZE.
    const std::string scratch = args[2] + ".dense";
    const double one = static_cast<double>(g.Dense(1, scratch).size());
    const double two = static_cast<double>(g.Dense(2, scratch).size());
    const double per_copy = std::max(two - one, 4096.0);
    const double want = static_cast<double>(size) * (1 - bloat);
    const uint32_t copies = static_cast<uint32_t>(std::max(1.0, std::floor((want - (one - per_copy)) / per_copy)));
    Bytes out = g.Bloat(g.Dense(copies, scratch), size);
    std::ofstream o(args[2], std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    o.close();
    if (!o) throw Error(ErrorCode::kWriteFailed, "cannot write " + args[2]);
    std::cout << args[2] << ": " << out.size() << " bytes, " << copies << " copies of the template's rows\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "make_workload: " << e.what() << "\n";
    return 1;
  }
}
