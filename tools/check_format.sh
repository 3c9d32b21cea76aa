#!/usr/bin/env bash
# Fails when a C or C++ source differs from the project's .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' 2>/dev/null || find . -name build -prune -o \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -print)
out=$(clang-format-14 --dry-run --Werror "${files[@]}" 2>&1) || {
  echo "$out" | grep -E '^[^ ].*(warning|error):' | sed 's/: warning:.*//;s/: error:.*//' | sort -u | sed 's/^/needs clang-format: /'
  echo "format check: run clang-format-14 -i on the files above" >&2
  exit 1
}
echo "format check: ${#files[@]} files follow .clang-format"
