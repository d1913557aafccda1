#!/usr/bin/env bash
# The Task Execution Service at the scale of a lab's workflow manager, all
# figures from one run of zavik-server on a loop-mounted ext4 volume:
#
#  1. N trivial tasks (one step, `samtools --version` in the samtools image
#     through the Apptainer stand-in), 4 at once, submitted as TES tasks to
#     POST /ga4gh/tes/v1/tasks and polled with GET /ga4gh/tes/v1/tasks
#     (view MINIMAL, every 50 ms) until all are COMPLETE; beside them the
#     same tasks through the node's own route (POST /v1/jobs/submit/task,
#     polled with GET /v1/jobs) and, as the reference, the exact
#     `apptainer exec ...` command line the node ran for such a step
#     (recorded by the `apptainer` wrapper on PATH with its APPTAINER_
#     variables) run N times straight by `xargs -P 4`, as bench/tasks.sh
#     does. Three rounds, interleaved; medians. Target: TES/reference >= 0.9.
#  2. The node filled to T tasks (submitted through TES while it drains, so
#     none runs), then GET /ga4gh/tes/v1/tasks?view=MINIMAL&page_size=2047:
#     the first page (median of 20) and every page walked by its tokens
#     (median of 5). Target: < 100 ms each.
#  3. GET /ga4gh/tes/v1/tasks/ID?view=MINIMAL under wrk (2 threads, 32
#     connections) beside GET /health of the same daemon. Target: >= 5,000
#     requests/s.
#  4. The daemon restarted with the T tasks: its start (until /health
#     answers) and the list again, which must still hold all T.
#
#   sudo bash bench/tes.sh [N] [T] [seconds-per-wrk-run]   (defaults 200, 10000, 10)
#
# Needs root (loop mount). Builds in ${BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/daemon_lib.sh
zb_require_root
n=${1:-200}
total=${2:-10000}
secs=${3:-10}
zb_build
zb_traps
ZB_EXEC_SLEEP=0 zb_setup 4G

zb_task_standin

zb_start_daemon
GiB=1073741824
zb_prepare_node "{\"cpu_threads\": 4, \"memory_bytes\": $((4 * GiB)), \"storage_bytes\": $((2 * GiB)), \"max_concurrent_jobs\": 4}"
zb_api POST /v1/containers/samtools/pull >/dev/null

# 1 and 2: throughput, then the node filled while it drains.
ZB_BENCH_DIR="$PWD/bench" python3 - "$zb_port" "$n" "$total" "$zb_work" <<'PY'
import http.client, json, os, statistics, subprocess, sys, threading, time
sys.path.insert(0, os.environ["ZB_BENCH_DIR"])
import task_reference

port, n, total, work = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
TES = "/ga4gh/tes/v1"
own_task = json.dumps({"steps": [{"image": "samtools", "command": ["samtools", "--version"]}],
                       "resources": {"threads": 1, "memory_bytes": 256 << 20,
                                     "storage_bytes": 4 << 20}})
tes_task = json.dumps({"name": "bench", "tags": {"bench": "tes"},
                       "executors": [{"image": "samtools", "command": ["samtools", "--version"]}],
                       "resources": {"cpu_cores": 1, "ram_gb": 0.25, "disk_gb": 0.004}})
conn = http.client.HTTPConnection("127.0.0.1", port)

def call(method, path, body=None, c=None):
    c = c or conn
    headers = {"Content-Type": "application/json"} if body else {}
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    if r.status // 100 != 2:
        sys.exit(f"{method} {path} answered {r.status}: {data.decode()}")
    return json.loads(data)

def submit_own(c=None):
    return call("POST", "/v1/jobs/submit/task", own_task, c)["id"]

def submit_tes(c=None):
    return call("POST", TES + "/tasks", tes_task, c)["id"]

def tes_states():
    out, token = {}, ""
    while True:
        page = call("GET", f"{TES}/tasks?view=MINIMAL&page_size=2047"
                    + (f"&page_token={token}" if token else ""))
        for t in page["tasks"]:
            out[t["id"]] = t["state"]
        token = page.get("next_page_token", "")
        if not token:
            return out

# One task with the wrapper recording the command line the node runs.
open(os.path.join(work, "record"), "w").close()
first = submit_own()
while call("GET", f"/v1/jobs/{first}/status")["status"] != "completed":
    time.sleep(0.01)
argv, env, lines = task_reference.recorded(work, n)

def reference():
    return task_reference.reference(lines, env, n)

def own_route():
    t0 = time.perf_counter()
    ids = {submit_own() for _ in range(n)}
    while True:
        jobs = [j for j in call("GET", "/v1/jobs") if j["id"] in ids]
        bad = [j for j in jobs if j["status"] in ("failed", "cancelled", "rejected")]
        if bad:
            sys.exit(f"task {bad[0]['id']} ended {bad[0]['status']}: {bad[0].get('error')}")
        if len(jobs) == n and all(j["status"] == "completed" for j in jobs):
            return n / (time.perf_counter() - t0)
        time.sleep(0.05)

def tes_route():
    t0 = time.perf_counter()
    ids = {submit_tes() for _ in range(n)}
    while True:
        states = tes_states()
        mine = [states.get(i) for i in ids]
        bad = [s for s in mine if s not in (None, "QUEUED", "INITIALIZING", "RUNNING", "COMPLETE")]
        if bad:
            sys.exit(f"a task ended {bad[0]}")
        if all(s == "COMPLETE" for s in mine):
            return n / (time.perf_counter() - t0)
        time.sleep(0.05)

refs, owns, tess = [], [], []
for _ in range(3):
    refs.append(reference())
    tess.append(tes_route())
    owns.append(own_route())
ref, own, tes = statistics.median(refs), statistics.median(owns), statistics.median(tess)
print()
print(f"{n} tasks of one step ({' '.join(argv[-2:])}), 4 at once; medians of 3 rounds")
print(f"  straight, xargs -P 4 (reference):  {ref:7.1f} runs/s   rounds: "
      + ", ".join(f"{r:.1f}" for r in refs))
print(f"  through TES (POST /tasks, polled): {tes:7.1f} tasks/s  rounds: "
      + ", ".join(f"{r:.1f}" for r in tess))
print(f"  through the node's own route:      {own:7.1f} tasks/s  rounds: "
      + ", ".join(f"{r:.1f}" for r in owns))
print(f"  TES/reference: {tes / ref:.2f} (target >= 0.9); own route/reference: {own / ref:.2f}")

# The node filled to `total` tasks while it drains: they stay queued.
call("POST", "/v1/node/drain", json.dumps({"draining": True}))
missing = total - len(tes_states())
t0 = time.perf_counter()
def filler(k):
    c = http.client.HTTPConnection("127.0.0.1", port)
    for _ in range(k):
        submit_tes(c)
workers = 8
threads = [threading.Thread(target=filler, args=(missing // workers + (i < missing % workers),))
           for i in range(workers)]
for t in threads: t.start()
for t in threads: t.join()
took = time.perf_counter() - t0
listed = len(tes_states())
print()
print(f"{missing} tasks submitted through TES while draining in {took:.1f} s "
      f"({missing / took:.0f}/s, {workers} connections); the node lists {listed}")
if listed != total:
    sys.exit(f"the node lists {listed} tasks, not {total}")
PY

# 2 and 3: the list and the get at that size.
list_figures() { # label
  python3 - "$zb_port" "$1" <<'PY'
import http.client, json, statistics, sys, time
port, label = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPConnection("127.0.0.1", port)
def get(path):
    t0 = time.perf_counter()
    conn.request("GET", path)
    r = conn.getresponse()
    data = r.read()
    took = time.perf_counter() - t0
    if r.status != 200:
        sys.exit(f"GET {path} answered {r.status}: {data[:200]}")
    return data, took
base = "/ga4gh/tes/v1/tasks?view=MINIMAL&page_size=2047"
get(base)
firsts = [get(base)[1] for _ in range(20)]
walks, count, pages = [], 0, 0
for _ in range(5):
    spent, token, count, pages = 0.0, "", 0, 0
    while True:
        data, took = get(base + (f"&page_token={token}" if token else ""))
        spent += took
        page = json.loads(data)
        count += len(page["tasks"])
        pages += 1
        token = page.get("next_page_token", "")
        if not token:
            break
    walks.append(spent)
first = statistics.median(firsts) * 1000
walk = statistics.median(walks) * 1000
print(f"GET /tasks?view=MINIMAL&page_size=2047, {count} tasks ({label}):")
print(f"  first page {first:.1f} ms (p90 {sorted(firsts)[17] * 1000:.1f}; target < 100 ms);"
      f" all {pages} pages walked {walk:.1f} ms (target < 100 ms)")
PY
}
list_figures "running daemon"

id=$(curl -fsS "$zb_url/ga4gh/tes/v1/tasks?page_size=1" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["tasks"][0]["id"])')
run() { # label url key -> prints "label rps p50 p90 p99"
  wrk -t2 -c32 -d"${secs}s" --latency "$2" > "$zb_work/wrk.out"
  local rps p50 p90 p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$zb_work/wrk.out")
  p50=$(awk '$1=="50%" {print $2}' "$zb_work/wrk.out")
  p90=$(awk '$1=="90%" {print $2}' "$zb_work/wrk.out")
  p99=$(awk '$1=="99%" {print $2}' "$zb_work/wrk.out")
  if grep -q 'Non-2xx' "$zb_work/wrk.out"; then
    echo "$1: $(grep 'Non-2xx' "$zb_work/wrk.out")" >&2
  fi
  printf '%-44s %12s %10s %10s %10s\n' "$1" "$rps" "$p50" "$p90" "$p99"
  echo "$rps" > "$zb_work/rps.$3"
}
echo
printf '%-44s %12s %10s %10s %10s\n' "wrk -t2 -c32, $total tasks in the node" "req/s" "p50" "p90" "p99"
run "GET /health (reference)" "$zb_url/health" health
run "GET /tasks/ID?view=MINIMAL" "$zb_url/ga4gh/tes/v1/tasks/$id?view=MINIMAL" get
run "GET /tasks/ID?view=BASIC" "$zb_url/ga4gh/tes/v1/tasks/$id?view=BASIC" basic
echo "get MINIMAL: $(cat "$zb_work/rps.get") req/s (target >= 5000)"

# 4: a restart finds them all.
echo
zb_stop_daemon
zb_start_daemon
echo "restart with $total tasks: /health after $zb_start_seconds s"
list_figures "after the restart"
