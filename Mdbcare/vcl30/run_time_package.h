// The platform's run-time package: platform/ linked whole into the shared
// library vcl30 (Mdbcare/CMakeLists.txt), which a host provides to the
// package modules it loads and which they name in their PACKAGEINFO.
#pragma once

namespace mdbcare::package {

// "vcl30"; defined in the run-time package itself, so a program that can
// name it has it.
extern const char kRunTimePackageName[];

}  // namespace mdbcare::package
