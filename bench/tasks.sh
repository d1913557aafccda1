#!/usr/bin/env bash
# What running short tasks through the node costs: N tasks of one step,
# `samtools --version` in the samtools image through the Apptainer stand-in,
# submitted as JSON to POST /v1/jobs/submit/task of zavik-server with a
# policy letting 4 run at once; in the same run, as the reference, the exact
# `apptainer exec ...` command line the node ran for such a step (recorded
# by the `apptainer` wrapper on PATH, with its APPTAINER_ variables), run N
# times straight by `xargs -P 4` through the same wrapper and stand-in.
# Three rounds, interleaved; medians are printed.
#
# Throughput is N over the time from the first submission until the node
# shows every task completed (polled every 50 ms); the reference is N over
# the time xargs took. Target: node/reference >= 0.9.
# One task's added latency is the time from sending its submission until
# its status reads "completed" (polled every 2 ms, the node otherwise
# idle), less the time the same command takes run straight; medians of 20
# each. Target: <= 75 ms.
#
#   sudo bash bench/tasks.sh [N]   (default 200)
#
# Needs root (loop mount). Builds in ${BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/daemon_lib.sh
zb_require_root
n=${1:-200}
zb_build
zb_traps
ZB_EXEC_SLEEP=0 zb_setup 2G

zb_task_standin

zb_start_daemon
GiB=1073741824
zb_prepare_node "{\"cpu_threads\": 4, \"memory_bytes\": $((4 * GiB)), \"storage_bytes\": $GiB, \"max_concurrent_jobs\": 4}"
zb_api POST /v1/containers/samtools/pull >/dev/null

ZB_BENCH_DIR="$PWD/bench" python3 - "$zb_port" "$n" "$zb_work" <<'PY'
import http.client, json, os, statistics, subprocess, sys, time
sys.path.insert(0, os.environ["ZB_BENCH_DIR"])
import task_reference

port, n, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
task = json.dumps({"steps": [{"image": "samtools", "command": ["samtools", "--version"]}],
                   "resources": {"threads": 1, "memory_bytes": 256 << 20,
                                 "storage_bytes": 4 << 20}})
conn = http.client.HTTPConnection("127.0.0.1", port)

def call(method, path, body=None):
    headers = {"Content-Type": "application/json"} if body else {}
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    if r.status // 100 != 2:
        sys.exit(f"{method} {path} answered {r.status}: {data.decode()}")
    return json.loads(data)

def submit():
    return call("POST", "/v1/jobs/submit/task", task)["id"]

def wait_one(job, every):
    while True:
        s = call("GET", f"/v1/jobs/{job}/status")["status"]
        if s == "completed":
            return
        if s in ("failed", "cancelled"):
            sys.exit(f"task {job} ended {s}")
        time.sleep(every)

# One task with the wrapper recording the command line the node runs.
open(os.path.join(work, "record"), "w").close()
wait_one(submit(), 0.01)
argv, env, lines = task_reference.recorded(work, n)

def straight_once():
    t0 = time.perf_counter()
    subprocess.run(["apptainer"] + argv, env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0

def reference():
    return task_reference.reference(lines, env, n)

def node():
    before = {j["id"] for j in call("GET", "/v1/jobs")}
    t0 = time.perf_counter()
    ids = {submit() for _ in range(n)}
    submitted = time.perf_counter() - t0
    while True:
        jobs = [j for j in call("GET", "/v1/jobs") if j["id"] in ids]
        bad = [j for j in jobs if j["status"] in ("failed", "cancelled")]
        if bad:
            sys.exit(f"task {bad[0]['id']} ended {bad[0]['status']}: {bad[0].get('error')}")
        if len(jobs) == n and all(j["status"] == "completed" for j in jobs):
            break
        time.sleep(0.05)
    return n / (time.perf_counter() - t0), submitted

refs, nodes, submits = [], [], []
for _ in range(3):
    refs.append(reference())
    rate, sub = node()
    nodes.append(rate)
    submits.append(sub)

own, lat = [], []
for _ in range(20):
    own.append(straight_once())
    t0 = time.perf_counter()
    wait_one(submit(), 0.002)
    lat.append(time.perf_counter() - t0)

ref, nd = statistics.median(refs), statistics.median(nodes)
own_s, lat_s = statistics.median(own), statistics.median(lat)
print()
print(f"{n} tasks of one step ({' '.join(argv[-2:])}), 4 at once; medians of 3 rounds")
print(f"  straight, xargs -P 4 (reference): {ref:7.1f} runs/s   rounds: "
      + ", ".join(f"{r:.1f}" for r in refs))
print(f"  through the node:                 {nd:7.1f} tasks/s  rounds: "
      + ", ".join(f"{r:.1f}" for r in nodes)
      + f" (submitting the {n} took {statistics.median(submits):.2f} s)")
print(f"  throughput ratio node/reference: {nd / ref:.2f} (target >= 0.9)")
print()
print(f"one task alone, medians of 20: submission to completed {lat_s * 1000:.1f} ms;"
      f" the same command run straight {own_s * 1000:.1f} ms")
print(f"  added latency: {(lat_s - own_s) * 1000:.1f} ms (target <= 75 ms)")
PY
