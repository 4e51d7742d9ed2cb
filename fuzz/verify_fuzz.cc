// libFuzzer target: open and verify a database from arbitrary bytes.
//
// Whatever the bytes, verification must end (no hang), must not crash or
// read out of bounds, and must either return a report or raise a jet::Error
// saying why the file cannot be read at all. Anything else escaping is a
// bug: it aborts, so that libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "jet/bytes.h"
#include "jet/error.h"
#include "jet/page_source.h"
#include "jet/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jet::VerifyOptions options;
  options.password = "password";  // lets mutated password-protected seeds through
  try {
    auto file = std::make_unique<jet::MemoryFile>(jet::Bytes(data, data + size));
    jet::VerifyReport report = jet::VerifyFile(std::move(file), "fuzz.mdb", options);
    // Touch the results so that every lazily computed figure is exercised.
    volatile size_t sink = report.errors() + report.space.reclaimable_pages();
    (void)sink;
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
