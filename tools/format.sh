#!/usr/bin/env bash
# Formats the tree's C++ files with the project's .clang-format.
#
#   tools/format.sh            rewrite the files in place
#   tools/format.sh --check    change nothing; list the files that differ, exit 1 when any do
#   tools/format.sh [--check] FILE...   only these files
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
command -v clang-format >/dev/null || { echo "format: clang-format is not installed" >&2; exit 2; }

files=()
if (($#)); then
  files=("$@")
else
  cd "$root"
  # Tracked and new (not ignored) files, so build folders and ignored files stay out; outside a
  # git checkout (an unpacked archive) every source below the root but the build folders.
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    list() { git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h'; }
  else
    list() { find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -printf '%P\0'; }
  fi
  while IFS= read -r -d '' f; do
    [[ -f $f ]] && files+=("$f")
  done < <(list)
fi
((${#files[@]})) || exit 0

if ((check == 0)); then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
status=0
for f in "${files[@]}"; do
  if ! clang-format --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "format: $f differs from .clang-format"
    status=1
  fi
done
exit $status
