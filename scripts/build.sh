#!/usr/bin/env bash
# Configures and builds one configuration.
#   scripts/build.sh            release build in build/release
#   scripts/build.sh sanitize   ASan + UBSan build in build/sanitize
#   scripts/build.sh fuzz       clang libFuzzer build in build/fuzz
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
jobs=${MDBCARE_JOBS:-$(nproc)}
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
case "$kind" in
  release)  cmake -S "$here" -B "$here/build/release" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
  sanitize) cmake -S "$here" -B "$here/build/sanitize" "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug -DMDBCARE_SANITIZE=ON ;;
  fuzz)     cmake -S "$here" -B "$here/build/fuzz" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DCMAKE_CXX_COMPILER=clang++ -DMDBCARE_FUZZ=ON -DMDBCARE_TESTS=OFF ;;
  *) echo "build.sh: unknown configuration '$kind' (release, sanitize, fuzz)" >&2; exit 2 ;;
esac
cmake --build "$here/build/$kind" -j "$jobs"
