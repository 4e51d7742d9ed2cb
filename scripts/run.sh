#!/usr/bin/env bash
# Sets up, builds and runs the mdbcare command with the given arguments,
# for example:  bash scripts/run.sh compact shop.mdb
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
MDBCARE_SKIP_ORACLE=1 bash "$here/scripts/setup.sh" >&2
bash "$here/scripts/build.sh" release >&2
exec "$here/build/release/cli/mdbcare" "$@"
