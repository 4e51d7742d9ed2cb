// Test helpers: opening a database from bytes in memory.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/page_source.h"
#include "jet/read/database.h"

namespace jet::testing {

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
