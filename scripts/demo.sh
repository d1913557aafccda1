#!/usr/bin/env bash
# Builds the node daemon, starts it on a demo configuration in a temporary
# directory and shows what it answers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zavik-server

work=$(mktemp -d /tmp/zavik-demo-XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/config.json" <<JSON
{
  "server_name": "demo-node",
  "api_base_url": "http://127.0.0.1:9090",
  "listen_address": "127.0.0.1:$port",
  "data_dir": "$work/data"
}
JSON

build/bin/zavik-server -config "$work/config.json" 2> "$work/server.log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done

echo "== GET /health"
curl -sS "http://127.0.0.1:$port/health"
kill -TERM "$pid"
wait "$pid" || true
echo "== daemon log"
cat "$work/server.log"
