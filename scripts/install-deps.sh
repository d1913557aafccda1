#!/usr/bin/env bash
# Installs every system package the build, the tests and the benchmarks need.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libkainjow-mustache-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev googletest
  curl openssl util-linux e2fsprogs fastp bubblewrap
  dpkg-dev file systemd
  wrk nginx-light python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
