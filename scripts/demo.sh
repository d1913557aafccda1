#!/usr/bin/env bash
# The system's main job on one machine: builds everything, starts the node
# daemon on a demo configuration with its storage on a fresh loop-mounted
# ext4 volume, sets the resource policy, pulls the pinned fastp image, runs a
# fastp job submitted with zavikctl and shows the results. Then the network
# road on the same machine: the development backend (zavik-backend-dev) on a
# loopback port, the node paired with it, a remote fastp job created there,
# taken, run and uploaded by the node, and the uploaded artifacts shown with
# their digests beside the files in the node's workspace.
#
# With --slurm the daemon hands both jobs to a Slurm cluster instead of
# running them itself: a private single-node cluster (its own munged,
# slurmctld and slurmd, every file in a temporary directory; held by
# build/bin/slurm_cluster_bench -hold) is started first and stopped at the
# end, and the daemon's configuration names it as executor.
#
#   bash scripts/demo.sh [--slurm]
#
# Needs root (for the loop mount). Where no real Apptainer is installed the
# project's Apptainer stand-in (test support, runs the host's fastp inside
# bubblewrap) is put first on PATH for this run only.
set -euo pipefail
cd "$(dirname "$0")/.."
slurm=false
case "${1:-}" in
  "") ;;
  --slurm) slurm=true ;;
  *) echo "usage: bash scripts/demo.sh [--slurm]" >&2; exit 2 ;;
esac
targets=(zavik-server zavikctl zavik-backend-dev apptainer-standin)
$slurm && targets+=(slurm_cluster_bench)
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target "${targets[@]}"

work=$(mktemp -d /tmp/zavik-demo-XXXXXX)
pid=""
backend_pid=""
register_pid=""
cluster_pid=""
cluster_fd=""
# The cluster cancels its jobs and stops its daemons when its standard input
# ends; it is killed by PID only if that takes over a minute.
stop_cluster() {
  [ -n "$cluster_pid" ] || return 0
  [ -n "$cluster_fd" ] && exec {cluster_fd}>&-
  for _ in $(seq 1 600); do
    kill -0 "$cluster_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$cluster_pid" 2>/dev/null || true
  wait "$cluster_pid" 2>/dev/null || true
  cluster_pid=""
}
cleanup() {
  local p
  for p in "$register_pid" "$pid" "$backend_pid"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  stop_cluster
  umount "$work/volume" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Storage: a small ext4 volume with its own filesystem UUID.
truncate -s 512M "$work/volume.img"
mkfs.ext4 -q -F "$work/volume.img"
mkdir -p "$work/volume"
mount -o loop "$work/volume.img" "$work/volume"
mkdir -p "$work/volume/"{jobs,workspace,containers,cache}

if ! command -v apptainer >/dev/null; then
  mkdir -p "$work/bin"
  ln -s "$PWD/build/bin/apptainer-standin" "$work/bin/apptainer"
  export PATH="$work/bin:$PATH"
  echo "(no apptainer installed: using the test stand-in)"
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port=$(free_port)
# The development backend, on a loopback port of its own; the daemon reads
# its address from the configuration, so it starts first.
backend_port=$(free_port)
backend="http://127.0.0.1:$backend_port"
build/bin/zavik-backend-dev -listen "127.0.0.1:$backend_port" 2> "$work/backend.log" &
backend_pid=$!
for _ in $(seq 1 100); do
  curl -fsS "$backend/dev" >/dev/null 2>&1 && break
  sleep 0.1
done
cat > "$work/tools.json" <<JSON
{"version": 1, "tools": [
  {"id": "fastp", "name": "fastp", "category": "qc", "enabled": true, "open_source": true,
   "executables": ["fastp"],
   "container": {"provider": "biocontainers", "package": "fastp",
                 "image": "docker://registry.example/biocontainers/fastp:0.23.4", "version": "0.23.4"}},
  {"id": "samtools", "name": "SAMtools", "category": "alignment", "enabled": true,
   "open_source": true, "executables": ["samtools"],
   "container": {"provider": "biocontainers", "package": "samtools",
                 "image": "docker://registry.example/biocontainers/samtools:1.16.1", "version": "1.16.1"}}]}
JSON
executor=""
slurm_env=()
if $slurm; then
  mkfifo "$work/cluster.in"
  build/bin/slurm_cluster_bench -hold < "$work/cluster.in" > "$work/cluster.out" 2>&1 &
  cluster_pid=$!
  exec {cluster_fd}>"$work/cluster.in"
  until grep -q '^export SLURM_CONF=' "$work/cluster.out"; do
    if ! kill -0 "$cluster_pid" 2>/dev/null; then
      echo "the Slurm cluster did not start:" >&2
      cat "$work/cluster.out" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo; echo "== private Slurm cluster"; cat "$work/cluster.out"
  # The daemon's sbatch, squeue and scancel reach it through SLURM_CONF, and
  # so do this script's squeue. Only they get it: at its stop the cluster
  # kills whatever still carries it in its environment.
  slurm_env=("SLURM_CONF=$(sed -n 's/^export SLURM_CONF=//p' "$work/cluster.out" | head -n1)")
  env "${slurm_env[@]}" sinfo
  executor='"executor": {"kind": "slurm", "partition": "debug"},'
fi
cat > "$work/config.json" <<JSON
{
  "server_name": "demo-node",${executor:+
  $executor}
  "api_base_url": "$backend",
  "listen_address": "127.0.0.1:$port",
  "data_dir": "$work/data",
  "tools_manifest": "$work/tools.json",
  "mode": "local"
}
JSON
export ZAVIK_CONFIG="$work/config.json"
ctl=build/bin/zavikctl

env "${slurm_env[@]}" build/bin/zavik-server 2> "$work/server.log" &
pid=$!
for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done

# fastp's own example reads (Debian package), else a generated sample.
sample=/usr/share/doc/fastp/examples/R1.fq
if [ ! -s "$sample" ]; then
  sample="$work/sample.fastq"
  python3 - "$sample" <<'PY'
import random, sys
random.seed(7)
with open(sys.argv[1], "w") as f:
    for i in range(2000):
        seq = "".join(random.choice("ACGT") for _ in range(100))
        qual = "".join(chr(33 + random.randint(20, 40)) for _ in range(100))
        f.write(f"@read_{i}\n{seq}\n+\n{qual}\n")
PY
fi

step() { echo; echo "== zavikctl $*"; $ctl "$@"; }
step version
step storage set "$work/volume"
step storage roles
step resources set --threads 2 --ram 2GiB --storage 256MiB --jobs 1
step tools pull fastp
step tools status fastp
out=$($ctl jobs submit fastp --input "$sample" --threads 2 --memory 2GiB --storage 64MiB --workspace demo --project qc)
echo; echo "== zavikctl jobs submit fastp --input $sample ..."; echo "$out"
job=$(echo "$out" | grep -o 'job-fastp-[0-9T.]*Z' | head -n1)
for _ in $(seq 1 300); do
  st=$(curl -fsS "http://127.0.0.1:$port/v1/jobs/$job/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"])')
  case "$st" in completed|failed|cancelled) break ;; esac
  sleep 0.5
done
step jobs status "$job"
if $slurm; then
  echo; echo "== squeue -t all (the job ran in Slurm under its node job ID)"
  env "${slurm_env[@]}" squeue -t all -o "%.12i %.40j %.10T %.10M %.4C %.8m"
fi
step jobs list
step jobs logs "$job" --tail 400
step workspace jobs demo qc
step workspace job show demo qc "$job"

# Any tool of the catalog runs as a task: samtools indexes a reference the
# demo writes, and its index is published with its digest.
step tools pull samtools
printf '>chr1\nACGTACGTACGTTTGACCA\nACGTTGCA\n>chr2\nGGGCCCAAATTT\n' > "$work/ref.fa"
out=$($ctl jobs run samtools --input "$work/ref.fa" --output /work/ref.fa.fai --memory 1GiB \
  --storage 64MiB --workspace demo --project qc -- samtools faidx /work/ref.fa)
echo; echo "== zavikctl jobs run samtools --input ref.fa --output /work/ref.fa.fai ... -- samtools faidx /work/ref.fa"
echo "$out"
task=$(echo "$out" | grep -o 'job-samtools-[0-9T.]*Z' | head -n1)
for _ in $(seq 1 300); do
  st=$(curl -fsS "http://127.0.0.1:$port/v1/jobs/$task/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"])')
  case "$st" in completed|failed|cancelled) break ;; esac
  sleep 0.5
done
step jobs show "$task"
step status

echo; echo "######## The network road: zavik-backend-dev at $backend"
json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin).get(sys.argv[1], ""))' "$1"; }
step registration
# zavikctl register asks the daemon for a pairing code and waits for the
# approval; the development backend approves it through /dev/authorize.
$ctl register > "$work/register.out" 2>&1 &
register_pid=$!
code=""
for _ in $(seq 1 100); do
  code=$(curl -fsS "http://127.0.0.1:$port/v1/registration" | json_field pairing_code)
  [ -n "$code" ] && break
  sleep 0.1
done
echo; echo "== POST $backend/dev/authorize {\"code\": \"$code\"}"
curl -fsS -X POST -H 'Content-Type: application/json' -d "{\"code\": \"$code\"}" "$backend/dev/authorize"
wait "$register_pid"
register_pid=""
echo; echo "== zavikctl register"; cat "$work/register.out"
step registration

echo; echo "== POST $backend/dev/jobs/fastp"
created=$(curl -fsS -X POST -H 'Content-Type: application/json' \
  -d '{"threads": 2, "memory_bytes": 2147483648, "storage_bytes": 67108864}' "$backend/dev/jobs/fastp")
echo "$created" | python3 -m json.tool
rjob=$(echo "$created" | json_field id)
echo; echo "== waiting until $backend/dev/jobs shows $rjob completed"
remote_status() {
  curl -fsS "$backend/dev/jobs" | python3 -c '
import json, sys
for j in json.load(sys.stdin):
    if j["id"] == sys.argv[1]:
        print(j["status"])' "$rjob"
}
st=""
for _ in $(seq 1 240); do
  st=$(remote_status)
  case "$st" in completed|failed|cancelled|rejected) break ;; esac
  sleep 0.5
done
echo "status: $st"
step remote jobs
if $slurm; then
  echo; echo "== squeue -t all"
  env "${slurm_env[@]}" squeue -t all -o "%.12i %.40j %.10T %.10M %.4C %.8m"
fi

echo; echo "== uploaded artifacts beside the node's workspace files"
cat > "$work/artifacts.py" <<'PY'
import hashlib, json, os, sys, urllib.request
port, rjob = sys.argv[1], sys.argv[2]
job = next(j for j in json.load(sys.stdin) if j["id"] == rjob)
local = job.get("local_job_id", "")
with urllib.request.urlopen(f"http://127.0.0.1:{port}/v1/jobs/{local}/status") as r:
    ws = json.load(r)["workspace_path"]
print(f"remote job {rjob} -> local job {local}")
print(f"workspace: {ws}")
print(f"{'ARTIFACT':<14} {'BYTES':>8}  {'UPLOADED SHA-256':<64}  WORKSPACE FILE")
uploaded = job.get("uploaded", [])
bad = 0
for up in uploaded:
    name = up["name"]
    rel = name if name == "manifest.json" else os.path.join("outputs", name)
    with open(os.path.join(ws, rel), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    same = digest == up["sha256"]
    bad += not same
    verdict = "same digest" if same else "DIFFERENT: " + digest
    print(f"{name:<14} {up['size_bytes']:>8}  {up['sha256']}  {rel}: {verdict}")
print(f"{len(uploaded)} artifacts uploaded, {bad} differ")
sys.exit(1 if bad or len(uploaded) != 5 else 0)
PY
curl -fsS "$backend/dev/jobs" | python3 "$work/artifacts.py" "$port" "$rjob"

echo; echo "== daemon log"; cat "$work/server.log"
echo; echo "== development backend log"; cat "$work/backend.log"
