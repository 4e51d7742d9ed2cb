// libFuzzer target: repair a database made of arbitrary bytes, in memory.
//
// Whatever the bytes, repair must end (no hang) without crashing, and its
// outcome must be one of: nothing to repair (the file byte for byte as it
// was), a repair whose result the verifier finds clean, or a jet::Error
// with the file byte for byte as it was. Anything else aborts, so that
// libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "jet/base/bytes.h"
#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/repair/repair.h"
#include "jet/verify/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const jet::Bytes input(data, data + size);
  jet::MemoryEnv env;
  env.Put("fuzz.mdb", input);
  jet::RepairOptions options;
  options.env = &env;
  options.password = "password";  // lets mutated password-protected seeds through
  bool repaired = false;
  try {
    repaired = jet::RepairDatabase("fuzz.mdb", options).repaired;
  } catch (const jet::Error&) {
    // Refused or failed: the original must be untouched (checked below).
  }
  if (!repaired) {
    if (env.Get("fuzz.mdb") != input) std::abort();
    return 0;
  }
  if (env.Get("fuzz.damaged.mdb") != input) std::abort();
  jet::VerifyOptions vo;
  vo.password = "password";
  try {
    if (!jet::VerifyDatabase(&env, "fuzz.mdb", vo).clean()) std::abort();
  } catch (const jet::Error&) {
    std::abort();
  }
  return 0;
}
