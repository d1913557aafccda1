#!/usr/bin/env bash
# A 64 MiB signed upload to zavik-backend-dev, beside the same upload with
# `curl -T` to nginx (WebDAV PUT into a directory) in the same run. Pairs a
# server and creates a job to get a signed upload URL. Prints the median of
# 5 uploads each, their ratio, and the backend's peak resident memory
# (objects are kept in memory, so it grows by about 64 MiB per stored one).
#
#   bash bench/backend_dev_upload.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx_lib.sh
bash scripts/install-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zavik-backend-dev >/dev/null

work=$(mktemp -d /tmp/zavik-bench-XXXXXX)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
bport=$(free_port); nport=$(free_port)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

ZAVIK_DEV_SIGNING_KEY=$(head -c 24 /dev/urandom | base64) \
  build/bin/zavik-backend-dev -listen "127.0.0.1:$bport" 2>"$work/backend.log" &
bpid=$!
pids+=($bpid)

mkdir -p "$work/nginx/dav"
# nginx's workers may run as another user: let them write the uploads.
chmod 755 "$work" "$work/nginx"
chmod 777 "$work/nginx/dav"
nginx_start "$work/nginx" "$nport" "client_max_body_size 65m;
    location /dav/ { root $work/nginx; dav_methods PUT; create_full_put_path on; }"
pids+=("$nginx_pid")

base="http://127.0.0.1:$bport"
for _ in $(seq 1 100); do
  if curl -fsS "$base/dev" >/dev/null 2>&1 && curl -s -o /dev/null "http://127.0.0.1:$nport/"; then
    break
  fi
  sleep 0.1
done

code=$(curl -fsS -H 'Content-Type: application/json' -d '{"device_id":"bench-node"}' \
  "$base/v1/servers/register/start" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pairing_code"])')
curl -fsS -H 'Content-Type: application/json' -d "{\"code\":\"$code\"}" "$base/dev/authorize" >/dev/null
url=$(curl -fsS -H 'Content-Type: application/json' -d '{}' "$base/dev/jobs/fastp" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["outputs"][0]["upload_url"])')

head -c $((64 << 20)) /dev/urandom > "$work/object"
hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$bpid/status"; }
start_kib=$(hwm)
secs() { curl -fsS -o /dev/null -w '%{time_total}\n' -T "$work/object" "$1"; }
backend=(); nginx_t=()
for _ in 1 2 3 4 5; do
  backend+=("$(secs "$url")")
  nginx_t+=("$(secs "http://127.0.0.1:$nport/dav/object")")
done
peak_kib=$(hwm)

python3 - "${backend[*]}" "${nginx_t[*]}" "$start_kib" "$peak_kib" <<'PY'
import statistics, sys
b = statistics.median(map(float, sys.argv[1].split()))
n = statistics.median(map(float, sys.argv[2].split()))
start, peak = int(sys.argv[3]), int(sys.argv[4])
print(f"64 MiB signed PUT, median of 5: zavik-backend-dev {b:.3f} s ({64 / b:.0f} MiB/s),"
      f" nginx WebDAV PUT {n:.3f} s ({64 / n:.0f} MiB/s); ratio backend/nginx throughput {n / b:.2f}")
print(f"zavik-backend-dev peak RSS: {peak / 1024:.1f} MiB (before the uploads {start / 1024:.1f} MiB;"
      f" one 64 MiB object is kept in memory)")
PY
