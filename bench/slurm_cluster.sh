#!/usr/bin/env bash
# The private Slurm cluster the tests run against: time until it takes
# jobs, latency of a trivial job from sbatch to COMPLETED (the controller
# schedules in a loop of about one second), a restart of the controller,
# and whether jobs are confined by cgroups here. Needs root.
#
#   bash bench/slurm_cluster.sh [-jobs N]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target slurm_cluster_bench >/dev/null
"$build/bin/slurm_cluster_bench" "$@"
