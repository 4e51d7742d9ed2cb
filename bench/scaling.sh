#!/usr/bin/env bash
# The engine's ratios on three sizes of bloated Jet 4 database: 100 MB and
# 1.5 GB made by make_workload (seed 1, template the corpus' mixed file),
# and the 420 MB workload in ../shared/perf. Each size is measured with all
# cores and pinned to two (`taskset -c 0,1`), and gives one line:
#
#   compact/cp   compaction in place (`mdbcare -q FILE`, everything included)
#                against `cp` + `sync` of the same file
#   repair/comp  repair in place of the file with one index leaf page zeroed,
#                against the compaction
#   export/check mdbtools' `mdb-export` of every table against `mdbcare check`
#   rss          peak RSS of compaction, repair and check (MiB)
#   cpu          CPU time (user + system) of compaction and repair (s)
#   cp           wall seconds of `cp` + `sync` (the floor the ratios use)
#   load         the one-minute load average at the end of the line's runs
#
# Wall times are medians of RUNS runs (default 3), with the file in the page
# cache; every operation works on a fresh copy, made untimed.
#   bash bench/scaling.sh               uses build/release (built if missing)
# Environment: MDBCARE_SHARED_DIR (default ../shared beside the checkout),
# MDBCARE_BUILD_DIR (default build/release), BENCH_DIR (scratch space; default
# a new temporary folder, removed at the end; needs about 7 GB), RUNS,
# SIZES (default "100M perf 1536M"), CORES (default "all 0,1").
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
shared=${MDBCARE_SHARED_DIR:-$here/../shared}
build=${MDBCARE_BUILD_DIR:-$here/build/release}
runs=${RUNS:-3}
sizes=${SIZES:-100M perf 1536M}
cores=${CORES:-all 0,1}
mdbcare="$build/cli/mdbcare"
generator="$build/bench/make_workload"
[ -x "$mdbcare" ] && [ -x "$generator" ] || MDBCARE_JOBS=${MDBCARE_JOBS:-4} bash "$here/scripts/build.sh" release >&2
for tool in zstd mdb-export mdb-tables taskset python3; do
  command -v "$tool" >/dev/null || { echo "scaling.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "scaling.sh: GNU time (/usr/bin/time) is not installed" >&2; exit 2; }

scratch=${BENCH_DIR:-$(mktemp -d)}
cleanup() { if [ -z "${BENCH_DIR:-}" ]; then rm -rf "$scratch"; else rm -f "$scratch"/work*; fi; }
trap cleanup EXIT

# run PIN COMMAND...: one run; sets T (wall), C (user + system), M (KiB).
run() {
  local pin=$1; shift
  local prefix=()
  [ "$pin" = all ] || prefix=(taskset -c "$pin")
  sync
  /usr/bin/time -f '%e %U %S %M' -o "$scratch/time.txt" "${prefix[@]}" "$@" >/dev/null 2>"$scratch/err.txt" || {
    local rc=$?
    # repair exits 1 when it lost rows, check when it found damage: both are failures here.
    echo "scaling.sh: '$*' failed ($rc):" >&2
    cat "$scratch/err.txt" >&2
    exit 1
  }
  read -r T u s M <"$scratch/time.txt"
  C=$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# measure NAME PIN PREPARE COMMAND...: RUNS runs, PREPARE (a shell
# function, untimed) before each; records wall[NAME] (median), cpu[NAME]
# (median), rss[NAME] (highest).
declare -A wall cpu rss
measure() {
  local name=$1 pin=$2 prepare=$3; shift 3
  local ts=() cs=() peak=0
  for ((i = 0; i < runs; i++)); do
    "$prepare"
    run "$pin" "$@"
    ts+=("$T"); cs+=("$C")
    ((M > peak)) && peak=$M
  done
  wall[$name]=$(median "${ts[@]}")
  cpu[$name]=$(median "${cs[@]}")
  rss[$name]=$peak
}

export_all() {
  mdb-tables -1 "$1" | while IFS= read -r t; do mdb-export "$1" "$t"; done
}
export -f export_all

# Leaf pages of indexes of user tables, from a quarter into the file on.
index_pages() {
  python3 - "$1" <<'PY'
import struct, sys
with open(sys.argv[1], 'rb') as f:
    data = f.read()
n = len(data) // 4096
found = 0
for p in list(range(n // 4, n)) + list(range(3, n // 4)):
    if data[p * 4096] == 0x04 and struct.unpack_from('<I', data, p * 4096 + 4)[0] > 2:
        print(p)
        found += 1
        if found == 200:
            break
PY
}
# The first of them that is in use: zeroed, check finds damage (a page
# left free or leaked is no damage). The same page on every run.
damaged_page() {
  local p
  cp "$db" "$scratch/work.mdb"
  for p in $(index_pages "$db"); do
    dd if=/dev/zero of="$scratch/work.mdb" bs=4096 seek="$p" count=1 conv=notrunc status=none
    if ! "$mdbcare" check "$scratch/work.mdb" >/dev/null 2>&1; then
      rm -f "$scratch/work.mdb"
      echo "$p"
      return
    fi
    dd if="$db" of="$scratch/work.mdb" bs=4096 skip="$p" seek="$p" count=1 conv=notrunc status=none
  done
  echo "scaling.sh: no index page of $db is in use" >&2
  exit 1
}

nothing() { :; }
fresh() { rm -f "$scratch"/work*; cp "$db" "$scratch/work.mdb"; cat "$scratch/work.mdb" >/dev/null; }
damaged() {
  fresh
  dd if=/dev/zero of="$scratch/work.mdb" bs=4096 seek="$page" count=1 conv=notrunc status=none
}
target() { rm -f "$scratch/work-copy.mdb"; }

echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo); $(uptime | sed 's/.*load/load/'); median of $runs run(s)"
for size in $sizes; do
  if [ "$size" = perf ]; then
    db="$scratch/bloated-large.mdb"
    [ -f "$db" ] || zstd -q -d "$shared/perf/bloated-large.mdb.zst" -o "$db"
  else
    db="$scratch/generated-$size.mdb"
    [ -f "$db" ] || "$generator" --seed 1 "$shared/corpus/generated/mixed-v2003.mdb" "$size" "$db" >/dev/null
  fi
  page=$(damaged_page) && [ -n "$page" ] || exit 1
  cat "$db" >/dev/null
  mib=$(awk -v b="$(stat -c %s "$db")" 'BEGIN {printf "%.0f", b / 1048576}')
  for pin in $cores; do
    measure cp "$pin" target sh -c 'cp "$1" "$2" && sync' sh "$db" "$scratch/work-copy.mdb"
    measure compact "$pin" fresh "$mdbcare" -q "$scratch/work.mdb"
    measure repair "$pin" damaged "$mdbcare" repair -q "$scratch/work.mdb"
    [ -f "$scratch/work.damaged.mdb" ] || { echo "scaling.sh: the zeroed page $page was not repaired" >&2; exit 1; }
    measure check "$pin" nothing "$mdbcare" check "$db"
    measure export "$pin" nothing bash -c 'export_all "$1"' bash "$db"
    awk -v size="$mib" -v pin="$pin" -v cp="${wall[cp]}" -v c="${wall[compact]}" -v r="${wall[repair]}" \
        -v k="${wall[check]}" -v e="${wall[export]}" -v mc="${rss[compact]}" -v mr="${rss[repair]}" \
        -v mk="${rss[check]}" -v cc="${cpu[compact]}" -v cr="${cpu[repair]}" \
        -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
      printf "%5d MiB cores %-4s compact/cp %.2f  repair/comp %.2f  export/check %.1f  rss %.0f/%.0f/%.0f MiB  cpu %.2f/%.2f s  cp %.2f s  load %s\n",
             size, pin, c / cp, r / c, e / k, mc / 1024, mr / 1024, mk / 1024, cc, cr, cp, load
    }'
  done
  rm -f "$scratch"/work*
  [ "$size" = perf ] || [ -n "${BENCH_DIR:-}" ] || rm -f "$db"
done
