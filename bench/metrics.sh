#!/usr/bin/env bash
# CPU the daemon spends on one GET /metrics, beside GET /health in the same
# run: wrk (1 thread, 4 connections) on each route in turn, 3 interleaved
# rounds; the daemon's CPU time (user + system, /proc/PID/stat) over a round
# divided by the requests wrk completed. The node is prepared as a lab's
# would be (storage on a loop-mounted volume, a policy, the pinned image), so
# /metrics reads the policy and the engine like in service.
# Target: /metrics under 1 ms of CPU per request. Medians are printed.
#
#   sudo bash bench/metrics.sh [seconds-per-round]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/daemon_lib.sh
zb_require_root
secs=${1:-5}
zb_build
zb_traps
zb_setup 1G
zb_start_daemon
zb_prepare_node '{"cpu_threads": 1, "memory_bytes": 1073741824, "storage_bytes": 268435456, "max_concurrent_jobs": 1}'
tck=$(getconf CLK_TCK)

# round PATH: prints "requests cpu-ms-per-request".
round() {
  local before after reqs
  before=$(zb_cpu_ticks "$zb_daemon_pid" | awk '{print $1}')
  wrk -t1 -c4 -d"${secs}s" "$zb_url$1" > "$zb_work/wrk.out"
  after=$(zb_cpu_ticks "$zb_daemon_pid" | awk '{print $1}')
  reqs=$(awk '/requests in/ {print $1}' "$zb_work/wrk.out")
  awk -v r="$reqs" -v t=$((after - before)) -v hz="$tck" 'BEGIN { printf "%d %.4f\n", r, t / hz * 1000 / r }'
}

health=(); metrics=(); hrps=(); mrps=()
for i in 1 2 3; do
  read -r n ms < <(round /health); health+=("$ms"); hrps+=("$(awk -v n="$n" -v s="$secs" 'BEGIN{print n/s}')")
  read -r n ms < <(round /metrics); metrics+=("$ms"); mrps+=("$(awk -v n="$n" -v s="$secs" 'BEGIN{print n/s}')")
  echo "round $i: /health ${health[-1]} ms CPU per request (${hrps[-1]} req/s)," \
       "/metrics ${metrics[-1]} ms CPU per request (${mrps[-1]} req/s)"
done
h=$(zb_median "${health[@]}"); m=$(zb_median "${metrics[@]}")
echo
echo "median CPU per request: /health $h ms, /metrics $m ms (ratio $(awk -v a="$m" -v b="$h" 'BEGIN{printf "%.1f", a/b}')x)"
awk -v m="$m" 'BEGIN { printf "target: /metrics under 1 ms of CPU per request: %s\n", (m < 1 ? "met" : "NOT met") }'
echo "one answer: $(curl -s "$zb_url/metrics" | wc -c) bytes, $(curl -s "$zb_url/metrics" | grep -vc '^#') samples"
