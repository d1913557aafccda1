#!/usr/bin/env bash
# The polling paths under wrk (2 threads, 32 connections): GET /v1/jobs with
# 1,000 ended jobs on a loop-mounted ext4 jobs storage and GET
# /v1/jobs/ID/status of one of them, beside GET /health of the same daemon in
# the same run as the reference (the least a request costs it). Prints
# requests per second and latency percentiles, and each path's ratio to
# /health.
#
#   sudo bash bench/list.sh [seconds-per-run] [jobs]   (defaults 10, 1000)
#
# Targets: status >= 5,000 req/s, the listing of 1,000 jobs >= 100 req/s.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/daemon_lib.sh
secs=${1:-10}
count=${2:-1000}
zb_require_root
zb_build
zb_traps
zb_setup 256M

# The selection first, then the jobs beside it while the daemon is stopped,
# so that its next start finds them as a previous run left them.
zb_start_daemon
zb_api PUT /v1/storage "{\"path\": \"$zb_volume\"}" >/dev/null
zb_stop_daemon
mkdir -p "$zb_work/data/job-records"
python3 - "$zb_volume/jobs" "$zb_work/data/job-records" "$count" <<'PY'
import json, os, sys
jobs, own, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(count):
    jid = f"job-bench-{i:05d}"
    record = {
        "schema_version": 1, "kind": "managed", "id": jid, "tool": "fastp", "status": "completed",
        "resources": {"threads": 1, "memory_bytes": 1 << 30, "storage_bytes": 1 << 30, "gpu": False},
        "container": {"runtime": "apptainer", "path": "/images/fastp.sif", "sha256": "0" * 64,
                      "source": "docker://registry.example/biocontainers/fastp:0.23.4"},
        "input_file": "input.fastq", "output_file": "output.fastq",
        "created_at": "2026-01-01T00:00:00Z", "started_at": "2026-01-01T00:00:01Z",
        "finished_at": "2026-01-01T00:00:02Z", "exit_code": 0,
    }
    text = json.dumps(record, indent=2) + "\n"
    os.makedirs(os.path.join(jobs, jid))
    for path in (os.path.join(jobs, jid, "zavik-job.json"), os.path.join(own, jid + ".json")):
        with open(path, "w") as f:
            f.write(text)
PY
zb_start_daemon
listed=$(curl -fsS "$zb_url/v1/jobs" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
if [ "$listed" != "$count" ]; then
  echo "GET /v1/jobs lists $listed jobs, not $count" >&2
  exit 1
fi
curl -fsS "$zb_url/v1/jobs/job-bench-00000/status" >/dev/null

run() { # label url key -> prints "label rps p50 p90 p99"
  wrk -t2 -c32 -d"${secs}s" --latency "$2" > "$zb_work/wrk.out"
  local rps p50 p90 p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$zb_work/wrk.out")
  p50=$(awk '$1=="50%" {print $2}' "$zb_work/wrk.out")
  p90=$(awk '$1=="90%" {print $2}' "$zb_work/wrk.out")
  p99=$(awk '$1=="99%" {print $2}' "$zb_work/wrk.out")
  if grep -q 'Non-2xx' "$zb_work/wrk.out"; then
    echo "$1: $(grep 'Non-2xx' "$zb_work/wrk.out")" >&2
  fi
  printf '%-36s %12s %10s %10s %10s\n' "$1" "$rps" "$p50" "$p90" "$p99"
  echo "$rps" > "$zb_work/rps.$3"
}

printf '%-36s %12s %10s %10s %10s\n' "run" "req/s" "p50" "p90" "p99"
run "GET /health (reference)" "$zb_url/health" health
run "GET /v1/jobs/ID/status" "$zb_url/v1/jobs/job-bench-00000/status" status
run "GET /v1/jobs ($count jobs)" "$zb_url/v1/jobs" list
ratio() { python3 -c "print(f'{$(cat "$zb_work/rps.$1")/$(cat "$zb_work/rps.health"):.3f}')"; }
echo "status: $(cat "$zb_work/rps.status") req/s (target >= 5000), $(ratio status) of /health;" \
     "listing: $(cat "$zb_work/rps.list") req/s (target >= 100), $(ratio list) of /health"
