#!/usr/bin/env bash
# Upload throughput of `zavikctl jobs submit fastp` against `curl -F`.
#
# Creates a 1 GiB input, starts a loopback sink that accepts
# POST /v1/jobs/submit/fastp and discards the body (chunked or not), then
# uploads the file once with zavikctl and once with curl -F to the same sink.
# Prints both throughputs, their ratio, and zavikctl's peak resident memory
# over three runs each (target: under 32 MiB, whatever the file size).
#
#   bash bench/zavikctl_submit.sh [size]   (default 1G; any size truncate takes)
#
# ZAVIKCTL=path uses an already built binary; otherwise it is built in
# ${BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-1G}
if [ -z "${ZAVIKCTL:-}" ]; then
  build=${BUILD_DIR:-build}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target zavikctl >/dev/null
  ZAVIKCTL=$build/bin/zavikctl
fi

work=$(mktemp -d /tmp/zavik-bench-XXXXXX)
sink_pid=""
cleanup() {
  if [ -n "$sink_pid" ]; then kill "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

truncate -s "$size" "$work/sample.fastq"
bytes=$(stat -c %s "$work/sample.fastq")

cat > "$work/sink.py" <<'PY'
import http.server, socketserver, sys

class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_POST(self):
        if self.path != "/v1/jobs/submit/fastp":
            self.send_error(404)
            return
        received = 0
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""): pass
                    break
                left = size
                while left:
                    n = len(self.rfile.read(min(left, 1 << 20)))
                    if n == 0: return
                    left -= n
                received += size
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left:
                n = len(self.rfile.read(min(left, 1 << 20)))
                if n == 0: return
                left -= n; received += n
        body = b'{"id":"job-bench","status":"queued"}\n'
        self.send_response(202)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = socketserver.TCPServer(("127.0.0.1", 0), Sink)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 -u "$work/sink.py" > "$work/port" &
sink_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")

cat > "$work/config.json" <<JSON
{"server_name": "bench", "api_base_url": "http://127.0.0.1:9", "listen_address": "127.0.0.1:$port", "data_dir": "$work/data"}
JSON

# Runs a command; prints "seconds peak_rss_kib".
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
elapsed = time.monotonic() - start
if done.returncode != 0:
    sys.exit(f"{sys.argv[1]} exited with {done.returncode}")
print(f"{elapsed:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
PY
}

# The file is read once first so both tools find it in the page cache; each
# tool then runs three times, alternating, and its fastest run counts.
cat "$work/sample.fastq" > /dev/null
ctl_secs=""; curl_secs=""; ctl_rss=0
faster() { python3 -c "import sys; a=sys.argv[1]; b=sys.argv[2]; print(b if not a or float(b) < float(a) else a)" "$1" "$2"; }
for _ in 1 2 3; do
  read -r secs rss < <(ZAVIK_CONFIG="$work/config.json" measure "$ZAVIKCTL" jobs submit fastp --input "$work/sample.fastq")
  ctl_secs=$(faster "$ctl_secs" "$secs"); ctl_rss=$(( rss > ctl_rss ? rss : ctl_rss ))
  read -r secs _ < <(measure curl -sS --fail -o /dev/null -H "Expect:" \
    -F threads=2 -F memory_bytes=2147483648 -F storage_bytes=4294967296 \
    -F workspace_id=local -F project_id=default \
    -F "input=@$work/sample.fastq;type=application/octet-stream" \
    "http://127.0.0.1:$port/v1/jobs/submit/fastp")
  curl_secs=$(faster "$curl_secs" "$secs")
done

python3 - "$bytes" "$ctl_secs" "$curl_secs" "$ctl_rss" <<'PY'
import sys
size, ctl, curl, rss = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
mib = size / (1 << 20)
print(f"file:                 {mib:.0f} MiB")
print(f"zavikctl jobs submit: {mib / ctl:8.1f} MiB/s ({ctl:.2f} s)")
print(f"curl -F:              {mib / curl:8.1f} MiB/s ({curl:.2f} s)")
print(f"ratio zavikctl/curl:  {curl / ctl:8.2f}")
verdict = "within" if rss < 32 * 1024 else "OVER"
print(f"zavikctl peak RSS:    {rss / 1024:8.1f} MiB ({verdict} the 32 MiB target)")
PY
