#!/usr/bin/env bash
# Jobs through the Slurm executor against a private single-node cluster:
# (a) N small fastp jobs (fastp's example reads) submitted one after another
# to zavik-server over its local API, the daemon configured with
# "executor": {"kind": "slurm"} and a policy admitting as many jobs at once as
# the cluster runs (one per CPU), timed from the first submission until all
# are "completed"; (b) the same N jobs handed straight to sbatch by the
# bench: each gets a directory with the input, the batch script the node
# submitted for one of its jobs (fetched back from Slurm with scontrol) with
# only the job directory changed, and sbatch with the node's options; timed
# until squeue shows all ended. Both poll every 50 ms.
#
# Prints both throughputs, node / raw (target >= 0.8), the added latency per
# job (node mean end-to-end minus raw mean, target <= 0.5 s) and where the
# node's time goes: its answer to the submission, the wait until Slurm lists
# the job (admission and sbatch), Slurm's own time, and the wait until the
# node has seen the end.
#
#   sudo bash bench/slurm.sh [N]    (default 50)
#
# Needs root (loop mount, the cluster's daemons). Jobs run through the
# Apptainer stand-in (host fastp in bubblewrap), 1 thread and 2 GiB each.
# The cluster is held by slurm_cluster_bench -hold; everything started is
# stopped by PID on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/daemon_lib.sh
zb_require_root
n=${1:-50}
zb_build
cmake --build "$zb_build_dir" -j"$(nproc)" --target slurm_cluster_bench >/dev/null

cluster_pid=""
cluster_fd=""
# Closing the cluster's standard input makes it cancel its jobs and stop its
# daemons; it is killed by PID only if that takes over a minute.
stop_cluster() {
  [ -n "$cluster_pid" ] || return 0
  [ -n "$cluster_fd" ] && exec {cluster_fd}>&-
  local i
  for i in $(seq 1 600); do
    kill -0 "$cluster_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$cluster_pid" 2>/dev/null || true
  wait "$cluster_pid" 2>/dev/null || true
  cluster_pid=""
}
cleanup() {
  zb_stop_daemon
  stop_cluster
  zb_cleanup
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

zb_setup 4G
# The stand-in itself as "apptainer", as the node's tests use it: exec runs
# fastp at once.
ln -sf "$PWD/$zb_build_dir/bin/apptainer-standin" "$zb_work/bin/apptainer"

mkfifo "$zb_work/cluster.in"
"$zb_build_dir/bin/slurm_cluster_bench" -hold < "$zb_work/cluster.in" > "$zb_work/cluster.out" 2>&1 &
cluster_pid=$!
exec {cluster_fd}>"$zb_work/cluster.in"
until grep -q '^export SLURM_CONF=' "$zb_work/cluster.out"; do
  if ! kill -0 "$cluster_pid" 2>/dev/null; then
    echo "the Slurm cluster did not start:" >&2
    cat "$zb_work/cluster.out" >&2
    exit 1
  fi
  sleep 0.1
done
export "$(sed -n 's/^export //p' "$zb_work/cluster.out" | head -n1)"
cpus=$(sinfo -h -o %c | head -n1)
echo "cluster: $cpus CPUs; $(grep -i confinement "$zb_work/cluster.out")"

python3 - "$zb_work/config.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["executor"] = {"kind": "slurm", "partition": "debug"}
json.dump(c, open(sys.argv[1], "w"), indent=2)
PY
zb_start_daemon
GiB=1073741824
zb_prepare_node "{\"cpu_threads\": $cpus, \"memory_bytes\": $((2 * cpus * GiB)),
  \"storage_bytes\": $((2 * GiB)), \"max_concurrent_jobs\": $cpus}"

input=/usr/share/doc/fastp/examples/R1.fq
if [ ! -s "$input" ]; then
  input="$zb_work/sample.fastq"
  python3 - "$input" <<'PY'
import random, sys
random.seed(7)
with open(sys.argv[1], "w") as f:
    for i in range(50):
        seq = "".join(random.choice("ACGT") for _ in range(100))
        f.write(f"@read_{i}\n{seq}\n+\n{'I' * 100}\n")
PY
fi

idle() {
  # Until the cluster runs nothing (a job the node started by itself
  # included) and the node has no job running.
  local i
  for i in $(seq 1 1200); do
    [ -z "$(squeue -h -t pending,running,completing -o %i)" ] && return 0
    sleep 0.1
  done
  echo "the cluster did not become idle" >&2
  exit 1
}

# One job through the node first, untimed: it warms the caches, and Slurm
# keeps its batch script for the raw submissions.
jobs_py=bench/slurm_jobs.py
idle
python3 "$jobs_py" node "$zb_url" "$input" 1 "$zb_work/warm.json"
warm=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["name"])' "$zb_work/warm.json")
warm_dir="$zb_volume/jobs/$warm"
scontrol write batch_script "$(cat "$warm_dir/zavik-slurm-job-id")" "$zb_work/batch.sh" >/dev/null
idle

echo "(a) $n jobs through zavik-server"
python3 "$jobs_py" node "$zb_url" "$input" "$n" "$zb_work/node.json"
idle
echo "(b) $n jobs straight to sbatch"
mkdir -p "$zb_volume/raw"
python3 "$jobs_py" raw "$zb_work/batch.sh" "$warm_dir" "$zb_volume/raw" "$input" "$n" "$zb_work/raw.json"

python3 - "$zb_work/node.json" "$zb_work/raw.json" "$cpus" <<'PY'
import json, statistics, sys
node, raw = (json.load(open(p)) for p in sys.argv[1:3])
cpus = int(sys.argv[3])
mean = statistics.mean

def span(jobs):
    return max(j["end"] for j in jobs) - min(j["submit"] for j in jobs)

def latency(jobs):
    return [j["end"] - j["submit"] for j in jobs]

n = len(node)
tn, tr = n / span(node), len(raw) / span(raw)
ln, lr = latency(node), latency(raw)
added = mean(ln) - mean(lr)
print()
print(f"{n} jobs each, {cpus} at once at most (1 CPU, 2 GiB each); polled every 50 ms")
print(f"{'':28s} {'jobs/s':>7s} {'span s':>7s} {'mean s':>7s} {'median s':>8s} {'max s':>7s}")
for label, jobs, t, lat in (("zavik-server (Slurm)", node, tn, ln), ("sbatch straight", raw, tr, lr)):
    print(f"{label:28s} {t:7.2f} {span(jobs):7.2f} {mean(lat):7.2f} {statistics.median(lat):8.2f}"
          f" {max(lat):7.2f}")
print(f"throughput node / raw: {tn / tr:.2f} (target >= 0.8: {'met' if tn / tr >= 0.8 else 'NOT met'})")
print(f"added latency per job: {added:+.2f} s (target <= 0.5 s: {'met' if added <= 0.5 else 'NOT met'})")

def part(jobs, a, b):
    vals = [j[b] - j[a] for j in jobs if j.get(a) is not None and j.get(b) is not None]
    return mean(vals) if vals else float("nan")

print()
print("where a job's time goes (means, s; \"listed\" is the first squeue listing):")
print(f"{'':28s} {'answer':>7s} {'to listed':>9s} {'in Slurm':>8s} {'to seen':>7s}")
for label, jobs in (("zavik-server (Slurm)", node), ("sbatch straight", raw)):
    print(f"{label:28s} {part(jobs, 'submit', 'returned'):7.3f} {part(jobs, 'returned', 'listed'):9.3f}"
          f" {part(jobs, 'listed', 'slurm_end'):8.3f} {part(jobs, 'slurm_end', 'end'):7.3f}")
sb = [j["sbatch"] for j in raw if j.get("sbatch") is not None]
print(f"sbatch alone (raw): mean {mean(sb):.3f} s, max {max(sb):.3f} s")
PY
