#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy on every C++ source of the tree, as the normal
# build compiles it (its compile database, build/compile_commands.json, made by configuring the
# build if it is not there yet). Fails on any finding, naming it.
#   scripts/tidy.sh [JOBS]   JOBS parallel clang-tidy runs (default: the number of cores, at most 8)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${1:-$(nproc)}
case "$jobs" in
  '' | *[!0-9]* | 0) echo "tidy.sh: JOBS must be a whole number above 0, not '$jobs'" >&2; exit 2 ;;
esac
[ -z "${1:-}" ] && [ "$jobs" -gt 8 ] && jobs=8
scripts/install-deps.sh
build=build
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DPARVOLIN_WERROR=ON >/dev/null
fi
# The tree's own sources only (the compile database holds nothing else today).
sources="^$top/(platform|records|parvolin|datatier|tools|tests|fuzz|bench)/"
if ! run-clang-tidy -j "$jobs" -quiet -p "$build" "$sources"; then
  echo "tidy.sh: clang-tidy found the faults above (.clang-tidy lists the checks)" >&2
  exit 1
fi
echo "tidy.sh: no findings"
