#!/usr/bin/env bash
# Compaction benchmark on the large workload in ../shared/perf, side by side
# in one run with `cp`, `cp` + `sync`, and mdbtools' `mdb-export` of every
# table of the same file. Prints wall times (median of RUNS runs), peak
# memory, and the ratios the engine is held to:
#   compaction (with its verification and the flush to disk) <= 3 x (cp + sync)
#   compaction <= 1/4 of the full mdb-export
#   peak memory < 256 MiB, and not growing with the file's size (shown on
#   the large file, on its compacted copy, and on a small corpus file).
#
#   bash bench/compact.sh             uses build/release (built if missing)
# Environment: MDBCARE_SHARED_DIR (default ../shared beside the checkout),
# MDBCARE_BUILD_DIR (default build/release), BENCH_DIR (scratch space,
# default a new temporary folder; needs about 1 GiB), RUNS (default 3).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
shared=${MDBCARE_SHARED_DIR:-$here/../shared}
build=${MDBCARE_BUILD_DIR:-$here/build/release}
runs=${RUNS:-3}
compact="$build/jet/tools/jet_compact"
[ -x "$compact" ] || bash "$here/scripts/build.sh" release >&2
command -v mdb-export >/dev/null || { echo "compact.sh: mdb-export (mdbtools) is not installed" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "compact.sh: GNU time (/usr/bin/time) is not installed" >&2; exit 2; }

scratch=${BENCH_DIR:-$(mktemp -d)}
cleanup() { [ -z "${BENCH_DIR:-}" ] && rm -rf "$scratch"; }
trap cleanup EXIT
big="$scratch/bloated-large.mdb"
if [ ! -f "$big" ]; then
  echo "unpacking the workload..." >&2
  zstd -q -d "$shared/perf/bloated-large.mdb.zst" -o "$big"
fi

# measure NAME COMMAND...: runs the command RUNS times, records the median
# wall time and the highest peak RSS.
declare -A wall rss
measure() {
  local name=$1; shift
  local times=() peak=0 t m
  for ((i = 0; i < runs; i++)); do
    rm -f "$scratch/out.mdb" "$scratch/copy.mdb"
    sync
    /usr/bin/time -f "%e %M" -o "$scratch/time.txt" "$@" >/dev/null 2>"$scratch/err.txt" ||
      { echo "compact.sh: '$name' failed:" >&2; cat "$scratch/err.txt" >&2; exit 1; }
    read -r t m <"$scratch/time.txt"
    times+=("$t")
    ((m > peak)) && peak=$m
  done
  wall[$name]=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  rss[$name]=$peak
}
export_all() {
  mdb-tables -1 "$1" | while IFS= read -r t; do mdb-export "$1" "$t"; done
}
export -f export_all

measure cp cp "$big" "$scratch/copy.mdb"
measure cp+sync sh -c 'cp "$1" "$2" && sync' sh "$big" "$scratch/copy.mdb"
measure compaction "$compact" "$big" "$scratch/out.mdb"
measure mdb-export bash -c 'export_all "$1"' bash "$big"
# Memory on other sizes: the compacted copy of the large file, and a small
# corpus file.
rm -f "$scratch/compacted.mdb"
"$compact" "$big" "$scratch/compacted.mdb" >/dev/null
measure compaction-of-result "$compact" "$scratch/compacted.mdb" "$scratch/out.mdb"
measure compaction-small "$compact" "$shared/corpus/generated/mixed-v2003.mdb" "$scratch/out.mdb"

mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
size() { awk -v b="$(stat -c %s "$1")" 'BEGIN {printf "%.1f MiB", b / 1048576}'; }
echo "workload: $(size "$big") ($(basename "$big")), compacted to $(size "$scratch/compacted.mdb"); median of $runs runs"
printf '%-22s %10s %12s\n' operation "wall (s)" "peak (MiB)"
for k in cp cp+sync compaction mdb-export compaction-of-result compaction-small; do
  printf '%-22s %10s %12s\n' "$k" "${wall[$k]}" "$(mib "${rss[$k]}")"
done
awk -v c="${wall[compaction]}" -v s="${wall[cp+sync]}" -v e="${wall[mdb-export]}" \
    -v m="${rss[compaction]}" -v m2="${rss[compaction-of-result]}" -v m3="${rss[compaction-small]}" 'BEGIN {
  r1 = c / s; r2 = c / e
  printf "compaction / (cp+sync) = %.2f (target <= 3): %s\n", r1, r1 <= 3 ? "met" : "NOT met"
  printf "compaction / mdb-export = %.2f (target <= 0.25): %s\n", r2, r2 <= 0.25 ? "met" : "NOT met"
  printf "peak memory %.1f MiB (target < 256): %s\n", m / 1024, m < 262144 ? "met" : "NOT met"
  printf "peak memory on the %s: %.1f MiB (large file), %.1f MiB (its compacted copy), %.1f MiB (small file)\n",
         "three sizes", m / 1024, m2 / 1024, m3 / 1024
}'
