#!/usr/bin/env bash
# Remote jobs against a daemon killed with SIGKILL at random moments:
# zavik-backend-dev offers N fastp jobs (each in a project of its own, so a
# local job's record tells which remote job it runs), the daemon takes them
# while it is killed K times and started again, and at the end, once every
# job has been taken, the script counts the local jobs of each remote job.
# Prints how many remote jobs ran more than once (target 0).
#
#   sudo bash bench/remote_crash_loop.sh [N=200] [K=60]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/daemon_lib.sh
zb_require_root
jobs_total=${1:-200}
kills=${2:-60}
cmake -S . -B "${BUILD_DIR:-build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "${BUILD_DIR:-build}" -j"$(nproc)" --target zavik-backend-dev >/dev/null
zb_build
zb_traps
# The stand-in's fastp run lasts a second: jobs end, upload and report
# while the daemon is being killed.
ZB_EXEC_SLEEP=1 zb_setup 4G

bport=$(zb_free_port)
base="http://127.0.0.1:$bport"
ZAVIK_DEV_SIGNING_KEY=$(head -c 24 /dev/urandom | base64) \
  "$PWD/${BUILD_DIR:-build}/bin/zavik-backend-dev" -listen "127.0.0.1:$bport" \
  2>"$zb_work/backend.log" &
zb_other_pids+=($!)
for _ in $(seq 1 100); do curl -fsS "$base/dev" >/dev/null 2>&1 && break; sleep 0.1; done

# Pairing straight with the backend; the daemon finds the credentials file.
json() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
code=$(curl -fsS -H 'Content-Type: application/json' -d '{"device_id":"crash-node"}' \
  "$base/v1/servers/register/start" | json pairing_code)
curl -fsS -H 'Content-Type: application/json' -d "{\"code\":\"$code\"}" "$base/dev/authorize" >/dev/null
status=$(curl -fsS "$base/v1/servers/register/status?device_id=crash-node&pairing_code=$code")
server=$(echo "$status" | json server_id)
token=$(echo "$status" | json access_token)
mkdir -p "$zb_work/data"
printf '{"server_id": "%s", "access_token": "%s"}\n' "$server" "$token" \
  > "$zb_work/data/credentials.json"
chmod 600 "$zb_work/data/credentials.json"
python3 - "$zb_work/config.json" "$base" <<'PY'
import json, sys
path, base = sys.argv[1:]
c = json.load(open(path))
c["api_base_url"] = base
json.dump(c, open(path, "w"), indent=2)
PY

zb_start_daemon
zb_prepare_node '{"cpu_threads": 2, "memory_bytes": 4294967296, "storage_bytes": 3221225472, "max_concurrent_jobs": 2}'

create() {
  curl -fsS -H 'Content-Type: application/json' \
    -d "{\"server_id\":\"$server\",\"project_id\":\"p$1\",\"threads\":1,\"memory_bytes\":2147483648,\"storage_bytes\":16777216}" \
    "$base/dev/jobs/fastp" >/dev/null
}
queued() {
  curl -fsS "$base/dev/jobs" | python3 -c 'import json,sys; print(sum(1 for j in json.load(sys.stdin) if j["status"] == "queued"))'
}

# Jobs arrive in batches between the kills; each kill comes at a random
# moment of up to 1.5 s after the daemon answered its first /health.
created=0
per_round=$(( (jobs_total + kills - 1) / kills ))
t0=$(date +%s%N)
for round in $(seq 1 "$kills"); do
  for _ in $(seq 1 "$per_round"); do
    [ "$created" -lt "$jobs_total" ] || break
    created=$((created + 1))
    create "$created"
  done
  sleep "$(python3 -c 'import random; print(f"{random.uniform(0.05, 1.5):.3f}")')"
  kill -KILL "$zb_daemon_pid"
  wait "$zb_daemon_pid" 2>/dev/null || true
  zb_daemon_pid=""
  zb_start_daemon
done
# The last run is left alone until nothing is queued (at most 240 s).
deadline=$(( $(date +%s) + 240 ))
while [ "$(queued)" != 0 ] && [ "$(date +%s)" -lt "$deadline" ]; do sleep 1; done
sleep 8
loop_s=$(zb_seconds_since "$t0")

curl -fsS "$base/dev/jobs" > "$zb_work/backend-jobs.json"
# SERVER_LOG=PATH keeps the daemon's log of all runs.
if [ -n "${SERVER_LOG:-}" ]; then cp "$zb_work/server.log" "$SERVER_LOG"; fi
python3 - "$zb_volume/jobs" "$zb_work/backend-jobs.json" "$zb_work/data/remote-jobs.json" \
  "$created" "$kills" "$loop_s" <<'PY'
import collections, json, os, sys
jobs_dir, backend_path, mappings_path, created, kills, secs = sys.argv[1:]
per_remote = collections.Counter()
for name in os.listdir(jobs_dir):
    if name.startswith("."):
        continue
    try:
        rec = json.load(open(os.path.join(jobs_dir, name, "zavik-job.json")))
    except (OSError, ValueError):
        continue
    per_remote[rec.get("project_id", "")] += 1
backend = json.load(open(backend_path))
taken = sum(1 for j in backend if j["status"] != "queued")
mapped = len(json.load(open(mappings_path))) if os.path.exists(mappings_path) else 0
twice = sum(1 for n in per_remote.values() if n > 1)
extra = sum(n - 1 for n in per_remote.values() if n > 1)
print(f"{created} remote jobs, {kills} kill -9 of the daemon in {float(secs):.0f} s")
statuses = collections.Counter(j["status"] for j in backend)
print(f"  taken by the node (backend status not queued): {taken}; mappings stored: {mapped}")
print(f"  backend statuses: {dict(statuses)}")
print(f"  local jobs: {sum(per_remote.values())} for {len(per_remote)} remote jobs")
print(f"remote jobs run more than once: {twice} ({extra} extra local jobs); target 0")
PY
