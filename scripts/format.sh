#!/usr/bin/env bash
# Formats the project's C++ sources with its .clang-format.
#   scripts/format.sh           rewrite every file that differs
#   scripts/format.sh --check   change nothing; list each file that differs
#                               and fail if there is one (the test command
#                               runs this)
# The files are those git tracks (or, outside a checkout, every *.cc and *.h
# below the source root but build/).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "format.sh: unknown option '$1' (--check)" >&2; exit 2 ;;
esac
formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "format.sh: $formatter not found (scripts/setup.sh installs it)" >&2
  exit 1
fi

cd "$here"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cc' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cc' -o -name '*.h' \) -print | sed 's#^\./##' | sort)
fi

if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r "$formatter" -i --style=file
  exit 0
fi
status=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! "$formatter" --style=file "$f" | cmp -s - "$f"; then
    echo "not formatted: $f (scripts/format.sh rewrites it)"
    status=1
  fi
done
exit $status
