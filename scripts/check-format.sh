#!/usr/bin/env bash
# Checks that every C++ source of the tree is laid out as .clang-format
# says, without changing a file. Prints the places that differ and fails.
#
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    rewrite the files in place instead
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$format" ] || { echo "check-format: clang-format-14 is missing (scripts/deps.sh test)" >&2; exit 2; }

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
else
    mapfile -t files < <(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
fi
if [ "${1:-}" = --fix ]; then
    "$format" -i "${files[@]}"
    exit 0
fi
if ! report=$("$format" --dry-run --Werror "${files[@]}" 2>&1); then
    printf '%s\n' "$report" | head -n 40 >&2
    echo "check-format: these files differ from .clang-format (scripts/check-format.sh --fix rewrites them)" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"
