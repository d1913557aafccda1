#!/usr/bin/env bash
# GET /health of zavik-server under wrk (32 connections), beside nginx
# serving a small static JSON file on the same machine in the same run; then
# the health latency again while 16 slow requests hold connections open.
# Then GET /health and GET /v1/jobs over the daemon's Unix socket beside the
# same paths over TCP, both driven by bench/unix_load.py (wrk cannot speak to
# a Unix socket; the driver is slower than wrk, so its figures compare only
# with each other). Prints requests per second and latency percentiles, the
# ratio to nginx and the socket-to-TCP ratios.
#
#   bash bench/health.sh [seconds-per-run]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx_lib.sh
secs=${1:-10}
bash scripts/install-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zavik-server >/dev/null

work=$(mktemp -d /tmp/zavik-bench-XXXXXX)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
zport=$(free_port); nport=$(free_port)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if mountpoint -q "$work/volume" 2>/dev/null; then umount "$work/volume" || umount -l "$work/volume" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/config.json" <<JSON
{"server_name": "bench", "api_base_url": "http://127.0.0.1:9", "listen_address": "127.0.0.1:$zport", "data_dir": "$work/data",
 "api_socket": "$work/api.sock", "api_group": "$(id -gn)"}
JSON
build/bin/zavik-server -config "$work/config.json" 2>"$work/server.log" &
pids+=($!)

mkdir -p "$work/www" "$work/nginx"
echo '{"service":"zavik-server","status":"ok","time":"2026-01-01T00:00:00Z","version":"0.5.1"}' > "$work/www/health"
nginx_start "$work/nginx" "$nport" \
  "location = /health { root $work/www; default_type application/json; }"
pids+=("$nginx_pid")

for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$zport/health" >/dev/null 2>&1 && curl -fsS "http://127.0.0.1:$nport/health" >/dev/null 2>&1 &&
    [ -S "$work/api.sock" ] && break
  sleep 0.1
done

# GET /v1/jobs answers from the jobs storage: as root, a small loop-mounted
# ext4 volume becomes the main storage; otherwise the /v1/jobs runs are left
# out.
jobs_ready=no
if [ "$(id -u)" = 0 ]; then
  truncate -s 64M "$work/volume.img"
  mkfs.ext4 -q -F "$work/volume.img"
  mkdir -p "$work/volume"
  mount -o loop "$work/volume.img" "$work/volume"
  mkdir -p "$work/volume/"{jobs,workspace,containers,cache}
  curl -fsS -X PUT -H 'Content-Type: application/json' -d "{\"path\": \"$work/volume\"}" \
    "http://127.0.0.1:$zport/v1/storage" >/dev/null
  jobs_ready=yes
else
  echo "(not root: no storage volume, so the GET /v1/jobs runs are left out)"
fi

run() { # label url -> prints "label rps p50 p90 p99"
  wrk -t2 -c32 -d"${secs}s" --latency "$2" > "$work/wrk.out"
  local rps p50 p90 p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  p50=$(awk '$1=="50%" {print $2}' "$work/wrk.out")
  p90=$(awk '$1=="90%" {print $2}' "$work/wrk.out")
  p99=$(awk '$1=="99%" {print $2}' "$work/wrk.out")
  printf '%-34s %12s %10s %10s %10s\n' "$1" "$rps" "$p50" "$p90" "$p99"
  echo "$rps" > "$work/rps.$3"
  echo "$p99" > "$work/p99.$3"
}

# The same line from bench/unix_load.py: label, --unix PATH or --tcp HOST:PORT,
# the path, the key of the figures kept.
uload() {
  python3 bench/unix_load.py "$2" "$3" --path "$4" --connections 32 --seconds "$secs" > "$work/uload.out"
  local rps p50 p90 p99
  read -r rps p50 p90 p99 < <(sed -E 's/^rps=([^ ]+) p50=([^ ]+) p90=([^ ]+) p99=([^ ]+) .*$/\1 \2 \3 \4/' "$work/uload.out")
  printf '%-34s %12s %10s %10s %10s\n' "$1" "$rps" "$p50" "$p90" "$p99"
  echo "$rps" > "$work/rps.$5"
  echo "$p99" > "$work/p99.$5"
}

# wrk's latency text (850.00us, 1.23ms, 1.02s) in milliseconds.
ms() { python3 -c "import re,sys; v,u=re.match(r'([0-9.]+)(us|ms|s)',sys.argv[1]).groups(); print(float(v)*{'us':1e-3,'ms':1,'s':1e3}[u])" "$1"; }

printf '%-34s %12s %10s %10s %10s\n' "run" "req/s" "p50" "p90" "p99"
run "nginx static /health" "http://127.0.0.1:$nport/health" nginx
run "zavik-server GET /health" "http://127.0.0.1:$zport/health" zavik
[ "$jobs_ready" = yes ] && run "zavik-server GET /v1/jobs" "http://127.0.0.1:$zport/v1/jobs" jobs
uload "unix_load socket GET /health" --unix "$work/api.sock" /health sock_health
uload "unix_load TCP GET /health" --tcp "127.0.0.1:$zport" /health tcp_health
if [ "$jobs_ready" = yes ]; then
  uload "unix_load socket GET /v1/jobs" --unix "$work/api.sock" /v1/jobs sock_jobs
  uload "unix_load TCP GET /v1/jobs" --tcp "127.0.0.1:$zport" /v1/jobs tcp_jobs
fi
python3 bench/slow_clients.py --port "$zport" --count 16 --headers --seconds $((secs + 5)) &
pids+=($!)
sleep 1
run "zavik-server, 16 slow requests" "http://127.0.0.1:$zport/health" slow
# GET /v1/status detects hardware, runtimes and storage on every request
# (child processes: uname, lspci, nvidia-smi when present, findmnt): far
# slower than /health by design; printed for tracking.
wrk -t1 -c4 -d"${secs}s" --latency "http://127.0.0.1:$zport/v1/status" > "$work/wrk.status"
printf '%-34s %12s %10s %10s %10s\n' "zavik-server GET /v1/status (c=4)" \
  "$(awk '/Requests\/sec/ {print $2}' "$work/wrk.status")" \
  "$(awk '$1=="50%" {print $2}' "$work/wrk.status")" "$(awk '$1=="90%" {print $2}' "$work/wrk.status")" \
  "$(awk '$1=="99%" {print $2}' "$work/wrk.status")"
ratio=$(python3 -c "print(f'{$(cat "$work/rps.zavik")/$(cat "$work/rps.nginx"):.2f}')")
ratio_slow=$(python3 -c "print(f'{$(cat "$work/rps.slow")/$(cat "$work/rps.nginx"):.2f}')")
p99_ratio=$(python3 -c "print(f'{$(ms "$(cat "$work/p99.zavik")")/$(ms "$(cat "$work/p99.nginx")"):.2f}')")
p99_ratio_slow=$(python3 -c "print(f'{$(ms "$(cat "$work/p99.slow")")/$(ms "$(cat "$work/p99.nginx")"):.2f}')")
echo "ratio zavik/nginx: $ratio req/s (target >= 0.80), p99 $p99_ratio (target <= 2);" \
     "with 16 slow requests: $ratio_slow req/s, p99 $p99_ratio_slow"
# Socket over TCP, both through unix_load.py: req/s (target >= 1.0, the
# socket no slower) and p99 latency (lower is better for the socket).
sock_ratio() { # path key -> "path: R req/s, p99 P"
  local r p
  r=$(python3 -c "print(f'{$(cat "$work/rps.sock_$2")/$(cat "$work/rps.tcp_$2"):.2f}')")
  p=$(python3 -c "print(f'{$(ms "$(cat "$work/p99.sock_$2")")/$(ms "$(cat "$work/p99.tcp_$2")"):.2f}')")
  echo "$1: $r req/s, p99 $p"
}
jobs_line=""
[ "$jobs_ready" = yes ] && jobs_line="; $(sock_ratio /v1/jobs jobs)"
echo "socket vs TCP: $(sock_ratio /health health)$jobs_line (target req/s >= 1.0)"
