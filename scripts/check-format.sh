#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says; fails naming each place
# that is not. Fix with: clang-format -i FILE...
#   scripts/check-format.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
files=()
while IFS= read -r -d '' file; do files+=("$file"); done < <(git ls-files -z -- '*.cpp' '*.h')
[ ${#files[@]} -eq 0 ] && { echo "check-format.sh: no tracked C++ files" >&2; exit 2; }
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check-format.sh: files above differ from .clang-format (clang-format -i FILE... fixes them)" >&2
  exit 1
fi
echo "check-format.sh: ${#files[@]} files formatted"
