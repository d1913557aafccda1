# Shared by bench/submit.sh and bench/scheduler.sh (sourced, not run): builds
# the daemon, prepares a loop-mounted ext4 volume as main storage, starts and
# stops zavik-server on a throw-away configuration, and a few measuring helpers.
# Everything it starts is stopped by PID and everything it mounts is unmounted
# by zb_cleanup, which the caller installs with zb_traps.
#
# The caller sets `set -euo pipefail` and runs from the repository root.

zb_work=""
zb_volume=""
zb_daemon_pid=""
zb_port=""
zb_other_pids=()

zb_require_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "$0 needs root (it loop-mounts an ext4 volume)" >&2
    exit 1
  fi
}

# Builds zavik-server and the Apptainer stand-in in ${BUILD_DIR:-build}.
zb_build() {
  zb_build_dir=${BUILD_DIR:-build}
  cmake -S . -B "$zb_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$zb_build_dir" -j"$(nproc)" --target zavik-server apptainer-standin >/dev/null
  zb_server="$PWD/$zb_build_dir/bin/zavik-server"
}

# zb_build_floor: compiles bench/floor_bench.cc (the least a program does to
# take an input over loopback: receive, write, hash, optionally fsync) into
# $zb_work/floor_bench, named by zb_floor. Call after zb_setup.
zb_build_floor() {
  zb_floor="$zb_work/floor_bench"
  g++ -O2 -std=c++2b bench/floor_bench.cc -o "$zb_floor" -lcrypto -lpthread
}

# zb_wait_listening PORT PID: waits up to 10 s until something listens on
# 127.0.0.1:PORT; fails if PID ends first or nothing listens in time.
zb_wait_listening() {
  local deadline=$(( $(date +%s) + 10 ))
  until ss -Htln "sport = :$1" | grep -q .; do
    if ! kill -0 "$2" 2>/dev/null; then
      echo "process $2 ended before listening on port $1" >&2
      return 1
    fi
    if [ "$(date +%s)" -gt "$deadline" ]; then
      echo "nothing listens on port $1 after 10 s" >&2
      return 1
    fi
    sleep 0.02
  done
}

# zb_traps: cleanup on exit, also when the script is interrupted or
# terminated (a signal then ends the script through exit, which runs the EXIT
# trap).
zb_traps() {
  trap zb_cleanup EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

zb_cleanup() {
  zb_stop_daemon
  local p
  for p in "${zb_other_pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ -n "$zb_volume" ] && mountpoint -q "$zb_volume"; then
    umount "$zb_volume" || umount -l "$zb_volume" || true
  fi
  [ -n "$zb_work" ] && rm -rf "$zb_work"
  return 0
}

zb_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# zb_setup SIZE: a work directory in /tmp, a sparse ext4 image of SIZE mounted
# at $zb_volume with the role directories the daemon falls back to, the
# Apptainer stand-in first on PATH (see below), a tool manifest
# pinning fastp and a daemon configuration on a free port.
zb_setup() {
  zb_work=$(mktemp -d /tmp/zavik-bench-XXXXXX)
  truncate -s "$1" "$zb_work/volume.img"
  mkfs.ext4 -q -F "$zb_work/volume.img"
  zb_volume="$zb_work/volume"
  mkdir -p "$zb_volume"
  mount -o loop "$zb_work/volume.img" "$zb_volume"
  mkdir -p "$zb_volume/"{jobs,workspace,containers,cache}

  # Always the stand-in, even where Apptainer is installed: these benchmarks
  # measure the daemon, never fastp. Its `exec` sleeps (ZB_EXEC_SLEEP seconds,
  # default 3600) instead of running fastp, so an admitted job holds its slot
  # until it is cancelled; `pull` does not sleep.
  mkdir -p "$zb_work/bin"
  cat > "$zb_work/bin/apptainer" <<SH
#!/bin/sh
if [ "\$1" = exec ]; then
  ZAVIK_STANDIN_SLEEP=${ZB_EXEC_SLEEP:-3600}
  export ZAVIK_STANDIN_SLEEP
fi
exec "$PWD/$zb_build_dir/bin/apptainer-standin" "\$@"
SH
  chmod 0755 "$zb_work/bin/apptainer"
  export PATH="$zb_work/bin:$PATH"

  zb_port=$(zb_free_port)
  cat > "$zb_work/tools.json" <<JSON
{"version": 1, "tools": [
  {"id": "fastp", "name": "fastp", "category": "qc", "enabled": true, "open_source": true,
   "executables": ["fastp"],
   "container": {"provider": "biocontainers", "package": "fastp",
                 "image": "docker://registry.example/biocontainers/fastp:0.23.4", "version": "0.23.4"}}]}
JSON
  cat > "$zb_work/config.json" <<JSON
{
  "server_name": "bench-node",
  "api_base_url": "http://127.0.0.1:9",
  "listen_address": "127.0.0.1:$zb_port",
  "data_dir": "$zb_work/data",
  "tools_manifest": "$zb_work/tools.json",
  "mode": "local"
}
JSON
  zb_url="http://127.0.0.1:$zb_port"
}

# zb_start_daemon [VAR=value...]: starts zavik-server with the given extra
# environment and waits up to
# ${ZB_START_TIMEOUT:-60} seconds for /health. Sets zb_daemon_pid and
# zb_start_seconds (launch until the first good /health).
zb_start_daemon() {
  local t0 deadline
  t0=$(date +%s%N)
  env "$@" "$zb_server" -config "$zb_work/config.json" 2>>"$zb_work/server.log" &
  zb_daemon_pid=$!
  deadline=$(( $(date +%s) + ${ZB_START_TIMEOUT:-60} ))
  until curl -fsS "$zb_url/health" >/dev/null 2>&1; do
    if ! kill -0 "$zb_daemon_pid" 2>/dev/null; then
      echo "zavik-server exited during start; its log:" >&2
      cat "$zb_work/server.log" >&2
      exit 1
    fi
    if [ "$(date +%s)" -gt "$deadline" ]; then
      echo "zavik-server did not answer /health within ${ZB_START_TIMEOUT:-60} s" >&2
      exit 1
    fi
    sleep 0.05
  done
  zb_start_seconds=$(zb_seconds_since "$t0")
}

# Stops the daemon with SIGTERM. The daemon ends without waiting for the
# processes of running jobs (or of a pull in progress), which then live on
# with the volume busy; each runs in a process group of its own, named by its
# PID, so the groups of the daemon's children are killed after it has gone.
zb_stop_daemon() {
  if [ -n "$zb_daemon_pid" ]; then
    local children c
    children=$(ps -o pid=,comm= --ppid "$zb_daemon_pid" 2>/dev/null |
      awk '$2 ~ /^(apptainer|bwrap|sh$)/ { print $1 }' || true)
    kill "$zb_daemon_pid" 2>/dev/null || true
    wait "$zb_daemon_pid" 2>/dev/null || true
    for c in $children; do
      kill -KILL -- "-$c" 2>/dev/null || true
    done
    zb_daemon_pid=""
  fi
}

# zb_seconds_since T0_NS: seconds elapsed since a `date +%s%N` reading.
zb_seconds_since() {
  awk -v ns=$(( $(date +%s%N) - $1 )) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

# zb_api METHOD PATH [JSON]: calls the daemon; prints the body; fails with the
# body on a status outside 2xx.
zb_api() {
  local out code
  out=$(mktemp "$zb_work/api-XXXXXX")
  if [ $# -ge 3 ]; then
    code=$(curl -sS -o "$out" -w '%{http_code}' -X "$1" -H 'Content-Type: application/json' \
      --data-binary "$3" "$zb_url$2")
  else
    code=$(curl -sS -o "$out" -w '%{http_code}' -X "$1" "$zb_url$2")
  fi
  if [ "${code:0:1}" != 2 ]; then
    echo "$1 $2 answered $code: $(cat "$out")" >&2
    rm -f "$out"
    return 1
  fi
  cat "$out"
  rm -f "$out"
}

# zb_json_field KEY: the value of a top-level key of the JSON on stdin.
zb_json_field() {
  python3 -c 'import json,sys; v=json.load(sys.stdin).get(sys.argv[1]); print("" if v is None else v)' "$1"
}

# zb_prepare_node POLICY_JSON: main storage on the volume, the policy, and the
# pinned fastp image pulled (through the stand-in when no apptainer exists).
zb_prepare_node() {
  zb_api PUT /v1/storage "{\"path\": \"$zb_volume\"}" >/dev/null
  zb_api PUT /v1/resources "$1" >/dev/null
  zb_api POST /v1/containers/fastp/pull >/dev/null
}

# zb_cpu_ticks PID: "own children": clock ticks of CPU the process used itself
# (utime+stime) and what its reaped children used (cutime+cstime).
zb_cpu_ticks() {
  # The command name (field 2) may hold blanks: count fields after its ')'.
  sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13, $14 + $15 }'
}

# zb_median A B C...: the median of the numbers given.
zb_median() {
  python3 -c 'import statistics,sys; print(f"{statistics.median(map(float, sys.argv[1:])):.3f}")' "$@"
}

# For the task benches: "apptainer" on PATH is the stand-in, recording the
# arguments of the first exec after the file "record" appears in $zb_work
# (one a line, in $zb_work/argv) and its APPTAINER_ variables ($zb_work/env),
# so the reference can run the very command the node ran; and a manifest
# pinning fastp and samtools. Call after zb_setup, before zb_start_daemon.
zb_task_standin() {
  local standin="$PWD/$zb_build_dir/bin/apptainer-standin"
  cat > "$zb_work/bin/apptainer" <<SH
#!/bin/sh
if [ "\$1" = exec ] && [ -e "$zb_work/record" ]; then
  rm -f "$zb_work/record"
  printf '%s\n' "\$@" > "$zb_work/argv"
  env | grep '^APPTAINER_' > "$zb_work/env"
fi
exec "$standin" "\$@"
SH
  chmod 0755 "$zb_work/bin/apptainer"
  cat > "$zb_work/tools.json" <<JSON
{"version": 1, "tools": [
  {"id": "fastp", "name": "fastp", "enabled": true,
   "container": {"image": "docker://registry.example/biocontainers/fastp:0.23.4", "version": "0.23.4"}},
  {"id": "samtools", "name": "SAMtools", "enabled": true,
   "container": {"image": "docker://registry.example/biocontainers/samtools:1.16.1--h6899075_1",
                 "version": "1.16.1"}}]}
JSON
}
