#!/usr/bin/env bash
# Cost of the job scheduler with many queued jobs that do not fit the resource
# policy (default 10,000).
#
# Phase 1 starts zavik-server on a loop-mounted ext4 volume, measures its idle
# CPU with an empty queue (the reference), then makes two real queued jobs: a
# blocker job holds the only slot (the Apptainer stand-in sleeps instead of
# running fastp) while a "bulk" job (1 GiB memory) and a "small" job (256 MiB)
# are submitted; the policy is then lowered to 128 MiB of memory, so neither
# fits, and the blocker is cancelled. It also times one job record read
# (GET /v1/jobs/ID/status) beside GET /health.
#
# Phase 2 stops the daemon, copies the bulk record into N-1 job directories and
# the small record into one more, sorted last (new IDs, inputs hard-linked),
# and starts the daemon again, so that its start-up recovery queues all N.
# Then it measures:
#   - the start-up time until /health answers (recovery reads every record);
#   - the daemon's CPU while idle with N queued jobs that do not fit (from
#     /proc/PID/stat: its own utime+stime, and cutime+cstime of the child
#     processes it ran and reaped), beside the empty-queue reference;
#   - the time from raising the policy (PUT /v1/resources, to 1.25 GiB and two
#     jobs) until the first queued job shows "preparing" or "running";
#   - one full scheduling pass: the first job is admitted at the front of the
#     queue, the scheduler then looks through all other queued jobs, which do
#     not fit beside it, until the small job at the very end: the difference
#     of the two jobs' "started_at" is the time one pass over N jobs takes;
#     the daemon's CPU over that time is the cost of the pass;
#   - the CPU of one idle scheduling pass: the daemon's own idle CPU with N
#     queued times the 500 ms between passes;
#   - the latency of cancelling a queued job sent while that pass runs
#     (cancel needs the engine lock, which the pass holds while it admits),
#     beside the same cancel once both slots are taken;
#   - cancels of queued jobs while the N queued do not fit, 10 of them 0.37 s
#     apart so that they meet the passes (every 500 ms) at different points:
#     median and largest latency, beside 10 such cancels once both slots are
#     taken (a pass then ends before it looks at the queue);
#   - the idle CPU again once both slots are taken (a pass then ends before
#     reading any record).
# Each idle CPU figure is the median of 3 windows of IDLE_SECONDS (default 10).
#
#   sudo bash bench/scheduler.sh [N]   (default 10000)
#
# Needs root (loop mount) and 2 or more logical CPUs. Builds in
# ${BUILD_DIR:-build}. A scheduling pass and the start-up recovery both grow
# with N; START_TIMEOUT (seconds, default 36000) bounds the start-up and
# PASS_TIMEOUT (default 36000) the wait for each admission.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/daemon_lib.sh
zb_require_root
n=${1:-10000}
window=${IDLE_SECONDS:-10}
pass_timeout=${PASS_TIMEOUT:-36000}
[ "$n" -ge 4 ] || { echo "N must be at least 4" >&2; exit 1; }
threads=$(nproc)
[ "$threads" -ge 2 ] || { echo "needs 2 or more logical CPUs" >&2; exit 1; }
zb_build
zb_traps
zb_setup 2G

MiB=1048576
GiB=1073741824
tck=$(getconf CLK_TCK)
policy() { # memory_bytes max_concurrent_jobs
  echo "{\"cpu_threads\": $threads, \"memory_bytes\": $1, \"storage_bytes\": $GiB, \"max_concurrent_jobs\": $2}"
}

printf '@r1\nACGTACGTAC\n+\nIIIIIIIIII\n@r2\nTTGCATGCAA\n+\nIIIIIIIIII\n' > "$zb_work/tiny.fastq"

# submit MEMORY_BYTES: submits the tiny FASTQ; prints the job ID.
submit() {
  curl -fsS -F threads=1 -F memory_bytes="$1" -F storage_bytes=$((64 * MiB)) \
    -F workspace_id=bench -F project_id=sched \
    -F "input=@$zb_work/tiny.fastq;filename=tiny.fastq" "$zb_url/v1/jobs/submit/fastp" |
    zb_json_field id
}

job_status() { zb_api GET "/v1/jobs/$1/status" | zb_json_field status; }

# wait_status ID TIMEOUT STATUS...: polls until the job shows one of the
# statuses; prints the seconds it took. Each poll reads the record, which
# costs the daemon as much as the scheduler's read of one record: POLL_SLEEP
# (default 0.1 s) spaces the polls.
wait_status() {
  local id=$1 timeout=$2 t0 st
  shift 2
  t0=$(date +%s%N)
  while :; do
    st=$(job_status "$id")
    for want in "$@"; do
      if [ "$st" = "$want" ]; then zb_seconds_since "$t0"; return 0; fi
    done
    if [ "$(( ($(date +%s%N) - t0) / 1000000000 ))" -ge "$timeout" ]; then
      echo "job $id still $st after $timeout s (wanted $*)" >&2
      exit 1
    fi
    sleep "${POLL_SLEEP:-0.1}"
  done
}

# idle_cpu LABEL: 3 windows; prints "own% children% total%" medians, in % of
# one CPU.
idle_cpu() {
  local own=() kids=() tot=() o0 k0 o1 k1
  for _ in 1 2 3; do
    read -r o0 k0 < <(zb_cpu_ticks "$zb_daemon_pid")
    sleep "$window"
    read -r o1 k1 < <(zb_cpu_ticks "$zb_daemon_pid")
    own+=("$(awk -v d=$((o1 - o0)) -v t="$tck" -v w="$window" 'BEGIN { print 100 * d / t / w }')")
    kids+=("$(awk -v d=$((k1 - k0)) -v t="$tck" -v w="$window" 'BEGIN { print 100 * d / t / w }')")
    tot+=("$(awk -v d=$((o1 - o0 + k1 - k0)) -v t="$tck" -v w="$window" 'BEGIN { print 100 * d / t / w }')")
  done
  echo "$(zb_median "${own[@]}") $(zb_median "${kids[@]}") $(zb_median "${tot[@]}")"
}

# cancel_series FIRST: cancels the 10 queued jobs from index FIRST on, 0.37 s
# apart; prints "median max" of the answer times in seconds.
cancel_series() {
  local t=() id
  for i in $(seq "$1" $(($1 + 9))); do
    id=$(printf 'job-fastp-20000101T000000.%09dZ' "$i")
    t+=("$(curl -fsS -o /dev/null -w '%{time_total}' -X POST "$zb_url/v1/jobs/$id/cancel")")
    sleep 0.37
  done
  echo "$(zb_median "${t[@]}") $(printf '%s\n' "${t[@]}" | sort -g | tail -1)"
}

# request_seconds PATH: median of 3 curl times of a GET.
request_seconds() {
  local s=()
  for _ in 1 2 3; do s+=("$(curl -fsS -o /dev/null -w '%{time_total}' "$zb_url$1")"); done
  zb_median "${s[@]}"
}

echo "phase 1: empty queue reference and two real queued jobs"
zb_start_daemon
empty_start=$zb_start_seconds
zb_prepare_node "$(policy $((2 * GiB)) 1)"
read -r empty_own empty_kids empty_tot < <(idle_cpu)

blocker=$(submit $GiB)
wait_status "$blocker" 60 running >/dev/null
bulk=$(submit $GiB)
small=$(submit $((256 * MiB)))
zb_api PUT /v1/resources "$(policy $((128 * MiB)) 2)" >/dev/null
zb_api POST "/v1/jobs/$blocker/cancel" >/dev/null
wait_status "$blocker" 60 cancelled >/dev/null
sleep 1  # a few passes with the blocking policy
for id in "$bulk" "$small"; do
  st=$(job_status "$id")
  [ "$st" = queued ] || { echo "template job $id is $st, not queued" >&2; exit 1; }
done
health_s=$(request_seconds /health)
record_s=$(request_seconds "/v1/jobs/$bulk/status")
zb_stop_daemon

echo "phase 2: $n queued records"
python3 - "$zb_volume/jobs" "$bulk" "$small" "$n" <<'PY'
import json, os, shutil, sys
root, bulk, small, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def read(id):
    with open(os.path.join(root, id, "zavik-job.json")) as f:
        return json.load(f)
templates = {bulk: read(bulk), small: read(small)}
for i in range(n):
    src = small if i == n - 1 else bulk
    rec = dict(templates[src])
    new = f"job-fastp-20000101T000000.{i:09d}Z"
    rec["id"] = new
    if rec.get("workspace_path"):
        rec["workspace_path"] = rec["workspace_path"][: -len(src)] + new
    d = os.path.join(root, new)
    os.mkdir(d, 0o750)
    os.link(os.path.join(root, src, rec["input_file"]), os.path.join(d, rec["input_file"]))
    with open(os.path.join(d, "zavik-job.json"), "w") as f:
        f.write(json.dumps(rec, indent=2) + "\n")
for id in templates:
    shutil.rmtree(os.path.join(root, id))
PY
first="job-fastp-20000101T000000.000000000Z"
last=$(printf 'job-fastp-20000101T000000.%09dZ' $((n - 1)))
middle=$(printf 'job-fastp-20000101T000000.%09dZ' $((n / 2)))
sync

ZB_START_TIMEOUT=${START_TIMEOUT:-36000} zb_start_daemon
full_start=$zb_start_seconds
read -r full_own full_kids full_tot < <(idle_cpu)
read -r series_med series_max < <(cancel_series $((n / 8)))

# Make room: the first job fits; beside it only the small last job does.
t_put=$(date +%s%N)
zb_api PUT /v1/resources "$(policy $((GiB + 256 * MiB)) 2)" >/dev/null
put_s=$(zb_seconds_since "$t_put")
wait_status "$first" "$pass_timeout" preparing running >/dev/null
admit_s=$(zb_seconds_since "$t_put")
read -r o0 k0 < <(zb_cpu_ticks "$zb_daemon_pid")
t_walk=$(date +%s%N)
# A cancel of a queued job while the pass walks the queue: sent as soon as the
# first job runs (its task starts once the scheduler has let go of the lock
# after admitting it; the scheduler takes the lock again for the walk).
wait_status "$first" 60 running >/dev/null
cancel_sent=$(zb_seconds_since "$t_walk")
curl -sS -o /dev/null -w '%{time_total}\n' -X POST "$zb_url/v1/jobs/$middle/cancel" > "$zb_work/cancel.time" &
cancel_pid=$!
zb_other_pids+=("$cancel_pid")
POLL_SLEEP=1 wait_status "$last" "$pass_timeout" running >/dev/null
read -r o1 k1 < <(zb_cpu_ticks "$zb_daemon_pid")
walk_observed=$(zb_seconds_since "$t_walk")
wait "$cancel_pid"
cancel_s=$(cat "$zb_work/cancel.time")
pass_s=$(python3 - "$(zb_api GET "/v1/jobs/$first/status")" "$(zb_api GET "/v1/jobs/$last/status")" <<'PY'
import json, sys
from datetime import datetime, timezone
def at(text):
    s = json.loads(text)["started_at"]           # RFC 3339, up to 9 fractional digits
    base, _, frac = s.rstrip("Z").partition(".")
    t = datetime.strptime(base, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc).timestamp()
    return t + (float("0." + frac) if frac else 0.0)
print(f"{at(sys.argv[2]) - at(sys.argv[1]):.3f}")
PY
)
pass_own=$(awk -v d=$((o1 - o0)) -v t="$tck" 'BEGIN { printf "%.2f", d / t }')
pass_kids=$(awk -v d=$((k1 - k0)) -v t="$tck" 'BEGIN { printf "%.2f", d / t }')
read -r full2_own full2_kids full2_tot < <(idle_cpu)
# The same cancel when passes end at once (both slots taken): the reference.
quarter=$(printf 'job-fastp-20000101T000000.%09dZ' $((n / 4)))
cancel_ref_s=$(curl -sS -o /dev/null -w '%{time_total}' -X POST "$zb_url/v1/jobs/$quarter/cancel")
read -r series_ref_med series_ref_max < <(cancel_series $((n / 8 + 20)))

python3 - <<PY
n, window = $n, $window
empty = ($empty_own, $empty_kids, $empty_tot)
full = ($full_own, $full_kids, $full_tot)
full2 = ($full2_own, $full2_kids, $full2_tot)
pass_s, pass_own, pass_kids = $pass_s, $pass_own, $pass_kids
print()
print(f"queued jobs: {n}; idle CPU in % of one CPU, median of 3 windows of {window} s")
print(f"{'':52s} {'own':>8s} {'children':>9s} {'total':>8s}")
def row(label, v):
    print(f"{label:52s} {v[0]:7.2f}% {v[1]:8.2f}% {v[2]:7.2f}%")
row("idle, empty queue (reference)", empty)
row(f"idle, {n} queued that do not fit", full)
row(f"idle, {n - 3} queued, both slots taken", full2)
ref = max(empty[2], 0.01)
print(f"ratio idle CPU queued/empty: {full[2] / ref:.1f}x (total; the reference is floored at 0.01%)")
print()
print(f"start-up until /health answers: {$empty_start:.2f} s empty, {$full_start:.2f} s with {n} records"
      f" ({($full_start - $empty_start) / n * 1000:.2f} ms per record; the recovery reads every record"
      f" before the HTTP server starts)")
print(f"one record read, GET /v1/jobs/ID/status: {$record_s * 1000:.1f} ms (GET /health: {$health_s * 1000:.1f} ms);"
      f" median of 3")
print(f"raising the policy (PUT /v1/resources sent) until the first queued job shows"
      f" preparing/running: {$admit_s:.2f} s (the PUT itself answered after {$put_s:.2f} s)")
print(f"one full scheduling pass over {n - 1} records (started_at difference): {pass_s:.2f} s"
      f" ({pass_s / (n - 1) * 1000:.2f} ms per record; observed by polling: {$walk_observed:.2f} s)")
print(f"CPU during that pass: {pass_own:.2f} s in the daemon, {pass_kids:.2f} s in its child processes"
      f" (includes this script's status polls, one per second); idle rate with {n} queued x pass time:"
      f" {full[2] / 100 * pass_s:.2f} s")
print(f"cancel of a queued job sent {$cancel_sent:.2f} s after the first job was seen admitted"
      f" (the pass ended {pass_s:.2f} s after that admission): answered after {$cancel_s:.2f} s;"
      f" the same cancel with both slots taken (no walk): {$cancel_ref_s:.2f} s")
print()
idle_pass_ms = full[0] / 100 * 0.5 * 1000
empty_pass_ms = empty[0] / 100 * 0.5 * 1000
print("against the targets (same-run reference: the empty queue):")
print(f"  idle CPU, {n} queued that do not fit: {full[2]:.2f}% of one core"
      f" (target under 1%; empty queue {empty[2]:.2f}%)")
print(f"  CPU of one idle scheduling pass: {idle_pass_ms:.1f} ms"
      f" (target under 50 ms; empty queue {empty_pass_ms:.1f} ms); CPU while the pass over"
      f" the queue admitted the last job: {pass_own * 1000:.0f} ms")
print(f"  cancel sent during a pass: answered after {$cancel_s * 1000:.0f} ms"
      f" (target under 100 ms; with no pass to wait for {$cancel_ref_s * 1000:.0f} ms)")
print(f"  10 cancels while the {n} queued do not fit: median {$series_med * 1000:.0f} ms,"
      f" largest {$series_max * 1000:.0f} ms (with no pass to wait for: median"
      f" {$series_ref_med * 1000:.0f} ms, largest {$series_ref_max * 1000:.0f} ms)")
print(f"  start-up with {n} records: {$full_start:.2f} s (target under 1 s; empty queue"
      f" {$empty_start:.2f} s)")
PY
