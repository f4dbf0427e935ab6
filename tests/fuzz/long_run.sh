#!/usr/bin/env bash
# The long runs behind the figures in the fuzzing note: each target until 10 million
# executions or 30 minutes, whichever comes first, on build-fuzz/ (scripts/fuzz.sh
# builds it). Two lanes run side by side; logs in build-fuzz/long-<target>.log.
set -uo pipefail
cd "$(dirname "$0")/../.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run() {
  for t in "$@"; do
    mkdir -p build-fuzz/corpus/$t
    args=(-runs=10000000 -max_total_time=1800 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=build-fuzz/long-$t-)
    [ -f tests/fuzz/$t.dict ] && args+=(-dict=tests/fuzz/$t.dict)
    build-fuzz/tests/fuzz/${t}_fuzz "${args[@]}" build-fuzz/corpus/$t tests/fuzz/corpus/$t >build-fuzz/long-$t.log 2>&1
    echo "$t exit=$?" >>build-fuzz/long.status
  done
}
rm -f build-fuzz/long.status
run config &
run conntrack rtnl vpp policy record &
wait
