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
# until squeue shows all ended. Both poll every 50 ms. Then (c) M jobs each
# way one at a time, alternating, for the latency without a queue.
#
# Prints both throughputs, node / raw (target >= 0.8), the added latency per
# job (node mean end-to-end minus raw mean, target <= 0.5 s; in the batch and
# one at a time) and where the node's time goes: its answer to the
# submission, the wait until its run starts and until Slurm lists the job
# (admission, preparation, sbatch), Slurm's pending and running time, and the
# wait until the node knows the end and until the bench sees it.
#
#   sudo bash bench/slurm.sh [N [M]]    (default 50 and 5)
#
# ZB_SLURM_RESULTS=DIR keeps each job's times (JSON) in DIR.
#
# Each squeue costs about a quarter of a CPU second here, and the cluster's
# jobs share the machine's cores with the daemon and the bench: the bench's
# own polling (both ways alike) and the daemon's squeue each second slow the
# jobs down, which the "running" column shows.
#
# Needs root (loop mount, the cluster's daemons). Jobs run through the
# Apptainer stand-in (host fastp in bubblewrap), 1 thread and 2 GiB each
# (less when the partition or the machine has less than 2 GiB a CPU).
# The cluster is held by slurm_cluster_bench -hold; everything started is
# stopped by PID on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/daemon_lib.sh
zb_require_root
n=${1:-50}
single=${2:-5}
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
# Only the daemon and the commands below get SLURM_CONF: at its stop the
# cluster kills whatever still carries it in its environment.
slurm_conf=$(sed -n 's/^export SLURM_CONF=//p' "$zb_work/cluster.out" | head -n1)
sl() { SLURM_CONF="$slurm_conf" "$@"; }
cpus=$(sl sinfo -h -o %c | head -n1)
echo "cluster: $cpus CPUs; $(grep -i confinement "$zb_work/cluster.out")"

python3 - "$zb_work/config.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["executor"] = {"kind": "slurm", "partition": "debug"}
json.dump(c, open(sys.argv[1], "w"), indent=2)
PY
# What each job asks: one CPU and 2 GiB, or less when the partition's
# smallest node or this machine holds less than that for each CPU, so the
# policy (one job per CPU) fits both.
part_mib=$(sl sinfo -h -p debug -o %m | tr -dc '0-9\n' | sort -n | head -n1)
machine_mib=$(( $(awk '/^MemTotal:/ {print $2}' /proc/meminfo) / 1024 ))
job_mib=2048
for have in "$part_mib" "$machine_mib"; do
  [ $(( have / cpus )) -lt "$job_mib" ] && job_mib=$(( have / cpus ))
done
if [ "$job_mib" -lt 64 ]; then
  echo "the partition ($part_mib MiB) and the machine ($machine_mib MiB) hold too little for $cpus jobs" >&2
  exit 1
fi
export ZB_JOB_MEMORY_MIB=$job_mib
echo "memory: partition $part_mib MiB, machine $machine_mib MiB; $job_mib MiB a job"
zb_start_daemon "SLURM_CONF=$slurm_conf"
GiB=1073741824
MiB=1048576
zb_prepare_node "{\"cpu_threads\": $cpus, \"memory_bytes\": $((job_mib * cpus * MiB)),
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
    [ -z "$(sl squeue -h -t pending,running,completing -o %i)" ] && return 0
    sleep 0.1
  done
  echo "the cluster did not become idle" >&2
  exit 1
}

# One job through the node first, untimed: it warms the caches, and Slurm
# keeps its batch script for the raw submissions.
jobs_py=bench/slurm_jobs.py
idle
sl python3 "$jobs_py" node "$zb_url" "$input" 1 "$zb_work/warm.json"
warm=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["name"])' "$zb_work/warm.json")
warm_dir="$zb_volume/jobs/$warm"
sl scontrol write batch_script "$(cat "$warm_dir/zavik-slurm-job-id")" "$zb_work/batch.sh" >/dev/null
echo "the node's batch script, which the raw jobs get with their own directory:"
sed 's/^/    /' "$zb_work/batch.sh"
idle

echo "(a) $n jobs through zavik-server"
read -r own0 kids0 < <(zb_cpu_ticks "$zb_daemon_pid")
sl python3 "$jobs_py" node "$zb_url" "$input" "$n" "$zb_work/node.json"
read -r own1 kids1 < <(zb_cpu_ticks "$zb_daemon_pid")
idle
echo "(b) $n jobs straight to sbatch"
mkdir -p "$zb_volume/raw" "$zb_volume/single"
sl python3 "$jobs_py" raw "$zb_work/batch.sh" "$warm_dir" "$zb_volume/raw" "$input" "$n" "$zb_work/raw.json"
idle
# Latency without a queue: one job at a time, alternating.
echo "(c) $single jobs one at a time each way"
for i in $(seq 1 "$single"); do
  sl python3 "$jobs_py" node -serial "$zb_url" "$input" 1 "$zb_work/node-single-$i.json"
  idle
  sl python3 "$jobs_py" raw -serial "$zb_work/batch.sh" "$warm_dir" "$zb_volume/single/$i" "$input" 1 \
    "$zb_work/raw-single-$i.json"
  idle
done
python3 -c 'import json, sys; json.dump([json.load(open(p))[0] for p in sys.argv[2:]], open(sys.argv[1], "w"))' \
  "$zb_work/node-single.json" "$zb_work"/node-single-*.json
python3 -c 'import json, sys; json.dump([json.load(open(p))[0] for p in sys.argv[2:]], open(sys.argv[1], "w"))' \
  "$zb_work/raw-single.json" "$zb_work"/raw-single-*.json
if [ -n "${ZB_SLURM_RESULTS:-}" ]; then
  mkdir -p "$ZB_SLURM_RESULTS"
  cp "$zb_work"/{node,raw,node-single,raw-single}.json "$ZB_SLURM_RESULTS/"
fi

python3 - "$zb_work/node.json" "$zb_work/raw.json" "$cpus" \
  "$zb_work/node-single.json" "$zb_work/raw-single.json" \
  "$(( own1 - own0 ))" "$(( kids1 - kids0 ))" "$(getconf CLK_TCK)" <<'PY'
import json, os, statistics, sys
node, raw = (json.load(open(p)) for p in sys.argv[1:3])
cpus = int(sys.argv[3])
node1, raw1 = (json.load(open(p)) for p in sys.argv[4:6])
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
job_mib = int(os.environ["ZB_JOB_MEMORY_MIB"])
print(f"{n} jobs each way, {cpus} at once at most (1 CPU, {job_mib} MiB each); polled every 50 ms")
print(f"{'':28s} {'jobs/s':>7s} {'span s':>7s} {'mean s':>7s} {'median s':>8s} {'max s':>7s}")
for label, jobs, t, lat in (("zavik-server (Slurm)", node, tn, ln), ("sbatch straight", raw, tr, lr)):
    print(f"{label:28s} {t:7.3f} {span(jobs):7.2f} {mean(lat):7.2f} {statistics.median(lat):8.2f}"
          f" {max(lat):7.2f}")
print(f"throughput node / raw: {tn / tr:.2f} (target >= 0.8: {'met' if tn / tr >= 0.8 else 'NOT met'})")
print(f"added latency per job: {added:+.2f} s (target <= 0.5 s: {'met' if added <= 0.5 else 'NOT met'})")
print("  (in a batch a job's latency is mostly its wait behind the others: see the")
print("   one-at-a-time latency below)")
l1n, l1r = latency(node1), latency(raw1)
added1 = mean(l1n) - mean(l1r)
print(f"one at a time, {len(node1)} each way, mean latency: node {mean(l1n):.2f} s, raw {mean(l1r):.2f} s;"
      f" added {added1:+.2f} s (target <= 0.5 s: {'met' if added1 <= 0.5 else 'NOT met'})")

def part(jobs, a, b):
    vals = [j[b] - j[a] for j in jobs if j.get(a) is not None and j.get(b) is not None]
    return f"{mean(vals):8.3f}" if vals else f"{'-':>8s}"

# The node's record times: "started" when its run began (before sbatch),
# "finished" when it knew the end (before publishing the files).
print()
print("where a job's time goes, means in s: \"listed\", \"running\" and \"ended\" are the first")
print("squeue polls showing the job, it running and it in a final state; \"run\" and \"end")
print("known\" are the times the node wrote in its record (its run began, before sbatch;")
print("the end was known, before publication)")
steps = (("submit", "returned", "answer"), ("returned", "started", "to run"),
         ("started", "listed", "run to listed"), ("listed", "running", "pending"),
         ("running", "slurm_end", "running"), ("slurm_end", "finished", "ended to known"),
         ("finished", "end", "known to seen"), ("slurm_end", "end", "ended to seen"))
rows = (("batch: node", node), ("batch: raw", raw), ("one at a time: node", node1),
        ("one at a time: raw", raw1))
for half in (steps[:4], steps[4:]):
    print(f"{'':22s}" + "".join(f"{label:>15s}" for _, _, label in half))
    for label, jobs in rows:
        print(f"{label:22s}" + "".join(f"{part(jobs, a, b):>15s}" for a, b, _ in half))
own, kids, tck = (int(v) for v in sys.argv[6:9])
print(f"daemon CPU in the batch: {own / tck / n * 1000:.0f} ms a job itself,"
      f" {kids / tck / n * 1000:.0f} ms a job in its children (sbatch, squeue)")

def idle(jobs):
    # A slot's idle time: from a job's end in Slurm to the next job running
    # on the cores it freed.
    ends = sorted(j["slurm_end"] for j in jobs)
    runs = sorted(j["running"] for j in jobs)
    return mean(runs[k] - ends[k - cpus] for k in range(cpus, len(jobs)))

print(f"a slot idle between jobs in the batch: node {idle(node):.3f} s, raw {idle(raw):.3f} s")
sb = [j["sbatch"] for j in raw + raw1 if j.get("sbatch") is not None]
print(f"sbatch alone (raw): mean {mean(sb):.3f} s, max {max(sb):.3f} s")
PY
