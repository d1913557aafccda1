/*
 * Runs fastp jobs through Slurm. A new job is turned into a batch script, handed to sbatch, and
 * its Slurm ID is stored in the job directory; a resumed job starts from that stored ID. Both then
 * follow the watcher until the job ends or is stopped, and a completed job passes only if its
 * outputs do. Two stop tokens matter: a stopped job is cancelled in Slurm, but if the daemon is
 * stopping too, the Slurm job is left running and merely forgotten here.
 */
#include "slurm/cluster.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "containers/fastp.h"
#include "slurm/sbatch.h"
#include "slurm/script.h"
#include "sys/link.h"

namespace zavik::slurm {

namespace {

constexpr uint64_t kMaxJobIDFileBytes = 64;
constexpr std::chrono::seconds kSbatchTimeout{120};

// The ID becomes the script name "<id>.sh", so a slash must not get through. The ranges are plain
// ASCII and do not depend on the locale.
bool isFileName(std::string_view s) {
  return !s.empty() && s != "." && s != ".." &&
         std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.';
         });
}

Outcome failed(Error e) { return Outcome{kFailed, -1, std::move(e)}; }

// Removes name from dir; a missing file is fine.
Result<void> removeIfPresent(const sys::Directory& dir, std::string_view name) {
  auto removed = sys::RemoveFile(dir, name);
  if (!removed && !removed.error().IsNotFound()) return removed;
  return {};
}

// Submission and the later output check both use this, so they agree on the file names. The log
// name is cleared because Slurm gets the log path in the sbatch request.
containers::FastpCommand fastpOf(const BatchJob& b) {
  containers::FastpCommand cmd = b.fastp;
  cmd.job_dir = b.job_dir->path();
  cmd.thread_env = true;
  cmd.log_file.clear();
  return cmd;
}

}  // namespace

Result<std::string> ReadSlurmJobID(const sys::Directory& jobDir) {
  auto text = sys::ReadFile(jobDir, kSlurmJobIDFile, kMaxJobIDFileBytes);
  if (!text) return Unexpected(text.error());
  // Trimming drops the newline that submit writes after the ID.
  std::string_view id = TrimSpace(*text);
  if (!IsJobID(id)) {
    return Fail("{} holds no Slurm job ID: {}", jobDir.PathOf(kSlurmJobIDFile), Quote(id));
  }
  return std::string(id);
}

Cluster::Cluster(config::Executor executor, std::string scriptDir, Watcher& watcher,
                 const sys::Env& env)
    : executor_(std::move(executor)), scriptDir_(std::move(scriptDir)), watcher_(watcher),
      env_(env) {}

Result<std::string> Cluster::submit(const BatchJob& b, const containers::FastpCommand& fastp) {
  if (!isFileName(b.id)) return Fail("job ID {} cannot name a batch script", Quote(b.id));
  // Command and script are built first, so a job that cannot be expressed fails before any file is
  // touched.
  auto process = containers::FastpProcess(b.cache_role_dir, fastp);
  if (!process) return Unexpected(process.error());
  auto script = BatchScript(*process, b.job_dir->path());
  if (!script) return Unexpected(script.error());
  // A job directory may hold files of an earlier submission, which must not be taken for those of
  // the new one.
  for (const char* stale : {kExitStatusFile, kSlurmJobIDFile}) {
    if (auto r = removeIfPresent(*b.job_dir, stale); !r) return Unexpected(r.error());
  }
  if (auto made = sys::MkdirAll(scriptDir_); !made) return Unexpected(made.error());
  const std::string scriptPath = sys::JoinPath(scriptDir_, b.id + ".sh");
  if (auto w = sys::WriteFileAtomic(scriptPath, *script); !w) return Unexpected(w.error());

  sys::Command sbatch;
  sbatch.argv = SbatchArgs(executor_,
                           Request{.name = b.id,
                                   .threads = fastp.threads,
                                   .memory_bytes = b.memory_bytes,
                                   .gpu = b.gpu,
                                   .log_file = b.job_dir->PathOf(b.log_file),
                                   .script = scriptPath});
  sbatch.timeout = kSbatchTimeout;
  // Not stopped with the job: a submission cut short would leave a Slurm
  // job nobody knows of. A stop that came meanwhile cancels it afterwards.
  auto ran = env_.RunChecked(sbatch);
  (void)sys::RemoveFile(scriptPath);
  // The script file is gone by now whether or not sbatch succeeded; Slurm keeps its own copy of a
  // submitted script.
  if (!ran) return Unexpected(Wrap(ran.error(), "sbatch"));
  auto slurmID = ParseJobID(ran->out);
  if (!slurmID) return slurmID;
  // Resume depends on this file. If it cannot be written, the job is cancelled, since it could not
  // be found again.
  if (auto stored = sys::WriteFileAtomic(*b.job_dir, kSlurmJobIDFile, *slurmID + "\n");
      !stored) {
    if (auto c = watcher_.Cancel(*slurmID); !c) {
      Logf("slurm job {} of job {} could not be cancelled after its ID was not stored: {}",
           *slurmID, b.id, c.error().message());
    }
    return Unexpected(Wrap(stored.error(), "store slurm job ID {}", *slurmID));
  }
  return slurmID;
}

Outcome Cluster::Run(std::stop_token job, std::stop_token daemon, const BatchJob& b) {
  auto slurmID = submit(b, fastpOf(b));
  if (!slurmID) return failed(slurmID.error());
  Logf("job {} submitted to slurm as job {}", b.id, *slurmID);
  return Follow(job, daemon, b, *slurmID);
}

Outcome Cluster::Resume(std::stop_token job, std::stop_token daemon, const BatchJob& b) {
  auto slurmID = ReadSlurmJobID(*b.job_dir);
  if (!slurmID) return failed(slurmID.error());
  return Follow(job, daemon, b, *slurmID);
}

Outcome Cluster::Follow(std::stop_token job, std::stop_token daemon, const BatchJob& b,
                        const std::string& slurmID) {
  watcher_.Watch(Watcher::Job{slurmID, b.job_dir, b.memory_bytes});
  // An empty answer means a stop or a job dropped from the watch; the token tells which.
  if (auto end = watcher_.Wait(job, slurmID)) return check(b, *end);
  if (!job.stop_requested()) {
    return failed(Errorf("slurm job {}: no longer watched", slurmID));
  }
  // The status stays empty because no end was seen.
  const Outcome left{"", -1, Errorf("context canceled")};
  if (daemon.stop_requested()) {
    watcher_.Forget(slurmID);
    return left;
  }
  if (auto c = watcher_.Cancel(slurmID); !c) {
    Logf("job {}: {}; trying again at the next pass", b.id, c.error().message());
  }
  // Waits on the daemon's token, as the job's is already stopped and would end the wait at once.
  auto end = watcher_.Wait(daemon, slurmID);
  if (!end) {
    watcher_.Forget(slurmID);
    return left;
  }
  // Reported as cancelled even if the job finished before the cancel reached it; only the exit
  // code comes from its real end.
  return Outcome{kCancelled, end->exit_code, Errorf("context canceled")};
}

// Works without a Slurm ID, because submit names the Slurm job after the job ID. It reaches every
// job of that name the user may cancel.
Result<void> Cluster::CancelByName(const std::string& id) {
  sys::Command cmd;
  cmd.argv = {kScancel, "--name=" + id};
  cmd.timeout = kQueryTimeout;
  auto ran = env_.RunChecked(cmd);
  if (!ran) return Unexpected(Wrap(ran.error(), "scancel --name={}", id));
  return {};
}

// Outputs are examined only after Slurm reports completion; other ends pass through with their own
// status and error.
Outcome Cluster::check(const BatchJob& b, const JobEnd& end) const {
  if (end.status != kCompleted) return Outcome{end.status, end.exit_code, Error(end.error)};
  containers::FastpRun run = containers::CheckFastpOutputs(*b.job_dir, fastpOf(b));
  auto bad = [&](Error e) { return Outcome{kFailed, end.exit_code, std::move(e)}; };
  if (run.missing) return bad(Errorf("required output missing/empty: {}", *run.missing));
  if (run.report_unreadable) return bad(*run.report_unreadable);
  if (run.report_invalid) return bad(Wrap(*run.report_invalid, "fastp JSON report is invalid"));
  return Outcome{kCompleted, end.exit_code, std::nullopt};
}

}  // namespace zavik::slurm
