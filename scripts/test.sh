#!/usr/bin/env bash
# Sets up, builds and runs every test: the source format check, the release
# build, the sanitizer build (ASan + UBSan), and the fuzz targets for a
# bounded time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${MDBCARE_JOBS:-$(nproc)}
bash "$here/scripts/setup.sh"

status=0
echo "== source format"
bash "$here/scripts/format.sh" --check || status=1

for kind in release sanitize; do
  echo "== build and test: $kind"
  bash "$here/scripts/build.sh" "$kind"
  (cd "$here/build/$kind" && ctest --output-on-failure -j "$jobs" --timeout 1500) || status=1
done

if [ -x "$here/scripts/fuzz.sh" ]; then
  echo "== fuzz"
  bash "$here/scripts/fuzz.sh" || status=1
fi
exit $status
