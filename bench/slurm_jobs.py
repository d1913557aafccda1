"""Submits N fastp jobs one after another and times each until it has ended;
run by bench/slurm.sh, which prepares the node, the cluster and the input.

  slurm_jobs.py node [-serial] URL INPUT N OUT.json
      through zavik-server: POST /v1/jobs/submit/fastp (multipart, the
      input uploaded), ended when GET /v1/jobs lists the job "completed".
  slurm_jobs.py raw [-serial] SCRIPT NODE_DIR DIR INPUT N OUT.json
      straight to Slurm: for each job a directory under DIR holding a copy
      of INPUT, the batch script SCRIPT with NODE_DIR (the job directory it
      was written for) and the node's status directory of that job replaced
      by the new one, and sbatch with the options
      the node passes; ended when squeue shows the job in a final state.

Each job asks one CPU and ZB_JOB_MEMORY_MIB MiB (2048 when unset), which
bench/slurm.sh sizes from the partition and the machine.

Both modes poll every POLL seconds (0.05) in one thread beside the
submissions: squeue (-t all, so ended jobs are listed too) in both, to see
each job's Slurm state, and in node mode GET /v1/jobs as well. Writes one
record per job: the times (seconds from the first submission) its
submission started and returned, it was first listed by squeue, first seen
running there, first seen in a final Slurm state, and first seen ended by
the bench; in node mode also the start and end times of the node's record. Exits 1 when a
job does not end well, or not within the time limit.
"""
import calendar
import http.client
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse

MEMORY_MIB = int(os.environ.get("ZB_JOB_MEMORY_MIB", "2048"))

POLL = 0.05
LIMIT = 900  # seconds for the whole batch
FINAL = {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "OUT_OF_MEMORY", "NODE_FAIL",
         "PREEMPTED", "BOOT_FAIL", "DEADLINE"}


def squeue():
    """{job name: (Slurm ID, state)} of every job the controller holds."""
    r = subprocess.run(["squeue", "-h", "-t", "all", "-o", "%i %j %T"],
                       capture_output=True, text=True)
    jobs = {}
    for line in r.stdout.splitlines():
        f = line.split()
        if len(f) == 3:
            jobs[f[1]] = (f[0], f[2])
    return jobs


class Poller(threading.Thread):
    """Notes the first time each named job shows up in squeue, shows a final
    state there, and (through ended, which returns {name: ok}) has ended."""

    def __init__(self, t0, ended):
        super().__init__(daemon=True)
        self.t0, self.ended = t0, ended
        self.listed, self.running, self.final, self.done, self.states = {}, {}, {}, {}, {}
        self.names = set()
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def watch(self, name):
        with self.lock:
            self.names.add(name)

    def run(self):
        polls = 0
        while not self.stop.is_set():
            now = time.monotonic() - self.t0
            with self.lock:
                names = set(self.names)
            for name, (sid, state) in squeue().items():
                if name not in names:
                    continue
                self.listed.setdefault(name, now)
                self.states[name] = (sid, state)
                if state not in ("PENDING", "CONFIGURING"):
                    self.running.setdefault(name, now)
                if state in FINAL:
                    self.final.setdefault(name, now)
            if self.ended:
                # Only the jobs Slurm has listed, so that the polling costs
                # the daemon little; all of them once a second, to catch a
                # job that failed before sbatch.
                polls += 1
                waiting = names - self.done.keys()
                if polls % 20:
                    waiting &= self.listed.keys()
                for name, ok in self.ended(waiting).items():
                    self.done[name] = (now, ok)
            time.sleep(POLL)


def node_ended(url):
    u = urllib.parse.urlparse(url)

    def get(path):
        c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
        c.request("GET", path)
        answer = json.loads(c.getresponse().read())
        c.close()
        return answer

    def ended(names):
        # A few jobs one by one; many in one listing.
        if len(names) > 4:
            jobs = get("/v1/jobs")
        else:
            jobs = [get(f"/v1/jobs/{name}/status") for name in names]
        out = {}
        for j in jobs:
            if j["id"] in names and j["status"] in ("completed", "failed", "cancelled"):
                out[j["id"]] = j["status"] == "completed"
        return out
    return ended


def record_times(url, jobs, t0):
    """Adds the times the node wrote into each job's record (started: its run
    began, before sbatch; finished: its end was known, before publication),
    in seconds on the bench's clock."""
    offset = time.time() - time.monotonic()
    u = urllib.parse.urlparse(url)
    for j in jobs:
        c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
        c.request("GET", f"/v1/jobs/{j['name']}")
        m = json.loads(c.getresponse().read())
        c.close()
        m = m.get("metadata", m)
        for key in ("started_at", "finished_at"):
            j[key.split("_")[0]] = wall(m.get(key)) - offset - t0 if m.get(key) else None


def wall(stamp):
    """Seconds since the epoch of an RFC 3339 UTC time with nanoseconds."""
    day, frac = stamp.rstrip("Z"), "0"
    if "." in day:
        day, frac = day.split(".")
    return calendar.timegm(time.strptime(day, "%Y-%m-%dT%H:%M:%S")) + float("0." + frac)


def submit_node(url, data):
    boundary = "zavikbenchboundary"
    parts = []
    for k, v in (("threads", "1"), ("memory_bytes", str(MEMORY_MIB << 20)),
                 ("storage_bytes", str(64 << 20)), ("workspace_id", "bench"),
                 ("project_id", "slurm")):
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
                     .encode())
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="input"; '
                 f'filename="sample.fastq"\r\nContent-Type: application/octet-stream\r\n\r\n'
                 .encode() + data + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    body = b"".join(parts)
    u = urllib.parse.urlparse(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
    c.request("POST", "/v1/jobs/submit/fastp", body,
              {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    r = c.getresponse()
    answer = r.read()
    c.close()
    if r.status != 202:
        sys.exit(f"submission answered {r.status}: {answer.decode(errors='replace')}")
    return json.loads(answer)["id"]


def submit_raw(script, node_dir, directory, data, i):
    # Unique among the cluster's jobs, which squeue lists by name.
    name = f"{os.path.basename(directory)}-{i:03d}"
    job_dir = os.path.join(directory, name)
    os.makedirs(job_dir)
    with open(os.path.join(job_dir, "input.fastq"), "wb") as f:
        f.write(data)
    path = os.path.join(directory, name + ".sh")
    # The node's script leaves its exit status in the node's own directory
    # beside the job directories; a raw job leaves it in its job directory.
    status_dir = os.path.join(os.path.dirname(node_dir), ".zavik-node", "slurm",
                              os.path.basename(node_dir))
    with open(path, "w") as f:
        f.write(script.replace(status_dir, job_dir).replace(node_dir, job_dir))
    t = time.monotonic()
    r = subprocess.run(["sbatch", "--parsable", f"--job-name={name}", "--partition=debug",
                        "--cpus-per-task=1", f"--mem={MEMORY_MIB}M",
                        f"--output={job_dir}/job.log", "--open-mode=append", path],
                       capture_output=True, text=True)
    sbatch_s = time.monotonic() - t
    os.unlink(path)
    if r.returncode != 0:
        sys.exit(f"sbatch: {r.stderr.strip()}")
    return name, sbatch_s


def main():
    # "-serial" after the mode: each job is submitted once the one before
    # has ended, so no job waits for another.
    serial = sys.argv[2] == "-serial"
    if serial:
        del sys.argv[2]
    mode = sys.argv[1]
    if mode == "node":
        url, input_path, n, out = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
        ended = node_ended(url)
    else:
        script_path, node_dir, directory, input_path, n, out = sys.argv[2:8]
        n = int(n)
        script = open(script_path).read()
        ended = None  # a raw job has ended once squeue shows a final state
    data = open(input_path, "rb").read()
    t0 = time.monotonic()
    poller = Poller(t0, ended)
    poller.start()
    done = poller.done if mode == "node" else poller.final
    jobs = []
    for i in range(n):
        start = time.monotonic() - t0
        sbatch_s = None
        if mode == "node":
            name = submit_node(url, data)
        else:
            name, sbatch_s = submit_raw(script, node_dir, directory, data, i)
        poller.watch(name)
        jobs.append({"name": name, "submit": start, "returned": time.monotonic() - t0,
                     "sbatch": sbatch_s})
        while serial and name not in done and time.monotonic() - t0 < LIMIT:
            time.sleep(POLL / 5)
    names = {j["name"] for j in jobs}
    while set(done) != names and time.monotonic() - t0 < LIMIT:
        time.sleep(POLL)
    poller.stop.set()
    poller.join()
    bad = []
    for j in jobs:
        name = j["name"]
        j["slurm_id"], j["state"] = poller.states.get(name, ("", ""))
        j["listed"] = poller.listed.get(name)
        j["running"] = poller.running.get(name)
        j["slurm_end"] = poller.final.get(name)
        if mode == "node":
            j["end"], ok = poller.done.get(name, (None, False))
        else:
            j["end"] = j["slurm_end"]
            status = os.path.join(directory, name, "zavik-exit-status")
            ok = j["state"] == "COMPLETED" and os.path.exists(status) and \
                open(status).read().strip() == "0"
        if j["end"] is None or not ok:
            bad.append(f"{name} (slurm {j['slurm_id']} {j['state']})")
    if mode == "node":
        record_times(url, jobs, t0)
    json.dump(jobs, open(out, "w"), indent=1)
    if bad:
        sys.exit(f"{len(bad)} of {n} jobs did not complete: {', '.join(bad[:5])}")


if __name__ == "__main__":
    main()
