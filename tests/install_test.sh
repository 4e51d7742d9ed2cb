#!/bin/sh
# install_test.sh BUILD_DIR CMAKE: installs the build into a scratch prefix
# and checks the layout (GNU directories) and that what was installed runs.
set -eu
build=$1
cmake=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
fail=0
for f in bin/mdbcare bin/mdbcare-designer libexec/mdbcare/jet_compact libexec/mdbcare/jet_repair \
         share/man/man1/mdbcare.1 share/doc/Mdbcare/README.md; do
  if [ ! -e "$prefix/$f" ]; then
    echo "FAIL: $f was not installed"
    fail=1
  fi
done
libdir=$(cd "$prefix" && ls -d lib*/mdbcare 2>/dev/null | head -n 1)
if [ -z "$libdir" ] || [ ! -e "$prefix/$libdir/Mdbcare.so" ] || [ ! -e "$prefix/$libdir/libvcl30.so" ]; then
  echo "FAIL: the package module and its run-time package are not under lib*/mdbcare"
  fail=1
fi
# Programs that run from where they were installed.
"$prefix/bin/mdbcare" --version | grep -q '^mdbcare ' || { echo "FAIL: the installed mdbcare does not run"; fail=1; }
"$prefix/libexec/mdbcare/jet_compact" --version | grep -q '^jet_compact ' ||
  { echo "FAIL: the installed jet_compact does not run"; fail=1; }
"$prefix/bin/mdbcare-designer" --version | grep -q '^mdbcare-designer ' ||
  { echo "FAIL: the installed mdbcare-designer does not run"; fail=1; }
# The manual page is well-formed roff with the commands of the help.
page="$prefix/share/man/man1/mdbcare.1"
head -n 1 "$page" | grep -q '^\.TH MDBCARE 1' || { echo "FAIL: mdbcare.1 has no .TH line"; fail=1; }
for word in compact repair check dump "EXIT STATUS"; do
  grep -q "$word" "$page" || { echo "FAIL: mdbcare.1 does not mention $word"; fail=1; }
done
if command -v groff >/dev/null 2>&1; then
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 || true)
  if [ -n "$warnings" ]; then
    echo "FAIL: groff warns about mdbcare.1: $warnings"
    fail=1
  fi
fi
[ $fail -eq 0 ] && echo "installed layout ok"
exit $fail
