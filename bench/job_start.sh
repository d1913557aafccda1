#!/usr/bin/env bash
# What a job's control group costs: the same short program started and
# waited for as a job is, alternately without and with its group (made with
# its limits, joined before exec, emptied, its usage read and removed after
# the end), in the same run. Needs root and a usable cgroup hierarchy.
# Prints the medians and the difference (target: under 20 ms per job).
#
#   bash bench/job_start.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target job_start_bench >/dev/null
"$build/bin/job_start_bench" "${1:-200}"
