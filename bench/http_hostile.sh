#!/usr/bin/env bash
# The HTTP side under hostile clients (bench/http_hostile.py), in a network namespace of
# its own so the daemon sees an empty connection table. Needs root.
#   bench/http_hostile.sh [CONNS]     (default 20000)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh portwarden >/dev/null
exec unshare -n bash -c "ip link set lo up && python3 bench/http_hostile.py build/portwarden ${1:-20000}"
