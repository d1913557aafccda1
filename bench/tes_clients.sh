#!/usr/bin/env bash
# The node's TES endpoint against TES clients written elsewhere: the
# conformance suite elixir-cloud-aai/openapi-test-runner (its 23 tests
# against /ga4gh/tes/v1, TES 1.1.0), Snakemake 7.21 (Debian's `snakemake`,
# `--tes URL`) running a two-rule workflow and a three-rule alignment
# (fastp, bwa index and mem, samtools sort and index), and Toil (Debian's
# `toil`, `--batchSystem tes --tesEndpoint URL`) running a two-job
# workflow. Each client is fetched or installed at run time into a
# temporary directory; nothing of theirs is kept. Prints a summary: "suite:
# N of 23 passed", "snakemake: ok|failed", "snakemake-align: ok|failed",
# "toil: ok|failed", with each client's log kept under $TES_CLIENTS_LOGS
# (default /tmp/zavik-tes-clients) for a look.
#
#   sudo bash bench/tes_clients.sh [suite] [snakemake] [snakemake-align] [toil]
#                                  [snakemake-align-slurm]
#
# The default is every part but snakemake-align-slurm, which runs the
# alignment again with the daemon restarted on the Slurm executor: a
# private single-node cluster (build/bin/slurm_cluster_bench -hold, as
# scripts/demo.sh --slurm starts it) whose SLURM_CONF only the daemon gets;
# the cluster is stopped at the end by closing its standard input.
#
# Needs root (loop mount, apt-get). The daemon runs tasks locally through
# the Apptainer stand-in (host programs in bubblewrap): one tool "shell"
# whose image carries the programs the clients' commands name, under the
# image names the clients write ("alpine", "ubuntu:20.04", Snakemake's and
# Toil's own images) as its aliases. The workflows' directories are the
# node's allowed_file_directories, so file:// inputs and outputs reach them.
# Snakemake's job script calls `python` inside its image, which the
# stand-in takes from the host: hence Debian's python-is-python3.
#
# The Python libraries the clients need and Debian lacks (py-tes, polling2,
# dotmap, ga4gh-testbed-lib) are cloned from their GitHub repositories and
# put on PYTHONPATH. TES_CLIENTS_GIT=DIR clones OWNER/NAME from
# DIR/OWNER+NAME/repo instead, for a machine that reaches no GitHub but
# holds copies. A whole run takes about three minutes, two of them Toil's;
# snakemake-align-slurm adds some 15 s.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/daemon_lib.sh
zb_require_root
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(suite snakemake snakemake-align toil)
wants() { local p; for p in "${parts[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }
logs=${TES_CLIENTS_LOGS:-/tmp/zavik-tes-clients}
rm -rf "$logs"
mkdir -p "$logs"

echo "installing Debian's packages the clients need" >&2
debs=(python3-yaml python3-requests python3-click python3-jinja2 python3-pydantic
  python3-jsonschema python3-colorlog python3-attr python3-dateutil python-is-python3
  snakemake toil)
# A machine whose package lists are stale or absent reads them once first.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${debs[@]}" >"$logs/apt.log" 2>&1 ||
  { apt-get update -q >>"$logs/apt.log" 2>&1 &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${debs[@]}" >>"$logs/apt.log" 2>&1; } ||
  { echo "apt-get install failed; see $logs/apt.log" >&2; exit 1; }

zb_build
if wants snakemake-align-slurm; then
  cmake --build "$zb_build_dir" -j"$(nproc)" --target slurm_cluster_bench >/dev/null
fi
zb_traps
# The private Slurm cluster, when it runs: its PID and the descriptor of
# its standard input, which it waits on.
cluster_pid=""
cluster_fd=""
# The cluster cancels its jobs and stops its daemons when its standard input
# ends; it is killed by PID only if that takes over a minute. The daemon
# stops before it, the volume is unmounted after.
stop_cluster() {
  [ -n "$cluster_pid" ] || return 0
  [ -n "$cluster_fd" ] && exec {cluster_fd}>&-
  cluster_fd=""
  local _
  for _ in $(seq 1 600); do
    kill -0 "$cluster_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$cluster_pid" 2>/dev/null || true
  wait "$cluster_pid" 2>/dev/null || true
  cluster_pid=""
}
tes_clients_cleanup() {
  zb_stop_daemon
  stop_cluster
  zb_cleanup
}
trap tes_clients_cleanup EXIT
ZB_EXEC_SLEEP=0 zb_setup 4G

# git clone OWNER/NAME into DEST.
fetch_repo() {
  local src="https://github.com/$1"
  [ -n "${TES_CLIENTS_GIT:-}" ] && src="$TES_CLIENTS_GIT/${1/\//+}/repo"
  git clone -q --depth 1 "$src" "$2" 2>/dev/null || git clone -q "$src" "$2"
}
clients="$zb_work/clients"
py="$clients/python"
mkdir -p "$py"
echo "fetching the clients' Python libraries" >&2
fetch_repo ohsu-comp-bio/py-tes "$clients/py-tes"
cp -r "$clients/py-tes/tes" "$py/"
if wants suite; then
  fetch_repo elixir-cloud-aai/openapi-test-runner "$clients/openapi-test-runner"
  fetch_repo ddmee/polling2 "$clients/polling2"
  fetch_repo drgrib/dotmap "$clients/dotmap"
  fetch_repo ga4gh/ga4gh-testbed-lib "$clients/ga4gh-testbed-lib"
  cp "$clients/polling2/polling2.py" "$py/"
  if [ -f "$clients/dotmap/dotmap.py" ]; then
    cp "$clients/dotmap/dotmap.py" "$py/"
  else
    cp -r "$clients/dotmap/dotmap" "$py/"
  fi
  cp -r "$clients/ga4gh-testbed-lib/ga4gh" "$py/"
fi
export PYTHONPATH="$py"

# The programs the clients' commands name: the suite's echo, sh and cat;
# the workflows' wc, fastp, bwa and samtools; Snakemake's bash and
# python3; Toil's executor.
standin="$PWD/$zb_build_dir/bin/apptainer-standin"
cat > "$zb_work/bin/apptainer" <<SH
#!/bin/sh
ZAVIK_STANDIN_EXECUTABLES=sh,bash,echo,cat,wc,md5sum,sleep,python3,snakemake,fastp,bwa,samtools,_toil_contained_executor,_toil_worker
export ZAVIK_STANDIN_EXECUTABLES
exec "$standin" "\$@"
SH
chmod 0755 "$zb_work/bin/apptainer"
toil_image=$(/usr/bin/python3 -c 'from toil import applianceSelf; print(applianceSelf())')
share="$zb_work/share"
mkdir -p "$share"
# A task that leaves its resources out gets the tool's default. Snakemake
# 7.21 always does (it asks `"mem_mb" in job.resources`, which looks among
# the values), so the default must fit its heaviest rule: fastp takes about
# a gigabyte whatever its input.
cat > "$zb_work/tools.json" <<JSON
{"version": 1, "tools": [
  {"id": "shell", "name": "shell", "enabled": true,
   "aliases": ["alpine", "ubuntu", "ubuntu:20.04", "snakemake/snakemake:v7.21.0", "$toil_image"],
   "resources": {"default": {"threads": 1, "memory_bytes": 2147483648, "storage_bytes": 67108864}},
   "container": {"image": "docker://registry.example.org/library/shell:1", "version": "1"}}]}
JSON
python3 - "$zb_work/config.json" "$share" <<'PY'
import json, sys
path, share = sys.argv[1], sys.argv[2]
c = json.load(open(path))
c["allowed_file_directories"] = [share]
# Toil's file job store is handed to each task as a DIRECTORY input that
# the task writes back into: bound, not copied.
c["shared_file_directories"] = [share + "/toil"]
json.dump(c, open(path, "w"), indent=2)
PY

zb_start_daemon
GiB=1073741824
zb_api PUT /v1/storage "{\"path\": \"$zb_volume\"}" >/dev/null
zb_api PUT /v1/resources "{\"cpu_threads\": 4, \"memory_bytes\": $((8 * GiB)), \"storage_bytes\": $((2 * GiB)), \"max_concurrent_jobs\": 4}" >/dev/null
zb_api POST /v1/containers/shell/pull >/dev/null
tes="$zb_url/ga4gh/tes/v1"
echo "zavik-server on $zb_url; TES at $tes; logs in $logs" >&2

suite_result="not run"
snakemake_result="not run"
align_result="not run"
align_slurm_result="not run"
toil_result="not run"

# run_align DIR: runs the alignment workflow with Snakemake through the
# node's TES in the new directory DIR (inside allowed_file_directories),
# its log in $logs/$(basename DIR).log, and checks what it left: the BAM and
# its index where the Snakefile names them, a BAM samtools quickcheck
# accepts, and the node's task for each of the three rules completed and
# published in the workspace project local/default with every output of
# the rule listed under the SHA-256 of the file Snakemake got. With
# SLURM_CONF given, each task must also have run as a Slurm job of that
# cluster named by the task's ID and completed. Sets align_summary to "ok
# (...)" or "failed...: why".
run_align() {
  local wf=$1 slurm_conf=${2:-} log t0 rc=0 seconds why
  log="$logs/$(basename "$1").log"
  mkdir -p "$wf"
  # A reference of 20 kb and 400 reads of 100 bases from it, every tenth
  # with one base changed.
  python3 - "$wf" <<'PY'
import random, sys
random.seed(11)
d = sys.argv[1]
ref = "".join(random.choice("ACGT") for _ in range(20000))
with open(f"{d}/ref.fa", "w") as f:
    f.write(">chr1\n")
    for i in range(0, len(ref), 60):
        f.write(ref[i:i + 60] + "\n")
with open(f"{d}/reads.fq", "w") as f:
    for i in range(400):
        p = random.randrange(0, len(ref) - 100)
        seq = list(ref[p:p + 100])
        if i % 10 == 0:
            seq[50] = "A" if seq[50] != "A" else "C"
        f.write(f"@read_{i}\n{''.join(seq)}\n+\n{'I' * 100}\n")
PY
  cat > "$wf/Snakefile" <<'SMK'
rule all:
    input: "aln.bam", "aln.bam.bai"

rule fastp:
    input: "reads.fq"
    output: fq="trimmed.fq", json="fastp.json", html="fastp.html"
    shell: "fastp -w 1 -i {input} -o {output.fq} -j {output.json} -h {output.html}"

rule bwa:
    input: ref="ref.fa", fq="trimmed.fq"
    output: "aln.sam"
    shell: "bwa index {input.ref} && bwa mem -o {output} {input.ref} {input.fq}"

rule samtools:
    input: "aln.sam"
    output: bam="aln.bam", bai="aln.bam.bai"
    shell: "samtools sort -o {output.bam} {input} && samtools index {output.bam}"
SMK
  t0=$(date +%s%N)
  (cd "$wf" && snakemake --tes "$zb_url" --jobs 1 --latency-wait 5) >"$log" 2>&1 || rc=$?
  seconds=$(zb_seconds_since "$t0")
  if [ "$rc" != 0 ]; then
    # How the node saw each task, for a look after the daemon has gone.
    local id
    for id in $(sed -n 's/^\[TES\] Task submitted: //p' "$log"); do
      { echo "== $id"; curl -sS "$zb_url/ga4gh/tes/v1/tasks/$id?view=FULL"; echo; } >>"$log.tasks"
    done
    align_summary="failed (exit $rc, $seconds s): $(grep -m1 -E 'Error|error|failed' "$log" || tail -1 "$log")"
    return 0
  fi
  if [ ! -s "$wf/aln.bam" ] || [ ! -s "$wf/aln.bam.bai" ]; then
    align_summary="failed: aln.bam or aln.bam.bai missing in $wf"
    return 0
  fi
  if ! samtools quickcheck -v "$wf/aln.bam" >>"$log" 2>&1; then
    align_summary="failed: samtools quickcheck rejects aln.bam"
    return 0
  fi
  # The tasks Snakemake created, from its log, each read from the node and
  # its workspace entry checked against the files the client got.
  why=$(python3 - "$log" "$zb_url" "$wf" "$slurm_conf" 2>>"$log" <<'PY'
import hashlib, json, os, re, subprocess, sys, urllib.request
log, url, wf, slurm_conf = sys.argv[1:]
ids = re.findall(r"\[TES\] Task submitted: (\S+)", open(log).read())
outputs = {"fastp": ["trimmed.fq", "fastp.json", "fastp.html"], "bwa": ["aln.sam"],
           "samtools": ["aln.bam", "aln.bam.bai"]}
def get(path):
    with urllib.request.urlopen(url + path) as r:
        return json.load(r)
def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()
seen, faults = set(), []
for tid in ids:
    task = get(f"/ga4gh/tes/v1/tasks/{tid}?view=BASIC")
    rule = task["name"].split(".")[1]
    seen.add(rule)
    if task["state"] != "COMPLETE":
        faults.append(f"{rule}: {task['state']}")
        continue
    manifest = get(f"/v1/workspaces/local/projects/default/jobs/{tid}")
    listed = {os.path.basename(a.get("name", "")): a.get("sha256", "")
              for a in manifest.get("outputs", [])}
    for name in outputs.get(rule, []):
        if listed.get(name) != sha256(os.path.join(wf, name)):
            faults.append(f"{rule}: {name} listed with {listed.get(name) or 'no digest'}")
if seen != set(outputs):
    faults.append(f"tasks for {sorted(seen)} of {sorted(outputs)}")
slurm = ""
if slurm_conf:
    jobs = subprocess.run(["squeue", "-h", "-t", "all", "-o", "%j %T"], capture_output=True,
                          text=True, check=True, env={**os.environ, "SLURM_CONF": slurm_conf})
    states = dict(line.split() for line in jobs.stdout.splitlines() if line.strip())
    ran = [tid for tid in ids if states.get(tid) == "COMPLETED"]
    if len(ran) != len(ids):
        faults.append(f"{len(ran)} of {len(ids)} tasks completed as Slurm jobs: {states}")
    slurm = f", {len(ran)} as Slurm jobs"
print("; ".join(faults) if faults else f"ok {len(ids)} tasks{slurm}")
PY
) || why="cannot read the node's tasks (see $log)"
  case "$why" in
    "ok "*) align_summary="ok ($seconds s; ${why#ok }; bam quickcheck ok; workspace digests ok)" ;;
    *) align_summary="failed: $why" ;;
  esac
}

# ---- The conformance suite --------------------------------------------------
if wants suite; then
  echo "running the conformance suite (a few minutes)" >&2
  t0=$(date +%s%N)
  # It reads its tests, templates and schemas from its own directory.
  (cd "$clients/openapi-test-runner" &&
    /usr/bin/python3 -m compliance_suite.cli report --server "$zb_url/ga4gh/tes/" \
      --version 1.1.0 --output_path "$logs") >"$logs/suite.log" 2>&1 || true
  if [ -f "$logs/report.json" ]; then
    suite_result=$(python3 - "$logs/report.json" <<'PY'
import json, sys
phases = json.load(open(sys.argv[1]))["phases"]
passed = sum(1 for p in phases if p["status"] == "PASS")
failed = [p["phase_name"].rsplit("/", 1)[-1] for p in phases if p["status"] != "PASS"]
print(f"{passed} of {len(phases)} passed" + (f" (not: {', '.join(failed)})" if failed else ""))
PY
)
    suite_result="$suite_result in $(zb_seconds_since "$t0") s"
  else
    suite_result="failed to run (see $logs/suite.log)"
  fi
fi

# ---- Snakemake --------------------------------------------------------------
if wants snakemake; then
  echo "running a Snakemake workflow through TES" >&2
  wf="$share/snakemake"
  mkdir -p "$wf"
  cat > "$wf/Snakefile" <<'SMK'
rule all:
    input: "counted.txt"

rule greet:
    output: "greeting.txt"
    shell: "echo hello from a TES task > {output}"

rule count:
    input: "greeting.txt"
    output: "counted.txt"
    shell: "wc -w < {input} > {output}"
SMK
  t0=$(date +%s%N)
  if (cd "$wf" && snakemake --tes "$zb_url" --jobs 2 --latency-wait 5) >"$logs/snakemake.log" 2>&1 &&
     [ "$(tr -d ' \n' < "$wf/counted.txt" 2>/dev/null)" = 5 ]; then
    snakemake_result="ok ($(zb_seconds_since "$t0") s, counted.txt: $(tr -d ' \n' < "$wf/counted.txt") words)"
  else
    snakemake_result="failed: $(grep -m1 -E 'Error|error|failed' "$logs/snakemake.log" || tail -1 "$logs/snakemake.log")"
  fi
fi

# ---- Snakemake: reads to an indexed BAM -------------------------------------
if wants snakemake-align; then
  echo "running Snakemake's alignment workflow through TES" >&2
  run_align "$share/snakemake-align"
  align_result=$align_summary
fi

# ---- Toil -------------------------------------------------------------------
# Toil's TES batch system hands each task its file job store as a DIRECTORY
# input at the same path and expects the worker's writes there to reach the
# leader: it needs the job store mounted, shared and writable. The node
# copies inputs into the task's own directory, so the worker's updates stay
# in the copy and the leader issues the same job again; the run is given
# TOIL_SECONDS (default 120) and the re-issues are counted.
if wants toil; then
  echo "running a Toil workflow through TES" >&2
  wf="$share/toil"
  mkdir -p "$wf"
  cat > "$wf/workflow.py" <<'PYW'
# Two jobs: the first makes a greeting, its child counts its words; the
# count is the workflow's result.
from toil.common import Toil
from toil.job import Job


def greet(job):
    return job.addChildJobFn(count, "hello from a TES task").rv()


def count(job, text):
    return len(text.split())


if __name__ == "__main__":
    options = Job.Runner.getDefaultArgumentParser().parse_args()
    with Toil(options) as toil:
        print("words:", toil.start(Job.wrapJobFn(greet)))
PYW
  t0=$(date +%s%N)
  rc=0
  (cd "$wf" && timeout "${TOIL_SECONDS:-120}" /usr/bin/python3 workflow.py "file:$wf/jobstore" \
      --batchSystem tes --tesEndpoint "$zb_url" --disableCaching --logLevel INFO) \
    >"$logs/toil.log" 2>&1 || rc=$?
  issued=$(grep -c "Issued job 'greet'" "$logs/toil.log" || true)
  # The states the node gave Toil's tasks (named after the job).
  states=$(curl -fsS "$tes/tasks?page_size=2047&name_prefix=%27greet%27" | python3 -c '
import collections, json, sys
c = collections.Counter(t["state"] for t in json.load(sys.stdin)["tasks"])
print(", ".join(f"{n} {s}" for s, n in sorted(c.items())))')
  if [ "$rc" = 0 ] && grep -q "^words: 5$" "$logs/toil.log"; then
    toil_result="ok ($(zb_seconds_since "$t0") s, words: 5)"
  elif [ "$rc" = 124 ]; then
    toil_result="failed: no result in ${TOIL_SECONDS:-120} s; job 'greet' issued $issued times, its tasks $states "
  else
    toil_result="failed (exit $rc): $(grep -m1 -E 'Error|error' "$logs/toil.log" || tail -1 "$logs/toil.log")"
  fi
fi

# ---- Snakemake's alignment through Slurm ----------------------------------
# The daemon is stopped and started again on the same data directory and
# volume, now with the Slurm executor and the cluster's SLURM_CONF.
if wants snakemake-align-slurm; then
  echo "starting a private Slurm cluster" >&2
  mkfifo "$zb_work/cluster.in"
  "$zb_build_dir/bin/slurm_cluster_bench" -hold <"$zb_work/cluster.in" >"$logs/cluster.log" 2>&1 &
  cluster_pid=$!
  exec {cluster_fd}>"$zb_work/cluster.in"
  until grep -q '^export SLURM_CONF=' "$logs/cluster.log"; do
    if ! kill -0 "$cluster_pid" 2>/dev/null; then
      echo "the Slurm cluster did not start:" >&2
      cat "$logs/cluster.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  slurm_conf=$(sed -n 's/^export SLURM_CONF=//p' "$logs/cluster.log" | head -n1)
  zb_stop_daemon
  python3 - "$zb_work/config.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["executor"] = {"kind": "slurm", "partition": "debug"}
json.dump(c, open(sys.argv[1], "w"), indent=2)
PY
  zb_start_daemon "SLURM_CONF=$slurm_conf"
  echo "zavik-server on $zb_url with the Slurm executor" >&2
  echo "running Snakemake's alignment workflow through TES and Slurm" >&2
  run_align "$share/snakemake-align-slurm" "$slurm_conf"
  align_slurm_result=$align_summary
fi

echo
echo "TES clients against zavik-server (Apptainer stand-in)"
echo "  suite: $suite_result"
echo "  snakemake: $snakemake_result"
echo "  snakemake-align: $align_result"
echo "  toil: $toil_result"
wants snakemake-align-slurm && echo "  snakemake-align-slurm: $align_slurm_result"
true
