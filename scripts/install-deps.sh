#!/usr/bin/env bash
# Installs every Debian package the daemon, its tests and its benchmarks need.
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config git ca-certificates
  libmnl-dev conntrack nftables iproute2
  prometheus-cpp-dev librocksdb-dev libboost-dev libssl-dev openssl
  libcurl4-openssl-dev curl libyaml-cpp-dev libre2-dev zlib1g-dev
  libgoogle-perftools-dev google-perftools nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev prometheus clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14
  libncurses-dev libxxhash-dev
  procps bc dpkg-dev systemd adduser victoria-metrics python3 tmux tzdata nfdump
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
