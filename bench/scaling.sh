#!/usr/bin/env bash
# The engine's speed and memory ratios on three sizes of bloated Jet 4
# database: 100 MB and 1.5 GB made by make_workload (seed 1, template the
# corpus' mixed file), and the 420 MB workload in ../shared/perf. One line
# per size:
#
#   compact/cp    compaction in place (`mdbcare -q FILE`, everything
#                 included) against `cp` + `sync` of the same file, with all
#                 cores ("all") and pinned to two (`taskset -c 0,1`, "2c")
#   cpu/cp1       CPU time (user + system) of one compaction with all cores
#                 against the wall time of `cp` + `sync` pinned to one core
#   compact       wall seconds of the compaction (all cores, two cores) and
#                 its CPU seconds (all cores)
#   repair/comp   repair in place of the file with one index page zeroed
#                 against the compaction, all cores and two cores
#   repair        wall seconds of the repair (all cores, two cores) and its
#                 CPU seconds (all cores)
#   rss           peak RSS of compaction and of repair (MiB, all cores; the
#                 higher of the two core counts)
#   quick         wall milliseconds of `mdbcare check --quick`
#   export/check  mdbtools' `mdb-export` of every table against
#                 `mdbcare check`
#   cp            wall seconds of `cp` + `sync` on all cores, two, and one
#   load          the one-minute load average when the line was printed
#
# Each round runs every measurement once, one after another, so that a
# change of load during the run weighs on all of them alike; the figures are
# medians over the rounds. The files are in the page cache; every operation
# that changes a file works on a fresh copy, made untimed, and the disk is
# flushed (untimed) before each timed run.
#   bash bench/scaling.sh            uses build/release (built if missing)
# Environment: MDBCARE_SHARED_DIR (default ../shared beside the checkout),
# MDBCARE_BUILD_DIR (default build/release), BENCH_DIR (scratch space;
# default a new temporary folder, removed at the end; needs about 7 GB free
# and the 1.5 GB repair about 7 GiB of memory), ROUNDS (default 5), SIZES
# (default "100M perf 1536M").
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
shared=${MDBCARE_SHARED_DIR:-$here/../shared}
build=${MDBCARE_BUILD_DIR:-$here/build/release}
rounds=${ROUNDS:-5}
sizes=${SIZES:-100M perf 1536M}
mdbcare="$build/cli/mdbcare"
generator="$build/bench/make_workload"
[ -x "$mdbcare" ] && [ -x "$generator" ] || MDBCARE_JOBS=${MDBCARE_JOBS:-4} bash "$here/scripts/build.sh" release >&2
for tool in zstd mdb-export mdb-tables taskset python3; do
  command -v "$tool" >/dev/null || { echo "scaling.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "scaling.sh: GNU time (/usr/bin/time) is not installed" >&2; exit 2; }

scratch=${BENCH_DIR:-$(mktemp -d)}
cleanup() { if [ -z "${BENCH_DIR:-}" ]; then rm -rf "$scratch"; else rm -f "$scratch"/work* "$scratch"/time.txt "$scratch"/err.txt; fi; }
trap cleanup EXIT

# run PIN COMMAND...: one timed run; appends to the arrays of the current
# measurement: wall seconds (from the clock, fine enough for --quick), CPU
# seconds (user + system) and peak RSS in KiB.
run() {
  local pin=$1; shift
  local prefix=()
  [ "$pin" = all ] || prefix=(taskset -c "$pin")
  sync
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f '%U %S %M' -o "$scratch/time.txt" "${prefix[@]}" "$@" >/dev/null 2>"$scratch/err.txt" || {
    local rc=$?
    # repair exits 1 when it lost rows, check when it found damage: both are failures here.
    echo "scaling.sh: '$*' failed ($rc):" >&2
    cat "$scratch/err.txt" >&2
    exit 1
  }
  end=$(date +%s%N)
  local u s m
  read -r u s m <"$scratch/time.txt"
  T=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f", (b - a) / 1e9}')
  C=$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')
  M=$m
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Samples of every measurement of the current size, as space-separated
# lists under its name.
declare -A walls cpus rsss
# measure NAME PIN PREPARE COMMAND...: PREPARE (a shell function, untimed),
# then one timed run of COMMAND.
measure() {
  local name=$1 pin=$2 prepare=$3; shift 3
  "$prepare"
  run "$pin" "$@"
  walls[$name]+="$T "
  cpus[$name]+="$C "
  rsss[$name]+="$M "
}
wall() { median ${walls[$1]}; }
cpu() { median ${cpus[$1]}; }
peak() { printf '%s\n' ${rsss[$1]} | sort -g | tail -n 1; }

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
repaired() {
  [ -f "$scratch/work.damaged.mdb" ] || { echo "scaling.sh: the zeroed page $page was not repaired" >&2; exit 1; }
}
target() { rm -f "$scratch"/work*; }

echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo);" \
     "$(uptime | sed 's/.*load/load/'); median of $rounds interleaved round(s)"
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
  walls=() cpus=() rsss=()
  for ((r = 0; r < rounds; r++)); do
    for pin in all 0,1 0; do
      measure "cp $pin" "$pin" target sh -c 'cp "$1" "$2" && sync' sh "$db" "$scratch/work-copy.mdb"
    done
    for pin in all 0,1; do
      measure "compact $pin" "$pin" fresh "$mdbcare" -q "$scratch/work.mdb"
      measure "repair $pin" "$pin" damaged "$mdbcare" repair -q "$scratch/work.mdb"
      repaired
    done
    rm -f "$scratch"/work*
    measure quick all nothing "$mdbcare" check --quick "$db"
    measure check all nothing "$mdbcare" check "$db"
    measure export all nothing bash -c 'export_all "$1"' bash "$db"
  done
  awk -v size="$mib" \
      -v cp="$(wall 'cp all')" -v cp2="$(wall 'cp 0,1')" -v cp1="$(wall 'cp 0')" \
      -v c="$(wall 'compact all')" -v c2="$(wall 'compact 0,1')" -v cc="$(cpu 'compact all')" \
      -v r="$(wall 'repair all')" -v r2="$(wall 'repair 0,1')" -v rc="$(cpu 'repair all')" \
      -v mc="$(printf '%s\n' "$(peak 'compact all')" "$(peak 'compact 0,1')" | sort -g | tail -n 1)" \
      -v mr="$(printf '%s\n' "$(peak 'repair all')" "$(peak 'repair 0,1')" | sort -g | tail -n 1)" \
      -v q="$(wall quick)" -v k="$(wall check)" -v e="$(wall export)" \
      -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    printf "%5d MiB  compact/cp %.2f all %.2f 2c  cpu/cp1 %.2f  repair/comp %.2f all %.2f 2c  rss %.0f/%.0f MiB  quick %.0f ms  export/check %.1f  cp %.2f/%.2f/%.2f s  compact %.2f/%.2f s cpu %.2f s  repair %.2f/%.2f s cpu %.2f s  load %s\n",
           size, c / cp, c2 / cp2, cc / cp1, r / c, r2 / c2, mc / 1024, mr / 1024, q * 1000, e / k, cp, cp2, cp1,
           c, c2, cc, r, r2, rc, load
  }'
  [ "$size" = perf ] || [ -n "${BENCH_DIR:-}" ] || rm -f "$db"
done
