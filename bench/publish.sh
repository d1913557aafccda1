#!/usr/bin/env bash
# Publication of a job with a 1 GiB output into its workspace, timed beside
# sha256sum (and openssl dgst, the same digest code SyncJob uses) of the
# same file in the same run. On one filesystem SyncJob is a hard link plus
# one digest pass: about the time of one hashing pass, the same inode with
# link count 2, and no growth of the disk (df's used bytes before and after).
# Needs root when the system disk has no filesystem UUID (a loop-mounted
# ext4 image is used then).
#
#   bash bench/publish.sh [size-in-bytes]   (default 1073741824)
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-1073741824}
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target publish_bench >/dev/null
"$build/bin/publish_bench" -size "$size"
