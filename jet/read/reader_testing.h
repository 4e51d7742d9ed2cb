// Test helpers: small hand-made pages, and opening a database from bytes
// in memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/format.h"
#include "jet/format/page_source.h"
#include "jet/read/database.h"

namespace jet::testing {

inline const Format& J3 = FormatFor(JetVersion::kJet3);
inline const Format& J4 = FormatFor(JetVersion::kJet4);

// A data page holding `rows` in slot order (slot 0 at the page end), with
// optional slot flags.
inline Bytes MakeDataPage(const Format& f, uint32_t owner, const std::vector<Bytes>& rows,
                          const std::vector<uint16_t>& flags = {}) {
  Bytes p(f.page_size, 0);
  p[0] = kPageData;
  p[1] = 0x01;
  StoreU32(&p[4], owner);
  StoreU16(&p[f.data_row_count_offset], static_cast<uint16_t>(rows.size()));
  size_t end = f.page_size, used = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t start = end - rows[i].size();
    if (!rows[i].empty()) std::memcpy(&p[start], rows[i].data(), rows[i].size());
    uint16_t fl = i < flags.size() ? flags[i] : 0;
    StoreU16(&p[f.data_header_length + 2 * i], static_cast<uint16_t>(start | fl));
    end = start;
    used += rows[i].size();
  }
  StoreU16(&p[2], static_cast<uint16_t>(f.page_size - f.data_header_length - 2 * rows.size() - used));
  return p;
}

// Pages one after the other, as a file holds them.
inline Bytes Concat(const std::vector<Bytes>& pages) {
  Bytes out;
  for (const auto& p : pages) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A page source over those pages.
inline std::unique_ptr<PageSource> SourceOf(const Format& f, const std::vector<Bytes>& pages, size_t cache = 16) {
  return std::make_unique<PageSource>(std::make_unique<MemoryFile>(Concat(pages)), "fixture.mdb", f, cache);
}

// Four bytes, little-endian.
inline Bytes U32(uint32_t v) {
  Bytes b(4);
  StoreU32(b.data(), v);
  return b;
}

// The parts one after the other.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Opens `b` as the file `name` (the name appears in messages).
inline std::unique_ptr<Database> OpenBytes(Bytes b, std::optional<std::string> pw = std::nullopt,
                                           const std::string& name = "x.mdb") {
  OpenOptions o;
  o.password = pw;
  return Database::OpenFile(std::make_unique<MemoryFile>(std::move(b)), name, o);
}

// The code of the error opening `b` raises (kInternal when it opens), and
// its message in *message.
inline ErrorCode OpenError(Bytes b, std::optional<std::string> pw = std::nullopt, std::string* message = nullptr,
                           const std::string& name = "x.mdb") {
  try {
    OpenBytes(std::move(b), pw, name);
  } catch (const Error& e) {
    if (message) *message = e.what();
    return e.code();
  }
  return ErrorCode::kInternal;
}

}  // namespace jet::testing
