#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds and runs every test, with a
# throwaway PostgreSQL server beside them (scripts/with-postgres.sh) for the tests that run
# against one, and the whole-stack suite once more through PgBouncer (scripts/with-pgbouncer.sh).
#   scripts/test.sh               the normal build, in build/
#   scripts/test.sh --sanitize    the same tests built with AddressSanitizer and UBSan, in build-asan/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=build
# The project's own builds stop on any warning (PARVOLIN_WERROR).
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DPARVOLIN_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags=(-DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DPARVOLIN_WERROR=ON -DPARVOLIN_SANITIZE=ON)
fi
scripts/install-deps.sh
cmake -S . -B "$build" "${flags[@]}" >/dev/null
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
scripts/with-postgres.sh ctest --test-dir "$build" --output-on-failure -j "$jobs"
# The whole-stack suite again through PgBouncer in transaction mode, where consecutive
# transactions of one connection may run on different server sessions.
scripts/with-postgres.sh scripts/with-pgbouncer.sh ctest --test-dir "$build" --output-on-failure \
  -j "$jobs" -R '^wholestack\.postgresql\.'
