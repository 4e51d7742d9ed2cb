#!/usr/bin/env bash
# Throughput of `mdbcare check` against mdbtools' `mdb-export` of every
# table, side by side in one run, on the large churned workload in
# ../shared/perf (unpacked into a temporary folder). Each command runs
# MDBCARE_BENCH_RUNS times (default 3) with the file in the page cache; the
# medians are compared. Target: check at least 5x faster.
#   bench/check.sh                 uses build/release/cli/mdbcare (built if missing)
#   MDBCARE_BIN=path bench/check.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
shared=${MDBCARE_SHARED_DIR:-$here/../shared}
runs=${MDBCARE_BENCH_RUNS:-3}
bin=${MDBCARE_BIN:-$here/build/release/cli/mdbcare}
packed="$shared/perf/bloated-large.mdb.zst"

for tool in zstd mdb-export mdb-tables; do
  command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
[ -f "$packed" ] || { echo "bench: no workload at $packed" >&2; exit 2; }
[ -x "$bin" ] || bash "$here/scripts/build.sh" release >&2
[ -x "$bin" ] || { echo "bench: no mdbcare binary at $bin" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db="$work/bloated-large.mdb"
zstd -d -q "$packed" -o "$db"
cat "$db" >/dev/null  # into the page cache, for both tools alike

mapfile -t tables < <(mdb-tables -1 "$db")

# Wall seconds of one run of "$@" (output discarded); peak RSS in KiB into
# the file $work/rss when GNU time is available.
measure() {
  local start end
  if [ -x /usr/bin/time ]; then
    start=$(date +%s.%N)
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>"$work/stderr" || true
    end=$(date +%s.%N)
  else
    start=$(date +%s.%N)
    "$@" >/dev/null 2>"$work/stderr" || true
    end=$(date +%s.%N)
    echo 0 >"$work/rss"
  fi
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

# mdb-export of every user table, one after another, as one command.
cat >"$work/export-all.sh" <<'SH'
mdb-tables -1 "$1" | while IFS= read -r t; do mdb-export "$1" "$t" >/dev/null; done
SH

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

check_times=() export_times=() check_rss=0 export_rss=0
"$bin" check "$db" >"$work/check.out" 2>&1 && check_status=0 || check_status=$?
for ((i = 0; i < runs; ++i)); do
  check_times+=("$(measure "$bin" check "$db")")
  r=$(tail -n 1 "$work/rss"); [ "$r" -gt "$check_rss" ] && check_rss=$r
  export_times+=("$(measure bash "$work/export-all.sh" "$db")")
  r=$(tail -n 1 "$work/rss"); [ "$r" -gt "$export_rss" ] && export_rss=$r
done
cm=$(median "${check_times[@]}")
em=$(median "${export_times[@]}")

printf 'workload: %s (%s bytes), %d user tables\n' "$(basename "$db")" "$(stat -c %s "$db")" "${#tables[@]}"
printf '%-34s %-28s %10s %14s\n' "command" "wall seconds per run" "median" "peak RSS MiB"
printf '%-34s %-28s %10.3f %14.1f\n' "mdbcare check" "${check_times[*]}" "$cm" "$(awk -v k="$check_rss" 'BEGIN { print k / 1024 }')"
printf '%-34s %-28s %10.3f %14.1f\n' "mdb-export of every table" "${export_times[*]}" "$em" "$(awk -v k="$export_rss" 'BEGIN { print k / 1024 }')"
awk -v e="$em" -v c="$cm" 'BEGIN { r = e / c; printf "mdb-export / check = %.1fx (target: at least 5x): %s\n", r, (r >= 5 ? "met" : "NOT met") }'
printf 'check exit status %d; its summary: %s\n' "$check_status" "$(head -n 1 "$work/check.out")"
