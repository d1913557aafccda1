#!/usr/bin/env bash
# The system's main job on one machine: builds everything, starts the node
# daemon on a demo configuration with its storage on a fresh loop-mounted
# ext4 volume, sets the resource policy, pulls the pinned fastp image, runs a
# fastp job submitted with zavikctl and shows the results.
#
# Needs root (for the loop mount). Where no real Apptainer is installed the
# project's Apptainer stand-in (test support, runs the host's fastp inside
# bubblewrap) is put first on PATH for this run only.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zavik-server zavikctl apptainer-standin

work=$(mktemp -d /tmp/zavik-demo-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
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

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/tools.json" <<JSON
{"version": 1, "tools": [
  {"id": "fastp", "name": "fastp", "category": "qc", "enabled": true, "open_source": true,
   "executables": ["fastp"],
   "container": {"provider": "biocontainers", "package": "fastp",
                 "image": "docker://registry.example/biocontainers/fastp:0.23.4", "version": "0.23.4"}}]}
JSON
cat > "$work/config.json" <<JSON
{
  "server_name": "demo-node",
  "api_base_url": "http://127.0.0.1:9090",
  "listen_address": "127.0.0.1:$port",
  "data_dir": "$work/data",
  "tools_manifest": "$work/tools.json",
  "mode": "local"
}
JSON
export ZAVIK_CONFIG="$work/config.json"
ctl=build/bin/zavikctl

build/bin/zavik-server 2> "$work/server.log" &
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
out=$($ctl jobs submit fastp --input "$sample" --threads 2 --memory 1GiB --storage 64MiB --workspace demo --project qc)
echo; echo "== zavikctl jobs submit fastp --input $sample ..."; echo "$out"
job=$(echo "$out" | grep -o 'job-fastp-[0-9T.]*Z' | head -n1)
for _ in $(seq 1 300); do
  st=$(curl -fsS "http://127.0.0.1:$port/v1/jobs/$job/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"])')
  case "$st" in completed|failed|cancelled) break ;; esac
  sleep 0.5
done
step jobs status "$job"
step jobs list
step jobs logs "$job" --tail 400
step workspace jobs demo qc
step workspace job show demo qc "$job"
step status
echo; echo "== daemon log"; cat "$work/server.log"
