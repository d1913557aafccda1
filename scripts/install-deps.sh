#!/usr/bin/env bash
# Installs every system package the build, the tests and the benchmarks need.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libkainjow-mustache-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libfmt-dev
  libsystemd-dev
  libgtest-dev libgmock-dev googletest
  curl openssl util-linux e2fsprogs fastp bubblewrap
  dpkg-dev file systemd lintian
  wrk nginx-light python3
  slurm-wlm munge
  # Tools that jobs run on real data; the Apptainer stand-in copies the
  # host's program into an image named for it.
  bwa samtools minimap2 seqkit
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Packages such as munge and slurm-wlm would start their system daemons on
  # installation, which fails without systemd and is not wanted anyway: the
  # tests start private ones. A policy-rc.d answering 101 ("action
  # forbidden") stops invoke-rc.d and deb-systemd-invoke from starting any
  # service; it is ours only while the installation runs, and one the
  # machine already has is left in place.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    trap '$sudo rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
  fi
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
