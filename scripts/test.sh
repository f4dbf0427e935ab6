#!/usr/bin/env bash
# Installs dependencies, checks the lock annotations with clang (build-tsa/), builds,
# checks every name against .clang-tidy,
# and runs every test: the release build's unit,
# lifecycle and integration tests, the Debian package (built, installed, purged),
# then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/) and under
# ThreadSanitizer (build-tsan/, where the concurrency stress tests matter most), and
# a short run of every fuzz target on its corpus (build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "== layers: includes between src/ folders point down"
scripts/check-layers.sh | tail -1
echo "== format: every C++ file as .clang-format says"
scripts/check-format.sh
echo "== clang thread-safety analysis: every lock annotation, warnings as errors"
scripts/thread-safety.sh | tail -1
scripts/build.sh
jobs=$(nproc)
echo "== naming: every name in src/, tests/ and bench/ as .clang-tidy says"
scripts/check-naming.sh

echo "== release build: all tests"
ctest --test-dir build --output-on-failure --timeout 300 -j "$jobs"

echo "== Debian package: contents, install, installed unit, purge"
scripts/package-test.sh

echo "== address + undefined-behaviour sanitizers: unit tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPORTWARDEN_SANITIZE=address,undefined -DPORTWARDEN_BENCH=OFF >/dev/null
cmake --build build-asan --parallel "$jobs" --target portwarden_unit_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure --timeout 300 -j "$jobs" -L unit

echo "== thread sanitizer: unit tests"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPORTWARDEN_SANITIZE=thread -DPORTWARDEN_BENCH=OFF >/dev/null
cmake --build build-tsan --parallel "$jobs" --target portwarden_unit_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=7:suppressions=$PWD/tests/tsan.supp \
  ctest --test-dir build-tsan --output-on-failure --timeout 300 -j "$jobs" -L unit

echo "== fuzz targets: 10 s each on their corpora"
scripts/fuzz.sh 10
