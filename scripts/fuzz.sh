#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, in build-fuzz/) and runs each for a set time.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   SECONDS per target (default 60); all targets by default
#
# Each target starts from a copy of its seed corpus in fuzz/corpus/<target>/, so what a run
# finds stays in build-fuzz/fuzz-runs/ and never grows the committed corpus by itself. A crash,
# leak, sanitizer report or hang fails the script, which then names the input that caused it;
# such an input belongs in the corpus, beside a regression test for the fix.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(properties_fuzzer numbers_fuzzer registry_fuzzer invoke_fuzzer
  data_object_fuzzer data_object_db_fuzzer json_args_fuzzer call_body_fuzzer)
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

scripts/install-deps.sh
build=build-fuzz
# -O1 without NDEBUG: the assertions stay on, and the sanitizers stay fast enough.
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DPARVOLIN_FUZZ=ON -DPARVOLIN_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
jobs=$(nproc); [ "$jobs" -gt 2 ] && jobs=2
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
runs="$build/fuzz-runs"
failed=()
for target in "${targets[@]}"; do
  work="$runs/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -R "fuzz/corpus/$target/." "$work/corpus/"
  echo "== $target: ${seconds}s from $(ls "$work/corpus" | wc -l) seeds"
  if "$build/bin/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" \
      >"$work/log" 2>&1; then
    grep -E '^(#[0-9]+ *DONE|stat::number_of_executed_units)' "$work/log" || true
  else
    failed+=("$target")
    echo "!! $target failed; log: $work/log"
    grep -E 'ERROR:|invariant broken|SUMMARY:' "$work/log" | head -5 || true
    for input in "$work"/artifacts/*; do
      [ -e "$input" ] && echo "   input: $input (replay: $build/bin/$target $input)"
    done
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: ${#failed[@]} target(s) failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: all ${#targets[@]} targets ran ${seconds}s without a failure"
