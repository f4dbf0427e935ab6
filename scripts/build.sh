#!/usr/bin/env bash
# Configures and builds the release tree in build/ (binary: build/portwarden).
# With arguments, builds only those targets (e.g. scripts/build.sh portwarden).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build --parallel "$(nproc)" --target "$@"
else
  cmake --build build --parallel "$(nproc)"
fi
