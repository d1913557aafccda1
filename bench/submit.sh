#!/usr/bin/env bash
# Submission of a large FASTQ to the daemon over loopback: `curl -F` posts the
# file as multipart/form-data to POST /v1/jobs/submit/fastp of zavik-server,
# whose storage is a loop-mounted ext4 volume. In the same run, as references:
# `cp` of the same file onto the same volume, the same curl upload to a
# sink (a small Python HTTP server that reads the body and throws it away),
# and the same curl upload to bench/floor_bench.cc, which does the least the
# daemon must: it writes the body onto the same volume and takes its SHA-256
# on a second thread (no fsync; the daemon does not sync a submitted input
# either). The floor is the target: the daemon's throughput against it
# (target >= 0.85) and its CPU per GiB against the floor's (target <= 1.3).
# Also prints `sha256sum` of the file for reference: accepting a job
# publishes it into its workspace project with the input's digest, which the
# daemon takes while it writes the upload, so the input is read only once.
#
# Each measurement runs 3 times (interleaved); medians are printed with the
# throughput ratio daemon/sink (for scale only: the sink neither writes nor
# hashes, so the floor replaced it as the target) and the daemon's peak resident
# memory growth during the upload, sampled from /proc/PID/status every 50 ms
# (target < 64 MiB whatever the file size). The daemon's time is split by
# watching the new job's input file grow: before its first byte (the checks of
# the submission), the upload into it, and after it (publication, record
# writes); the number of write system calls the daemon made per submission
# and its CPU time (user + system, from /proc/PID/stat) are printed too.
#
# Each accepted job is cancelled at once and its files removed. Jobs run
# through the Apptainer stand-in, whose `exec` sleeps here: if the scheduler
# admits the job before the cancel arrives, fastp never runs on the file.
#
#   sudo bash bench/submit.sh [size]   (default 1G; any size truncate takes)
#
# Needs root (loop mount). Builds in ${BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/daemon_lib.sh
zb_require_root
size=${1:-1G}
zb_build
zb_traps

zb_setup 6G
zb_build_floor
GiB=1073741824
zb_start_daemon
zb_prepare_node "{\"cpu_threads\": 1, \"memory_bytes\": $GiB, \"storage_bytes\": $((4 * GiB)), \"max_concurrent_jobs\": 1}"

# The FASTQ: one block of whole 4-line records written over and over.
sample="$zb_work/sample.fastq"
python3 - "$sample" "$(numfmt --from=iec "$size")" <<'PY'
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
bytes=$(stat -c %s "$sample")
cat "$sample" >/dev/null  # every tool below reads it from the page cache

cat > "$zb_work/sink.py" <<'PY'
import http.server, sys

class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left:
            n = len(self.rfile.read(min(left, 1 << 20)))
            if n == 0: return
            left -= n
        body = b'{"id":"job-sink","status":"queued"}\n'
        self.send_response(202)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Sink)
server.serve_forever()
PY
sink_port=$(zb_free_port)
python3 "$zb_work/sink.py" "$sink_port" &
zb_other_pids+=($!)
until curl -s -o /dev/null "http://127.0.0.1:$sink_port/"; do sleep 0.05; done

# Every 50 ms until the stop file appears: samples VmRSS of the daemon, and
# watches the jobs directory for the input file of the new job, to split the
# daemon's time into before the first input byte is on disk, the upload
# itself, and the work after it. Prints the first and the largest VmRSS in KiB,
# then the wall-clock times (seconds since the epoch, 0 when not seen) at
# which the input first had data and reached its full size.
cat > "$zb_work/rss.py" <<'PY'
import glob, os, sys, time
pid, stop, jobs, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
def entries():
    # A submission is written under a hidden ".partial-" name, then renamed.
    return set(glob.glob(os.path.join(jobs, "*")) + glob.glob(os.path.join(jobs, ".partial-*")))
before = entries()
first = peak = rss()
started = complete = 0.0
print("ready", flush=True)
def look():
    global peak, started, complete
    peak = max(peak, rss())
    if complete:
        return
    for d in entries() - before:
        try:
            n = os.stat(os.path.join(d, "input.fastq")).st_size
        except OSError:
            continue
        now = time.time()
        if n > 0 and not started:
            started = now
        if n >= size:
            complete = now
while not os.path.exists(stop):
    look()
    time.sleep(0.05)
look()
print(first, peak, f"{started:.3f}", f"{complete:.3f}", flush=True)
PY

hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$zb_daemon_pid/status"; }
# write system calls the daemon has made (files and sockets together)
syscw() { awk '/^syscw:/ {print $2}' "/proc/$zb_daemon_pid/io"; }
# CPU seconds (user + system) the daemon has used
tck=$(getconf CLK_TCK)
cpu() { awk -v t="$tck" '{printf "%.2f\n", ($14 + $15) / t}' "/proc/$zb_daemon_pid/stat"; }

# upload URL [STATUS]: curl -F of the sample with the job's fields before the
# file; fails unless the answer has STATUS (default 202); prints the seconds
# curl took (request start to the whole answer). The answer's body goes to
# $zb_work/answer.
# The CPU seconds curl itself used go to $zb_work/curl_cpu.
upload() {
  local code secs TIMEFORMAT='%U %S'
  { time curl -sS -o "$zb_work/answer" -w '%{http_code} %{time_total}\n' \
    -F threads=1 -F memory_bytes=$GiB -F storage_bytes=$((4 * GiB)) \
    -F workspace_id=bench -F project_id=upload \
    -F "input=@$sample;filename=sample.fastq" "$1" > "$zb_work/curl_out"; } 2> "$zb_work/curl_time"
  read -r code secs < "$zb_work/curl_out"
  if [ "$code" != "${2:-202}" ]; then
    echo "upload to $1 answered $code: $(cat "$zb_work/answer")" >&2
    exit 1
  fi
  awk '{ printf "%.2f\n", $1 + $2 }' "$zb_work/curl_time" > "$zb_work/curl_cpu"
  echo "$secs"
}

# Cancels the job and removes its directory and its folder in the workspace
# (the published input is a hard link, so both must go to free the space).
discard_job() {
  local id=$1 st
  zb_api POST "/v1/jobs/$id/cancel" >/dev/null || true
  for _ in $(seq 1 200); do
    st=$(zb_api GET "/v1/jobs/$id/status" | zb_json_field status)
    [ "$st" = cancelled ] && break
    sleep 0.05
  done
  [ "$st" = cancelled ] || { echo "job $id did not end cancelled (status $st)" >&2; exit 1; }
  rm -rf "$zb_volume/jobs/$id" "$zb_volume/workspace/workspaces/bench/projects/upload/jobs/$id"
}

cpus=(); curl_cpus=(); floor_s=(); floor_cpus=(); sink_curl_cpus=(); cp_s=(); sink_s=(); daemon_s=(); sha_s=(); growth=(); hwm_growth=(); pre_ss=(); up_ss=(); post_ss=(); writes=()
for run in 1 2 3; do
  sync
  t0=$(date +%s%N)
  cp "$sample" "$zb_volume/copy.fastq"
  cp_s+=("$(zb_seconds_since "$t0")")
  rm -f "$zb_volume/copy.fastq"

  sync
  sink_s+=("$(upload "http://127.0.0.1:$sink_port/v1/jobs/submit/fastp")")
  sink_curl_cpus+=("$(cat "$zb_work/curl_cpu")")

  # The floor: one request, its body onto the volume, hashed on the way;
  # it answers 200 with the digest and prints it, then its CPU seconds.
  sync
  floor_port=$(zb_free_port)
  "$zb_floor" serve "$floor_port" "$zb_volume/floor.fastq" > "$zb_work/floor_out" &
  floor_pid=$!
  zb_other_pids+=("$floor_pid")  # stopped by zb_cleanup if the run fails
  zb_wait_listening "$floor_port" "$floor_pid"
  floor_s+=("$(upload "http://127.0.0.1:$floor_port/v1/jobs/submit/fastp" 200)")
  wait "$floor_pid" || { echo "floor_bench serve failed" >&2; exit 1; }
  unset 'zb_other_pids[-1]'
  { read -r floor_digest; read -r _ floor_user floor_sys; } < "$zb_work/floor_out"
  if [ "$(cat "$zb_work/answer")" != "$floor_digest" ]; then
    echo "floor_bench answered $(cat "$zb_work/answer"), printed $floor_digest" >&2
    exit 1
  fi
  if [ "$run" = 1 ] && [ "$(sha256sum < "$zb_volume/floor.fastq" | cut -d' ' -f1)" != "$floor_digest" ]; then
    echo "floor_bench's digest $floor_digest is not that of the body it wrote" >&2
    exit 1
  fi
  floor_cpus+=("$(awk -v u="$floor_user" -v s="$floor_sys" 'BEGIN { printf "%.2f", u + s }')")
  rm -f "$zb_volume/floor.fastq"

  sync
  rm -f "$zb_work/rss.stop"
  coproc SAMPLER { python3 "$zb_work/rss.py" "$zb_daemon_pid" "$zb_work/rss.stop" "$zb_volume/jobs" "$bytes"; }
  read -r _ <&"${SAMPLER[0]}"
  hwm_before=$(hwm)
  syscw_before=$(syscw)
  cpu_before=$(cpu)
  t0=$(date +%s%N)
  daemon_s+=("$(upload "$zb_url/v1/jobs/submit/fastp")")
  curl_cpus+=("$(cat "$zb_work/curl_cpu")")
  hwm_after=$(hwm)
  writes+=("$(( $(syscw) - syscw_before ))")
  cpus+=("$(awk -v a="$cpu_before" -v b="$(cpu)" 'BEGIN { printf "%.2f", b - a }')")
  touch "$zb_work/rss.stop"
  read -r first peak started complete <&"${SAMPLER[0]}"
  wait "$SAMPLER_PID" 2>/dev/null || true
  growth+=("$(( (peak - first) ))")
  # Phases: until the first input byte is on disk, the upload, after it.
  read -r pre_s up_s post_s < <(awk -v t0="$t0" -v a="$started" -v b="$complete" -v total="${daemon_s[-1]}" \
    'BEGIN { t = t0 / 1e9; if (a == 0 || b == 0) { print "nan nan nan"; exit }
             printf "%.3f %.3f %.3f\n", a - t, b - a, total - (b - t) }')
  pre_ss+=("$pre_s"); up_ss+=("$up_s"); post_ss+=("$post_s")
  hwm_growth+=("$(( hwm_after - hwm_before ))")
  id=$(zb_json_field id < "$zb_work/answer")
  discard_job "$id"

  t0=$(date +%s%N)
  sha256sum "$sample" >/dev/null
  sha_s+=("$(zb_seconds_since "$t0")")
  echo "run $run: cp ${cp_s[-1]} s, sink ${sink_s[-1]} s, floor ${floor_s[-1]} s (CPU ${floor_cpus[-1]} s)," \
       "daemon ${daemon_s[-1]} s" \
       "(before the first input byte $pre_s s, upload $up_s s, after it $post_s s;" \
       "RSS +$(( growth[-1] / 1024 )) MiB, ${writes[-1]} write calls, CPU ${cpus[-1]} s, curl CPU ${curl_cpus[-1]} s), sha256sum ${sha_s[-1]} s"
done

python3 - "$bytes" "$(zb_median "${cp_s[@]}")" "$(zb_median "${sink_s[@]}")" \
  "$(zb_median "${daemon_s[@]}")" "$(zb_median "${sha_s[@]}")" \
  "$(zb_median "${growth[@]}")" "$(printf '%s\n' "${growth[@]}" | sort -n | tail -1)" \
  "$(printf '%s\n' "${hwm_growth[@]}" | sort -n | tail -1)" \
  "$(zb_median "${pre_ss[@]}")" "$(zb_median "${up_ss[@]}")" "$(zb_median "${post_ss[@]}")" \
  "$(zb_median "${writes[@]}")" "$(zb_median "${cpus[@]}")" \
  "$(zb_median "${curl_cpus[@]}")" "$(zb_median "${sink_curl_cpus[@]}")" "$(nproc)" \
  "$(openssl speed -evp sha256 -bytes 262144 -seconds 1 2>/dev/null | awk '/^sha256/ {print $2}')" \
  "$(zb_median "${floor_s[@]}")" "$(zb_median "${floor_cpus[@]}")" <<'PY'
import sys
size = int(sys.argv[1])
cp, sink, daemon, sha = map(float, sys.argv[2:6])
growth_med, growth_max, hwm = float(sys.argv[6]), float(sys.argv[7]), float(sys.argv[8])
pre, up, post = map(float, sys.argv[9:12])
writes = float(sys.argv[12])
cpu = float(sys.argv[13])
curl_cpu, sink_curl_cpu, cores = float(sys.argv[14]), float(sys.argv[15]), int(sys.argv[16])
sha_rate = float(sys.argv[17].rstrip("k")) * 1000 if sys.argv[17] else 0.0
floor_secs, floor_cpu = float(sys.argv[18]), float(sys.argv[19])
gib = size / (1 << 30)
mib = size / (1 << 20)
print()
print(f"file: {mib:.0f} MiB ({size} bytes); medians of 3 runs")
print(f"{'':34s} {'MiB/s':>9s} {'seconds':>9s}")
print(f"{'cp to the same volume':34s} {mib / cp:9.1f} {cp:9.2f}")
print(f"{'curl -F to a discarding sink':34s} {mib / sink:9.1f} {sink:9.2f}")
print(f"{'curl -F to floor_bench (200)':34s} {mib / floor_secs:9.1f} {floor_secs:9.2f}")
print(f"{'  floor CPU (user + system)':34s} {'':9s} {floor_cpu:9.2f}"
      f"   ({floor_cpu / gib:.2f} s per GiB)")
print(f"{'curl -F to zavik-server (202)':34s} {mib / daemon:9.1f} {daemon:9.2f}")
ratio = sink / daemon
print(f"{'  of which: before the first byte':34s} {'':9s} {pre:9.2f}")
print(f"{'            upload into the job':34s} {mib / up if up > 0 else float('nan'):9.1f} {up:9.2f}")
print(f"{'            after the upload':34s} {'':9s} {post:9.2f}")
print(f"{'  daemon write calls per submission':34s} {writes:9.0f}"
      f"   ({size / max(writes, 1) / 1024:.1f} KiB of input per call)")
print(f"{'  daemon CPU (user + system)':34s} {'':9s} {cpu:9.2f}"
      f"   ({cpu / gib:.2f} s per GiB; target <= 1.5)")
print(f"{'  curl CPU: to the daemon / sink':34s} {'':9s} {curl_cpu:9.2f}   / {sink_curl_cpu:.2f}")
print(f"{'sha256sum of the file (reference)':34s} {mib / sha:9.1f} {sha:9.2f}")
# Both programs share the machine's cores: the daemon's end-to-end time can
# not drop below their CPU time spread over every core.
floor = (cpu + curl_cpu) / cores
print(f"CPU floor on {cores} cores: (daemon {cpu:.2f} + curl {curl_cpu:.2f}) / {cores} = {floor:.2f} s;"
      f" best ratio this machine allows: {sink / floor:.2f}")
if sha_rate:
    print(f"of the daemon's CPU, the input's SHA-256 alone (OpenSSL, {sha_rate / 1e6:.0f} MB/s here):"
          f" {size / sha_rate:.2f} s")
print(f"ratio daemon/sink: {ratio:.2f} (for scale: the sink neither writes nor hashes);"
      f" daemon/cp: {cp / daemon:.2f}; upload phase alone/sink: {sink / up if up > 0 else float('nan'):.2f}")
vs_floor = floor_secs / daemon
print(f"submission vs floor: {vs_floor:.2f} throughput"
      f" (target >= 0.85: {'met' if vs_floor >= 0.85 else 'NOT met'})")
cpu_vs_floor = cpu / floor_cpu if floor_cpu > 0 else float("nan")
print(f"daemon CPU per GiB vs floor: {cpu_vs_floor:.2f}"
      f" ({cpu / gib:.2f} / {floor_cpu / gib:.2f} s; target <= 1.3:"
      f" {'met' if cpu_vs_floor <= 1.3 else 'NOT met'})")
print(f"daemon RSS growth during the upload: median {growth_med / 1024:.1f} MiB,"
      f" largest {growth_max / 1024:.1f} MiB (target < 64 MiB:"
      f" {'met' if growth_max < 64 * 1024 else 'NOT met'}); largest VmHWM growth {hwm / 1024:.1f} MiB")
PY
