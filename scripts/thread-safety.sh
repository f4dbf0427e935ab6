#!/usr/bin/env bash
# Builds the library with clang's thread-safety analysis (build-tsa/): every lock
# annotation in src/ is checked, and a warning fails the build. g++ stays the
# release compiler; this build only checks.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=clang++-14 cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPORTWARDEN_THREAD_SAFETY=ON -DPORTWARDEN_TESTS=OFF -DPORTWARDEN_BENCH=OFF >/dev/null
cmake --build build-tsa --parallel "$(nproc)" --target portwarden_lib portwarden -- -k 0
