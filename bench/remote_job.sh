#!/usr/bin/env bash
# A remote job whose 1 GiB input comes from nginx on loopback (a trusted
# object-storage origin), beside references fetching the same object from the
# same nginx into the same volume, alternating with the jobs, in the same
# run: `curl` plain, and hashed on the way through sha256sum; `curl`, then
# `openssl dgst -sha256` of the file, then `sync` of it, timed together (the
# work the daemon's take-on cannot skip: download, hash, fsync); and
# bench/floor_bench.cc doing the same with the hash on a second thread. A
# small backend in Python offers the jobs and takes the callbacks. Prints, as
# medians of 3: the download time of each (from nginx's own $request_time),
# the daemon's whole take-on (job listed to "accepted": download, checks,
# submission) against curl+sha256+sync (target <= 1.3) and its download's
# throughput against it (target >= 0.8), the floor's figures, the daemon's
# peak resident memory growth over the three jobs, and the temporary input
# directories left in the jobs storage (target 0).
#
#   sudo bash bench/remote_job.sh        (needs root for the loop mount)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/daemon_lib.sh
source bench/nginx_lib.sh
zb_require_root
zb_build
zb_traps
# The daemon's hidden directories for inputs being taken on.
input_prefix=$(grep -rhoE 'kInputDirPrefix\[\] = "[^"]*"' src | head -1 | cut -d'"' -f2)
if [ -z "$input_prefix" ]; then
  echo "kInputDirPrefix not found in src/: cannot check for leftover inputs" >&2
  exit 1
fi
# Room for the three jobs' inputs, one input being downloaded and the twelve
# reference downloads.
zb_setup 24G
zb_build_floor

nport=$(zb_free_port)
bport=$(zb_free_port)
objects="$zb_work/objects"
mkdir -p "$objects" "$zb_work/nginx"
chmod 755 "$zb_work" "$objects" "$zb_work/nginx"
# Content is irrelevant (the stand-in never runs fastp): random bytes.
head -c $((1 << 30)) /dev/urandom > "$objects/input.fastq"
chmod 644 "$objects/input.fastq"
sha=$(sha256sum "$objects/input.fastq" | cut -d' ' -f1)

nginx_start "$zb_work/nginx" "$nport" "location / { root $objects; }" \
  "log_format timing '\$request_uri \$status \$body_bytes_sent \$request_time';
  access_log $zb_work/nginx/access.log timing;"
zb_other_pids+=("$nginx_pid")

# The backend: offers the jobs in offered.json, records every callback.
echo '[]' > "$zb_work/offered.json"
cat > "$zb_work/backend.py" <<'PY'
import json, os, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
port, work = int(sys.argv[1]), sys.argv[2]
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def answer(self, code, body):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path == "/v1/servers/srv_bench/jobs":
            with open(os.path.join(work, "offered.json")) as f:
                text = f.read()
            for job in json.loads(text):
                with open(os.path.join(work, "callbacks.log"), "a") as f:
                    f.write(f"{time.time():.3f} POLL {job['id']}\n")
            return self.answer(200, text)
        self.answer(404, "{}")
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        with open(os.path.join(work, "callbacks.log"), "a") as f:
            f.write(f"{time.time():.3f} {self.path} {body.strip()}\n")
        self.answer(200, '{"ok":true}')
ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
python3 "$zb_work/backend.py" "$bport" "$zb_work" &
zb_other_pids+=($!)
touch "$zb_work/callbacks.log"

python3 - "$zb_work/config.json" "$bport" "$nport" <<'PY'
import json, sys
path, bport, nport = sys.argv[1:]
c = json.load(open(path))
c["api_base_url"] = f"http://127.0.0.1:{bport}"
c["trusted_object_storage_origins"] = [f"http://127.0.0.1:{nport}"]
json.dump(c, open(path, "w"), indent=2)
PY
mkdir -p "$zb_work/data"
printf '{"server_id": "srv_bench", "access_token": "bench-token"}\n' > "$zb_work/data/credentials.json"
chmod 600 "$zb_work/data/credentials.json"

for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nport/" && curl -s -o /dev/null "http://127.0.0.1:$bport/" && break
  sleep 0.1
done

zb_start_daemon
zb_prepare_node '{"cpu_threads": 1, "memory_bytes": 2147483648, "storage_bytes": 6442450944, "max_concurrent_jobs": 1}'

# The references, before each job: curl from the same nginx into a new file
# on the same volume, kept like the jobs' inputs, so all write fresh blocks.
# A second one hashes on the way as the daemon must (curl | tee | sha256sum).
# Then the two timed whole, with their digests checked (outside the time):
# curl, openssl dgst -sha256 and sync one after the other; and floor_bench
# (download, hash on a second thread, fsync), which also reports its CPU.
checked_s=(); floor_s=(); floor_cpus=()
reference() {
  local t0 digest floor_user floor_sys
  curl -fsS -o "$zb_volume/reference-$1.fastq" "http://127.0.0.1:$nport/input.fastq"
  sync "$zb_volume/reference-$1.fastq"
  curl -fsS "http://127.0.0.1:$nport/input.fastq" | tee "$zb_volume/hashed-$1.fastq" |
    sha256sum >/dev/null
  sync "$zb_volume/hashed-$1.fastq"

  sync
  t0=$(date +%s%N)
  curl -fsS -o "$zb_volume/checked-$1.fastq" "http://127.0.0.1:$nport/input.fastq"
  digest=$(openssl dgst -sha256 -r "$zb_volume/checked-$1.fastq")
  sync "$zb_volume/checked-$1.fastq"
  checked_s+=("$(zb_seconds_since "$t0")")
  if [ "${digest%% *}" != "$sha" ]; then
    echo "curl+openssl reference: digest ${digest%% *}, expected $sha" >&2
    exit 1
  fi

  sync
  t0=$(date +%s%N)
  "$zb_floor" fetch "http://127.0.0.1:$nport/input.fastq" "$zb_volume/floor-$1.fastq" --sync \
    > "$zb_work/floor_out"
  floor_s+=("$(zb_seconds_since "$t0")")
  { read -r digest; read -r _ floor_user floor_sys; } < "$zb_work/floor_out"
  if [ "$digest" != "$sha" ]; then
    echo "floor_bench fetch: digest $digest, expected $sha" >&2
    exit 1
  fi
  floor_cpus+=("$(awk -v u="$floor_user" -v s="$floor_sys" 'BEGIN { printf "%.2f", u + s }')")
  sync
}

status_kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$zb_daemon_pid/status"; }
rss_before=$(status_kib VmRSS)
hwm_before=$(status_kib VmHWM)

# Three remote jobs, one at a time; each reserves 2.5 GiB (a 1.25 GiB
# download limit).
for i in 1 2 3; do
  reference "$i"
  python3 - "$zb_work/offered.json" "$i" "$nport" "$sha" <<'PY'
import json, sys
path, i, nport, sha = sys.argv[1:]
json.dump([{
    "id": f"rjob_bench_{i}", "server_id": "srv_bench", "tool": "fastp",
    "inputs": [{"name": "input.fastq", "download_url": f"http://127.0.0.1:{nport}/input.fastq",
                "sha256": sha, "size_bytes": 1 << 30, "expires_at": "0001-01-01T00:00:00Z"}],
    "workspace_id": "bench", "project_id": "remote",
    "resources": {"threads": 1, "memory_bytes": 2147483648, "storage_bytes": 2684354560, "gpu": False},
    "status": "queued", "created_at": "2030-01-01T00:00:00Z"}], open(path, "w"))
PY
  deadline=$(( $(date +%s) + 600 ))
  until grep -q "/v1/jobs/rjob_bench_$i/" "$zb_work/callbacks.log"; do
    if [ "$(date +%s)" -gt "$deadline" ]; then
      echo "job $i was not taken within 600 s; daemon log:" >&2
      cat "$zb_work/server.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  if ! grep -q "/v1/jobs/rjob_bench_$i/accept" "$zb_work/callbacks.log"; then
    echo "job $i was not accepted:" >&2
    grep "rjob_bench_$i" "$zb_work/callbacks.log" >&2
    exit 1
  fi
  # Cancel the held job so the next one does not queue behind it.
  local_id=$(grep "/v1/jobs/rjob_bench_$i/accept" "$zb_work/callbacks.log" |
    sed 's/^[^{]*//' | zb_json_field local_job_id)
  zb_api POST "/v1/jobs/$local_id/cancel" >/dev/null || true
done
hwm_after=$(status_kib VmHWM)
# A taken-on input's directory may go a moment after the accept callback:
# wait up to 5 s for them to go.
for _ in $(seq 1 100); do
  leftover=$(find "$zb_volume/jobs" -maxdepth 1 -name "$input_prefix*" | wc -l)
  [ "$leftover" = 0 ] && break
  sleep 0.05
done

python3 - "$zb_work/nginx/access.log" "$zb_work/callbacks.log" "$rss_before" "$hwm_before" "$hwm_after" \
  "$leftover" "$input_prefix" "$(zb_median "${checked_s[@]}")" "$(zb_median "${floor_s[@]}")" \
  "$(zb_median "${floor_cpus[@]}")" <<'PY'
import statistics, sys
log, callbacks, rss0, hwm0, hwm1, leftover, prefix = sys.argv[1:8]
checked, floor, floor_cpu = map(float, sys.argv[8:11])
times = [float(l.split()[3]) for l in open(log) if l.startswith("/input.fastq 200 1073741824 ")]
# Per round: curl, curl | sha256sum, curl+sha256+sync, floor_bench, the job.
assert len(times) == 15, f"expected 15 complete downloads in nginx's log, found {len(times)}"
curl, hashed, checked_dl, floor_dl, daemon = (statistics.median(times[k::5]) for k in range(5))
first_poll, accepted = {}, {}
for line in open(callbacks):
    t, what, rest = (line.split(" ", 2) + ["", ""])[:3]
    if what == "POLL":
        first_poll.setdefault(rest.strip(), float(t))
    elif what.endswith("/accept"):
        accepted[what.split("/")[3]] = float(t)
take = statistics.median(accepted[j] - first_poll[j] for j in accepted)
growth = (int(hwm1) - int(rss0)) / 1024
print(f"1 GiB input from nginx on loopback, median of 3 alternating runs (nginx $request_time):")
print(f"  curl into the volume   {curl:.3f} s  ({1024 / curl:.0f} MiB/s)")
print(f"  curl | tee | sha256sum {hashed:.3f} s  ({1024 / hashed:.0f} MiB/s)")
print(f"  daemon download        {daemon:.3f} s  ({1024 / daemon:.0f} MiB/s)"
      f"   throughput ratio daemon/curl {curl / daemon:.2f}, daemon/(curl|sha256sum) {hashed / daemon:.2f}")
print(f"  daemon take-on (job listed to accepted: download, SHA-256 and size checks, submission) {take:.3f} s")
print(f"  curl+sha256+sync       {checked:.3f} s  ({1024 / checked:.0f} MiB/s)"
      f"   (its download alone {checked_dl:.3f} s)")
print(f"  floor_bench --sync     {floor:.3f} s  ({1024 / floor:.0f} MiB/s)"
      f"   (its download {floor_dl:.3f} s; CPU {floor_cpu:.2f} s per GiB)")
take_ratio = take / checked
print(f"take-on vs curl+sha256+sync: {take_ratio:.2f}"
      f" (target <= 1.3: {'met' if take_ratio <= 1.3 else 'NOT met'});"
      f" vs floor_bench: {take / floor:.2f}")
dl_ratio = checked / daemon
print(f"download vs curl+sha256+sync: {dl_ratio:.2f} throughput"
      f" (target >= 0.8: {'met' if dl_ratio >= 0.8 else 'NOT met'});"
      f" vs floor_bench: {floor / daemon:.2f}")
print(f"daemon peak RSS growth over the 3 jobs: {growth:.1f} MiB"
      f" (VmRSS before {int(rss0) / 1024:.1f} MiB, VmHWM before {int(hwm0) / 1024:.1f} MiB,"
      f" after {int(hwm1) / 1024:.1f} MiB); target under 64 MiB, an input held in memory would need 1024 MiB")
print(f"temporary input directories ({prefix}*) left in the jobs storage: {leftover}"
      f" (target 0: {'met' if leftover == '0' else 'NOT met'})")
PY
