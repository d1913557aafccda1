#!/usr/bin/env bash
# Image hashing speed: the daemon's fileSHA256 (which every container status,
# job start and self-test runs over the whole image) beside sha256sum and
# `openssl dgst -sha256`, in the same run, on one 1 GiB file with the page
# cache hot. Prints the median of 3 runs of each and the ratio to OpenSSL
# (target: within 10%).
#
#   bash bench/sha256.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null
command -v openssl >/dev/null || { echo "bench/sha256.sh needs the openssl program (apt-get install openssl)" >&2; exit 1; }
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target sha256-bench >/dev/null
bench="$build/bin/sha256-bench"

file=$(mktemp /tmp/zavik-sha256-bench-XXXXXX)
trap 'rm -f "$file"' EXIT
head -c 1073741824 /dev/urandom >"$file"
cat "$file" >/dev/null  # warm-up read: the page cache holds the file from here on

# Seconds taken by a whole command (start-up included, the same for all
# three), its output discarded.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

want=$(sha256sum "$file" | cut -d' ' -f1)
got=$("$bench" "$file" | cut -d' ' -f1)
if [ "$got" != "$want" ]; then
  echo "digest mismatch: fileSHA256 $got, sha256sum $want" >&2
  exit 1
fi

ours=() coreutils=() ossl=()
for _ in 1 2 3; do
  ours+=("$(seconds "$bench" "$file")")
  coreutils+=("$(seconds sha256sum "$file")")
  ossl+=("$(seconds openssl dgst -sha256 "$file")")
done
t_ours=$(median3 "${ours[@]}")
t_core=$(median3 "${coreutils[@]}")
t_ossl=$(median3 "${ossl[@]}")

printf '%-22s %8s %10s\n' "1 GiB, page cache hot" "seconds" "MiB/s"
for row in "fileSHA256:$t_ours" "sha256sum:$t_core" "openssl dgst -sha256:$t_ossl"; do
  name=${row%%:*} t=${row##*:}
  awk -v n="$name" -v t="$t" 'BEGIN { printf "%-22s %8.3f %10.0f\n", n, t, 1024 / t }'
done
awk -v a="$t_ours" -v b="$t_ossl" 'BEGIN { printf "fileSHA256 / openssl: %.3f (target <= 1.10)\n", a / b }'
