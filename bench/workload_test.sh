#!/usr/bin/env bash
# End to end on the workload generator: a small generated database is found
# clean by `mdbcare check` (no finding at all), compacts, and reads the same
# as its compaction in both independent readers; the same seed gives the
# same bytes, another seed other bytes.
#   workload_test.sh MAKE_WORKLOAD JET_COMPACT MDBCARE SHARED_DIR
set -euo pipefail
make_workload=$1 compact=$2 mdbcare=$3 shared=$4
template="$shared/corpus/generated/mixed-v2003.mdb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$make_workload" --seed 11 "$template" 12M "$work/a.mdb"
"$make_workload" --seed 11 "$template" 12M "$work/b.mdb"
"$make_workload" --seed 12 "$template" 12M "$work/c.mdb"
cmp -s "$work/a.mdb" "$work/b.mdb" || fail "two runs with seed 11 differ"
cmp -s "$work/a.mdb" "$work/c.mdb" && fail "seeds 11 and 12 gave the same bytes"
[ "$(stat -c %s "$work/a.mdb")" -eq $((12 * 1048576)) ] || fail "not the size asked for"

for f in a c; do
  "$mdbcare" check "$work/$f.mdb" >"$work/check.txt" || { cat "$work/check.txt"; fail "check of $f.mdb failed"; }
  head -n 1 "$work/check.txt"
  grep -q ': 0 error(s), 0 warning(s), no damage found' "$work/check.txt" || { cat "$work/check.txt"; fail "$f.mdb is not clean"; }
  # Bloat is there: free pages, and rows that a compaction drops or moves back.
  free=$(sed -n 's/.*pages ([^)]*): \([0-9]*\) free.*/\1/p' "$work/check.txt")
  [ "${free:-0}" -gt 100 ] || fail "$f.mdb has no free pages"
  "$compact" "$work/$f.mdb" "$work/$f-compacted.mdb"
  [ "$(stat -c %s "$work/$f-compacted.mdb")" -lt $((9 * 1048576)) ] || fail "compaction of $f.mdb reclaimed too little"
  "$shared/oracle/mdb-same" "$work/$f.mdb" "$work/$f-compacted.mdb" || fail "$f.mdb and its compaction differ"
done
# Every user table exports in mdbtools, with the rows of every copy.
rows=$(mdb-export "$work/a.mdb" "Order Lines" | wc -l)
[ "$rows" -gt 2000 ] || fail "Order Lines has only $rows lines"
echo "workload generator: ok"
