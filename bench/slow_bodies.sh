#!/usr/bin/env bash
# Slow request bodies and memory after load, on the real daemon over loopback.
#
# Part 1: 1,100 clients each send a whole request head and then one body
# byte every 10 s, for 60 s (bench/slow_bodies.py), in two crowds: multipart
# POST heads to /v1/jobs/submit/fastp, and JSON PUT heads to /v1/resources.
# Each crowd runs twice: clients that are gone once the daemon cuts them
# off, then clients that come back at once on a new connection. Meanwhile
# GET /health is tried every 250 ms on a new connection (from 5 s in), the
# daemon's resident memory and thread count are sampled every second, and
# 30 s in one ordinary submission (curl -F of a 4 MiB FASTQ) runs, then one
# policy change (PUT /v1/resources). Targets: /health p99 < 100 ms with
# every try answered, the submission accepted (202) and the policy change
# applied (200), RSS < 128 MiB at the peak.
#
# Part 2: 64 parallel submissions of a 100 MiB FASTQ; the daemon's resident
# memory before, at its peak and 10 s after the last answer. Target: back
# near where it started.
#
#   sudo bash bench/slow_bodies.sh
#   sudo ZB_CROWDS_ONLY=1 bash bench/slow_bodies.sh   # Part 1 only
#
# Needs root (loop mount) and about 7 GiB free in /tmp. Builds in
# ${BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/daemon_lib.sh
zb_require_root
zb_build
zb_traps
# 1,100 client sockets here, and as many in the daemon (which raises its own
# soft limit to the hard one).
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

zb_setup 10G
GiB=1073741824
zb_start_daemon
policy="{\"cpu_threads\": 1, \"memory_bytes\": $GiB, \"storage_bytes\": $((8 * GiB)), \"max_concurrent_jobs\": 1}"
zb_prepare_node "$policy"

fastq() { # path size
  python3 - "$1" "$2" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
record = b"@bench_read\n" + b"ACGT" * 37 + b"AC\n+\n" + b"I" * 150 + b"\n"
block = record * ((4 << 20) // len(record))
with open(path, "wb") as f:
    left = size // len(record) * len(record)
    while left:
        n = min(left, len(block))
        f.write(block[:n])
        left -= n
PY
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$zb_daemon_pid/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$zb_daemon_pid/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

# submit FILE: curl -F of FILE; prints "http_code seconds job_id".
submit() {
  local out code secs
  out=$(mktemp "$zb_work/answer-XXXXXX")
  read -r code secs < <(curl -sS -m 300 -o "$out" -w '%{http_code} %{time_total}\n' \
    -F threads=1 -F memory_bytes=$GiB -F storage_bytes=$((200 << 20)) \
    -F workspace_id=bench -F project_id=slow \
    -F "input=@$1;filename=sample.fastq" "$zb_url/v1/jobs/submit/fastp" || echo "000 0")
  echo "$code $secs $(zb_json_field id < "$out" 2>/dev/null || true)"
  rm -f "$out"
}
# set_policy: PUT /v1/resources of the bench's policy; prints "http_code seconds".
set_policy() {
  curl -sS -m 300 -o /dev/null -w '%{http_code} %{time_total}\n' -X PUT \
    -H 'Content-Type: application/json' --data-binary "$policy" "$zb_url/v1/resources" ||
    echo "000 0"
}
discard() {
  local id
  for id in "$@"; do
    [ -n "$id" ] || continue
    zb_api POST "/v1/jobs/$id/cancel" >/dev/null 2>&1 || true
  done
}

# ---- Part 1: the slow-body crowd --------------------------------------------
fastq "$zb_work/small.fastq" $((4 << 20))
# crowd KIND LABEL [--again]: one run of the crowd of KIND (multipart or
# json) with its figures.
crowd() {
  local kind=$1 label=$2 rss0 thr0 flood_pid sub_code sub_secs sub_id pol_code pol_secs
  local rss_peak thr_peak flood
  shift 2
  sleep 3
  rss0=$(rss_kib); thr0=$(threads)
  python3 bench/slow_bodies.py --port "$zb_port" --count 1100 --every 10 --seconds 60 \
    --kind "$kind" "$@" > "$zb_work/flood.out" &
  flood_pid=$!
  zb_other_pids+=("$flood_pid")
  : > "$zb_work/samples"
  (
    while kill -0 "$flood_pid" 2>/dev/null; do
      echo "$(rss_kib) $(threads)" >> "$zb_work/samples"
      sleep 1
    done
  ) &
  zb_other_pids+=($!)
  sleep 30
  read -r sub_code sub_secs sub_id < <(submit "$zb_work/small.fastq")
  read -r pol_code pol_secs < <(set_policy)
  wait "$flood_pid"
  read -r rss_peak thr_peak < <(awk 'BEGIN {r = 0; t = 0} {if ($1 > r) r = $1; if ($2 > t) t = $2} END {print r, t}' "$zb_work/samples")
  discard "$sub_id"
  flood=$(cat "$zb_work/flood.out")
  val() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<< "$flood"; }

  echo "slow $kind bodies, $label: 1,100 clients, a byte every 10 s each, 60 s"
  printf '  %-44s %s\n' "GET /health p50 / p99 (target p99 < 100 ms)" "$(val p50_ms) / $(val p99_ms) ms (max $(val max_ms))"
  printf '  %-44s %s\n' "GET /health answered (target: all)" "$(val ok) of $(val tries)"
  printf '  %-44s %s\n' "submission during the crowd (target 202)" "$sub_code in ${sub_secs} s"
  printf '  %-44s %s\n' "policy change during the crowd (target 200)" "$pol_code in ${pol_secs} s"
  printf '  %-44s %s\n' "daemon RSS before / peak (target < 128 MiB)" "$(mib "$rss0") / $(mib "$rss_peak") MiB"
  printf '  %-44s %s\n' "daemon threads before / peak" "$thr0 / $thr_peak"
  printf '  %-44s %s\n' "clients opened / cut off by the daemon" "$(val opened) / $(val cut)"
}
crowd multipart "clients that leave when cut off"
crowd multipart "clients that come back at once when cut off" --again
crowd json "clients that leave when cut off"
crowd json "clients that come back at once when cut off" --again

# ---- Part 2: memory after 64 parallel 100 MiB uploads ------------------------
[ "${ZB_CROWDS_ONLY:-0}" = 1 ] && exit 0
fastq "$zb_work/big.fastq" $((100 << 20))
cat "$zb_work/big.fastq" > /dev/null
sleep 5
rss_before=$(rss_kib)
: > "$zb_work/samples2"; touch "$zb_work/sampling"
(
  while [ -e "$zb_work/sampling" ]; do
    rss_kib >> "$zb_work/samples2"
    sleep 0.1
  done
) &
zb_other_pids+=($!)
upids=()
for i in $(seq 1 64); do
  submit "$zb_work/big.fastq" > "$zb_work/up.$i" &
  upids+=($!)
done
for p in "${upids[@]}"; do wait "$p" || true; done
sleep 10
rm -f "$zb_work/sampling"
rss_after=$(rss_kib)
rss_peak2=$(sort -n "$zb_work/samples2" | tail -1)
accepted=$(cat "$zb_work"/up.* | awk '$1 == 202' | wc -l)
discard $(cat "$zb_work"/up.* | awk '{print $3}')

echo "memory after load: 64 parallel submissions of 100 MiB ($accepted answered 202)"
printf '  %-44s %s\n' "daemon RSS before / peak / 10 s after" \
  "$(mib "$rss_before") / $(mib "$rss_peak2") / $(mib "$rss_after") MiB (before the fix: 15 / - / 222-245)"
