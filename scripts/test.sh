#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test: the release build's unit,
# lifecycle and integration tests, then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
jobs=$(nproc)

echo "== release build: all tests"
ctest --test-dir build --output-on-failure --timeout 300 -j "$jobs"

echo "== address + undefined-behaviour sanitizers: unit tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPORTWARDEN_SANITIZE=address,undefined -DPORTWARDEN_BENCH=OFF >/dev/null
cmake --build build-asan --parallel "$jobs" --target portwarden_unit_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure --timeout 300 -j "$jobs" -L unit
