#!/usr/bin/env bash
# Replays planted files and broken uploads against the real zavik-server:
# deeply nested records, symbolic links in the jobs storage and in the
# workspace tree, and a daemon killed in the middle of an upload. Each case
# prints "ok" or "FAIL" with what was seen; the script exits 1 when any case
# failed. Needs root (it loop-mounts a volume); run from the repository root:
#
#   sudo bench/hostile_files.sh
set -euo pipefail
source "$(dirname "$0")/daemon_lib.sh"

zb_require_root
zb_build
cmake --build "$zb_build_dir" --target zavikctl >/dev/null
zb_traps
zb_setup 256M
zb_start_daemon
zb_prepare_node '{"cpu_threads": 2, "memory_bytes": 4294967296, "storage_bytes": 200000000,
  "max_concurrent_jobs": 1}'
jobs="$zb_volume/jobs"
ws="$zb_volume/workspace"
ctl() { ZAVIK_CONFIG="$zb_work/config.json" "$PWD/$zb_build_dir/bin/zavikctl" "$@"; }

failures=0
check() {  # check NAME CONDITION-COMMAND...
  local name=$1
  shift
  if "$@"; then
    echo "ok    $name"
  else
    echo "FAIL  $name"
    failures=$((failures + 1))
  fi
}
alive() { curl -fsS "$zb_url/health" >/dev/null; }
quiet() { "$@" >/dev/null 2>&1; }
status_of() { curl -s -o /dev/null -w '%{http_code}' "$@"; }

# Files a planted link might reach: root-only, outside every storage role.
outside="$zb_work/outside"
mkdir -p "$outside"
echo "SECRET-LOG" >"$outside/secret.log"
echo '{"status":"SECRET-RECORD","tool":"x"}' >"$outside/record.json"
chmod 0600 "$outside/secret.log" "$outside/record.json"

# 1. A record nested 70,000 levels deep.
mkdir -p "$jobs/job-deep"
python3 -c 'print("[" * 70000 + "]" * 70000)' >"$jobs/job-deep/zavik-job.json"
list=$(curl -s "$zb_url/v1/jobs")
# A record that cannot be read is listed without it; the daemon's log names
# the file and why.
check "deep record: listing answers and names the file" \
  bash -c 'grep -q "\"id\":\"job-deep\"" <<<"$1" &&
    grep -q "listing \"job-deep\" without its record: decode $2/job-deep/zavik-job.json: json: nesting deeper" "$3"' \
  _ "$list" "$jobs" "$zb_work/server.log"
check "deep record: GET /v1/jobs/job-deep answers 200" \
  test "$(status_of "$zb_url/v1/jobs/job-deep")" = 200
check "deep record: zavikctl jobs show does not crash" quiet ctl jobs show job-deep
check "deep record: daemon alive" alive

# 2. Symbolic links in the jobs storage.
mkdir -p "$jobs/job-linked"
ln -s "$outside/secret.log" "$jobs/job-linked/fastp.log"
ln -s "$outside/record.json" "$jobs/job-linked/zavik-job.json"
ln -s /etc "$jobs/job-etc"
logs=$(curl -s "$zb_url/v1/jobs/job-linked/logs")
check "linked log: refused as a symbolic link" grep -q 'fastp.log: is a symbolic link' <<<"$logs"
check "linked log: target not returned" bash -c '! grep -q SECRET <<<"$1"' _ "$logs"
job=$(curl -s "$zb_url/v1/jobs/job-linked")
check "linked record: not echoed" bash -c '! grep -q SECRET <<<"$1"' _ "$job"
list=$(curl -s "$zb_url/v1/jobs")
check "linked record: reported" grep -q 'listing "job-linked" without its record: open .*zavik-job.json: is a symbolic link' "$zb_work/server.log"
check "linked job directory: listed as a link, not followed" \
  bash -c 'grep -q "\"id\":\"job-etc\"" <<<"$1" &&
    grep -q "listing \"job-etc\" without its record: open .*job-etc: is a symbolic link; not followed" "$2"' \
  _ "$list" "$zb_work/server.log"
check "linked job directory: /etc not listed" \
  bash -c '! grep -q passwd <<<"$1"' _ "$(curl -s "$zb_url/v1/jobs/job-etc")"
rm -rf "$jobs/job-deep" "$jobs/job-linked" "$jobs/job-etc"

# 3. Symbolic links in the workspace tree, for submission and attachment.
printf '@r1\nACGT\n+\nIIII\n' >"$zb_work/reads.fastq"
mkdir -p "$ws/workspaces/lab/projects"
ln -s "$outside" "$ws/workspaces/lab/projects/p"
code=$(curl -s -o "$zb_work/answer" -w '%{http_code}' -F storage_bytes=10000000 \
  -F workspace_id=lab -F project_id=p \
  -F "input=@$zb_work/reads.fastq" "$zb_url/v1/jobs/submit/fastp")
check "linked project: submission refused" test "$code" = 400
check "linked project: nothing written through the link" \
  test "$(ls "$outside")" = "$(printf 'record.json\nsecret.log')"
check "linked project: no job directory left" test -z "$(ls -A "$jobs")"
rm "$ws/workspaces/lab/projects/p"

id=$(curl -s -F storage_bytes=10000000 -F "input=@$zb_work/reads.fastq" \
  "$zb_url/v1/jobs/submit/fastp" | zb_json_field id)
mkdir -p "$ws/workspaces/lab/projects/q/jobs/$id"
ln -s "$outside" "$ws/workspaces/lab/projects/q/jobs/$id/inputs"
code=$(status_of -X POST "$zb_url/v1/workspaces/lab/projects/q/jobs/$id/attach")
check "linked inputs: attach refused" test "$code" = 409
check "linked inputs: nothing written through the link" \
  test "$(ls "$outside")" = "$(printf 'record.json\nsecret.log')"
curl -s -X POST "$zb_url/v1/jobs/$id/cancel" >/dev/null

# 4. A daemon killed in the middle of an upload.
head -c 60000000 /dev/zero | tr '\0' 'A' >"$zb_work/big.fastq"
curl -s --limit-rate 2M -F "storage_bytes=200000000" -F "input=@$zb_work/big.fastq" \
  "$zb_url/v1/jobs/submit/fastp" >/dev/null 2>&1 &
upload=$!
zb_other_pids+=("$upload")
sleep 2
kill -KILL "$zb_daemon_pid"
wait "$zb_daemon_pid" 2>/dev/null || true
zb_daemon_pid=""
wait "$upload" 2>/dev/null || true
check "killed upload: only a hidden partial directory is left" \
  bash -c 'ls -A "$1" | grep -q "^\.partial-job-fastp-"' _ "$jobs"
zb_start_daemon
check "killed upload: removed at the next start" \
  bash -c '! ls -A "$1" | grep -q "^\.partial-"' _ "$jobs"
check "killed upload: not listed" bash -c 'curl -s "$1/v1/jobs" |
  python3 -c "import json,sys; sys.exit(0 if [j[\"id\"] for j in json.load(sys.stdin)] == [sys.argv[1]] else 1)" "$2"' \
  _ "$zb_url" "$id"
grep -h 'unfinished submission' "$zb_work/server.log" | sed 's/^/      log: /' || true

echo "$failures case(s) failed"
[ "$failures" = 0 ]
