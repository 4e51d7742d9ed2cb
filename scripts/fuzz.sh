#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each for a bounded time,
# seeded with the corpus databases. A crash, leak or timeout input is copied
# into fuzz/regressions/, where the normal test build replays it, and makes
# this script fail.
#   scripts/fuzz.sh            about 60 seconds in all
#   MDBCARE_FUZZ_SECONDS=300 scripts/fuzz.sh
# By default each target runs in one process from a fixed seed, so that a run
# of the test command is repeatable: a slower machine explores a prefix of
# the same inputs. For open-ended exploration, set MDBCARE_FUZZ_SEED=0 (a
# fresh seed each run) and MDBCARE_FUZZ_FORK to a number of worker processes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
shared=${MDBCARE_SHARED_DIR:-$here/../shared}
total=${MDBCARE_FUZZ_SECONDS:-60}
seed=${MDBCARE_FUZZ_SEED:-1}
fork=${MDBCARE_FUZZ_FORK:-0}

bash "$here/scripts/build.sh" fuzz
targets=()
for t in "$here"/build/fuzz/fuzz/*_fuzz; do
  [ -x "$t" ] && targets+=("$t")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets were built" >&2
  exit 1
fi
per=$(( total / ${#targets[@]} ))
[ "$per" -lt 5 ] && per=5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Seeds: every corpus database small enough for quick mutation, plus the
# kept regression inputs. The corpus is copied, never written.
mkdir -p "$work/seeds"
if [ -d "$shared/corpus" ]; then
  find "$shared/corpus" -name '*.mdb' -size -400k -exec cp {} "$work/seeds/" \;
else
  echo "fuzz: no corpus at $shared/corpus; starting from the regression inputs only" >&2
fi
find "$here/fuzz/regressions" -type f ! -name '*.md' -exec cp {} "$work/seeds/" \;

status=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  echo "== fuzz $name for ${per}s"
  # -rss_limit_mb bounds memory per input; -timeout flags any input that
  # takes more than 10 s (a hang).
  if ! "$t" "$work/$name/corpus" "$work/seeds" \
        -max_total_time="$per" -max_len=409600 -timeout=10 -rss_limit_mb=2048 \
        -seed="$seed" -fork="$fork" -ignore_crashes=0 \
        -artifact_prefix="$work/$name/artifacts/" -print_final_stats=1 \
        >"$work/$name/log" 2>&1; then
    status=1
  fi
  found=0
  for a in "$work/$name/artifacts"/*; do
    [ -f "$a" ] || continue
    found=1
    sum=$(sha256sum "$a" | cut -c1-16)
    kind=$(basename "$a" | cut -d- -f1)
    dest="$here/fuzz/regressions/$name-$kind-$sum"
    cp "$a" "$dest"
    echo "fuzz: $name: $kind input kept as ${dest#$here/}" >&2
  done
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    tail -n 60 "$work/$name/log" >&2
  else
    grep -E '^#[0-9]+: cov|^Done [0-9]+ runs|stat::number_of_executed_units' "$work/$name/log" | tail -n 1 || true
  fi
done
exit $status
