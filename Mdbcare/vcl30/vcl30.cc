// The platform's run-time package vcl30 is the whole of platform/ linked
// into one shared library (see CMakeLists.txt); this file only gives that
// library a source of its own, as a library target needs one.
namespace mdbcare::package {
extern const char kRunTimePackageName[] = "vcl30";
}  // namespace mdbcare::package
