// The platform's run-time package vcl30 is the whole of platform/ linked
// into one shared library (see Mdbcare/CMakeLists.txt); this file adds the
// package's own name.
#include "Mdbcare/vcl30/run_time_package.h"

namespace mdbcare::package {
extern const char kRunTimePackageName[] = "vcl30";
}  // namespace mdbcare::package
