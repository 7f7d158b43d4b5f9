#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench), runs them on SQLite and then beside a
# throwaway PostgreSQL server, and prints one table: each figure of the client path beside its
# limit measured in the same run, the ratio, the goal, and whether it is met.
#   scripts/bench.sh [--quick] [EXTRA GOOGLE BENCHMARK FLAGS...]
# Every figure is the median of 5 repetitions (--benchmark_repetitions=N overrides it), with
# the spread beside it; the table ends with the goals met and missed. The benchmarks' own
# output goes to standard error; the table to standard output. --quick runs each figure once,
# leaves out the largest saves and reads (so the per-entry figures stay "not run") and the
# host under load: a few minutes, for a first look.
set -euo pipefail
quick=
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
"$root/scripts/install-deps.sh"

# -O2 rather than -O3, as the figures in bench/RESULTS.md were measured (and GCC 12 at -O3
# reports a false -Wrestrict in the platform's string building).
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DPARVOLIN_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target parvolin_bench bench_host_load parvolin parvolin-serve >/dev/null

# PARVOLIN_BENCH_OUT names a folder to keep the benchmarks' JSON in; by default they go.
if [ -n "${PARVOLIN_BENCH_OUT:-}" ]; then
  out=$PARVOLIN_BENCH_OUT
  mkdir -p "$out"
else
  out=$(mktemp -d "${TMPDIR:-/tmp}/parvolin-bench.XXXXXX")
  trap 'rm -rf "$out"' EXIT
fi
bench="$build/bin/parvolin_bench"

repeat=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=false)
if [ -n "$quick" ]; then
  repeat=(--benchmark_repetitions=1)
  export PARVOLIN_BENCH_QUICK=1
fi
PARVOLIN_PG_CONNECT="" "$bench" --benchmark_filter='^(sqlite|sqlite_normal|overhead)/' \
  --benchmark_out="$out/sqlite.json" --benchmark_out_format=json "${repeat[@]}" "$@" >&2
if ! "$root/scripts/with-postgres.sh" "$bench" --benchmark_filter='^postgresql/' \
  --benchmark_out="$out/postgresql.json" --benchmark_out_format=json "${repeat[@]}" "$@" >&2; then
  echo "bench: the PostgreSQL run failed; its figures are missing from the table" >&2
fi
python3 "$root/bench/make_table.py" "$out/sqlite.json" "$out/postgresql.json"

[ -n "$quick" ] && exit 0
# The network host under load: 1, 16 and 64 clients through one host (64 through two as well),
# beside as many in-process clients.
echo
if ! "$root/scripts/with-postgres.sh" "$build/bin/bench_host_load"; then
  echo "bench: the host load test failed" >&2
  exit 1
fi

# The deployment on many machines (as root, on this Release build): longer loads through the
# balancer, with failovers, then saves/s through 1, 2 and 4 hosts and the in-process rate on
# the same primary beside them.
echo
if [ "$(id -u)" = 0 ] &&
  ! PARVOLIN_BENCH_HOST_LOAD="$build/bin/bench_host_load" "$root/scripts/test-cluster.sh" --long \
    "$build"; then
  echo "bench: the deployment's load test failed" >&2
  exit 1
fi
