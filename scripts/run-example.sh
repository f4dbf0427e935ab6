#!/usr/bin/env bash
# Installs dependencies, builds, and runs the daemon with the example configuration
# (conntrack mode, HTTP on 127.0.0.1:9100). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh portwarden
exec build/portwarden -config deploy/portwarden.yaml "$@"
