// libFuzzer target: open and verify a database from arbitrary bytes.
//
// Whatever the bytes, verification must end (no hang), must not crash or
// read out of bounds, and must either return a report or raise a jet::Error
// saying why the file cannot be read at all. Anything else escaping is a
// bug: it aborts, so that libFuzzer keeps the input.
//
// The same bytes are verified a second time on several threads, every table
// split into parts down to one page: the report must be the one the single
// thread gave (the parts are merged in order, or redone by one thread when
// they met).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "jet/base/bytes.h"
#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/format/page_source.h"
#include "jet/verify/verify.h"
#include "jet/verify/verify_testing.h"

namespace {

std::string Summary(const jet::VerifyReport& r) {
  std::string s = jet::testing::Describe(r);
  s += std::to_string(r.suppressed_errors) + " " + std::to_string(r.space.leaked_pages) + " " +
       std::to_string(r.space.free_pages);
  for (const jet::TableSpace& t : r.space.tables)
    s += "\n" + t.table + " " + std::to_string(t.live_rows) + " " + std::to_string(t.live_row_bytes) + " " +
         std::to_string(t.live_long_value_bytes) + " " + std::to_string(t.index_entry_bytes) + " " +
         std::to_string(t.estimated_pages);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jet::VerifyOptions options;
  options.password = "password";  // lets mutated password-protected seeds through
  try {
    auto file = std::make_unique<jet::MemoryFile>(jet::Bytes(data, data + size));
    jet::VerifyReport report = jet::VerifyFile(std::move(file), "fuzz.mdb", options);
    // Touch the results so that every lazily computed figure is exercised.
    volatile size_t sink = report.errors() + report.space.reclaimable_pages();
    (void)sink;
    jet::MemoryEnv env;
    env.Put("fuzz.mdb", jet::Bytes(data, data + size));
    jet::VerifyOptions split = options;
    split.threads = 3;
    split.split_pages = 1;
    jet::VerifyReport parts = jet::VerifyDatabase(&env, "fuzz.mdb", split);
    if (Summary(parts) != Summary(report)) {
      std::fprintf(stderr, "split verification differs:\n%s\n--- single thread:\n%s\n", Summary(parts).c_str(),
                   Summary(report).c_str());
      std::abort();
    }
  } catch (const jet::Error& e) {
    // Only "cannot be read at all" may escape: damage inside a readable
    // database is a finding, never an exception.
    switch (e.code()) {
      case jet::ErrorCode::kUnrecognizedFormat:
      case jet::ErrorCode::kInvalidPassword:
      case jet::ErrorCode::kEncoded:
        break;
      default:
        std::fprintf(stderr, "unexpected engine error %s: %s\n", jet::ErrorCodeName(e.code()), e.what());
        std::abort();
    }
  }
  return 0;
}
