// One job run on the lab's Slurm cluster instead of on this machine: the
// same Apptainer command as a local run, in a batch script handed to
// sbatch, followed through the Watcher, and its files checked as after a
// local run. Slurm schedules; the node only submits, waits and cancels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "containers/apptainer.h"
#include "slurm/script.h"
#include "slurm/watcher.h"
#include "sys/env.h"
#include "sys/file.h"

namespace zavik::slurm {

// The Slurm job ID of a job handed to the cluster, written into its job
// directory once sbatch has answered, for people and tools. The node never
// reads it back: the job's container can write it. The node's own copy is
// in its data directory (Cluster::StoredSlurmJobID).
inline constexpr char kSlurmJobIDFile[] = "zavik-slurm-job-id";

// One admitted job as the cluster gets it.
struct BatchJob {
  // The node's job ID: Slurm's job name and the batch script's file name.
  std::string id;
  // The job directory, bound at /work; must be reachable at the same path
  // on the cluster's nodes. Nothing in it is followed when it is a link.
  std::shared_ptr<const sys::Directory> job_dir;
  // The job's log, a name in job_dir; Slurm appends the run's output to it.
  std::string log_file;
  // The "cache" role directory, for Apptainer's variables.
  std::string cache_role_dir;
  // Where the batch scripts leave their exit statuses, each job in
  // status_root/ID (made 0750 before sbatch): a directory of the node's on
  // the jobs storage, beside the job directories but out of every
  // container's reach (a container sees its own job directory alone), at
  // the same path on the cluster's nodes. Trusted as it is; nothing in it is
  // followed when it is a link.
  std::string status_root;
  // The image, file names and threads; job_dir, log_file and thread_env
  // are set from the fields above.
  containers::FastpCommand fastp;
  // A task's steps, each process as containers::StepProcess makes it. When
  // there are any, the batch script runs them (StepsScript) instead of
  // fastp, whose image and file names are then not used (its threads
  // still set the CPUs asked of Slurm), and a completed run's outputs are
  // the caller's to check.
  std::vector<ScriptStep> steps;
  uint64_t memory_bytes = 0;
  bool gpu = false;
};

// How a job handed to the cluster ended.
struct Outcome {
  // kCompleted, kFailed or kCancelled; empty when the daemon stopped
  // while the job was in Slurm (it was left there and can be resumed).
  std::string status;
  // The batch script's exit status; -1 when unknown.
  int64_t exit_code = -1;
  // Set exactly when status is not kCompleted.
  std::optional<Error> error;
  // For a job with steps whose end is returned: the step ends its script
  // recorded (ReadStepEnds), read before the status directory is removed.
  // Empty otherwise, and when none were recorded or they could not be
  // read (logged).
  std::vector<StepEnd> steps{};
};

// Safe for concurrent use: each job's run is on its own thread.
class Cluster {
 public:
  // Batch scripts are written in DATADIR/slurm-scripts and removed once
  // sbatch has read them; the Slurm job ID of each job in Slurm is kept in
  // DATADIR/slurm-jobs/ID (the ID and a newline, 0640; the directory 0750).
  // No job can reach either. user is the uid the daemon runs as, which every
  // Slurm job of the node runs as too. watcher and env must outlive the
  // cluster. sbatch is killed when it has not answered within
  // sbatchTimeout.
  Cluster(config::Executor executor, std::string dataDir, uid_t user, Watcher& watcher,
          const sys::Env& env, std::chrono::milliseconds sbatchTimeout = kSbatchTimeout);

  static constexpr std::chrono::milliseconds kSbatchTimeout{120'000};

  // Run and Resume follow the Slurm job through the Watcher to its end,
  // its exit status looked for in the job's status directory. When job
  // stops: if daemon has stopped too, the Slurm job is left running and
  // unwatched (status ""); otherwise scancel runs (retried by the
  // watcher's passes while it fails) and the end is awaited, status
  // kCancelled with "context canceled", or "" if daemon stops meanwhile. A
  // job Slurm ran to completion has the same files checked as after a
  // local run (output, JSON report, HTML report non-empty regular files;
  // the report parses; none for a job with steps): exit code 0 with
  // "required output missing/empty: NAME", the read error, or "fastp JSON
  // report is invalid: ...". Whenever an end is returned (status not ""),
  // the step ends of a job with steps are read into Outcome::steps, then
  // the job's stored Slurm job ID and its status directory are removed
  // (Discard).
  //
  // Run writes the batch script, makes the job's status directory and
  // removes an earlier exit status and steps file from it, submits with
  // sbatch (SbatchArgs), stores the Slurm job ID in the data directory
  // (and a copy in the job directory, kSlurmJobIDFile, whose failure is
  // only logged), then follows the job. A Slurm job ID that cannot be stored has its job
  // cancelled and fails the run. Errors before sbatch runs: failed, naming
  // the step. An sbatch that ran but gave no job ID (it failed, printed
  // none, or was killed after sbatchTimeout: "sbatch: no answer within N
  // ms: signal: killed") may still have submitted: Slurm is asked for the
  // jobs named b.id of the node's user (QueryByName, asked again every
  // watcher period while it fails, until daemon stops: status "", and the
  // next start cancels by name). None: failed with sbatch's error. One:
  // it is the job's, stored and followed as if sbatch had answered (logged).
  // Several: all are cancelled (CancelByName) and the run fails ("<sbatch's
  // error>; Slurm holds N jobs named ID (A, B): all cancelled").
  Outcome Run(std::stop_token job, std::stop_token daemon, const BatchJob& b);

  // Follows a job submitted by a previous daemon, from the Slurm job ID
  // stored in the data directory (failing with StoredSlurmJobID's error
  // when there is none). First Slurm is asked whose job that is
  // (QueryOwner): unless its name is b.id and it runs as the node's user,
  // the Slurm job is neither followed nor cancelled, and the run fails,
  // logged, with "slurm job N is not job ID's: its name is "X", not "ID"",
  // "... it runs as user U, not as V", or "slurm job N of job ID cannot be
  // checked: Slurm does not know it", each followed by "; it is neither
  // followed nor cancelled". A query that fails (the controller down) is
  // no answer: it is logged once and asked again every watcher period,
  // even once job has stopped (a cancel waits for the answer), until
  // daemon stops (status "").
  Outcome Resume(std::stop_token job, std::stop_token daemon, const BatchJob& b);

  // The Slurm job ID stored in the data directory for job id. Errors: the
  // read error (IsNotFound() when there is none), or "PATH holds no Slurm
  // job ID: %q".
  Result<std::string> StoredSlurmJobID(const std::string& id) const;

  // Cancels whatever Slurm still holds under the job name id and the node's
  // user ("scancel --name=ID --user=UID"): the job of a daemon that died
  // before it stored the Slurm job ID sbatch gave. Nothing held is no
  // error; the error is scancel's.
  Result<void> CancelByName(const std::string& id);

  // The step ends recorded for job b in status_root/ID/kStepsFile, that
  // directory reached and the file read without following a link, and at
  // most 64 KiB of it. Errors: the open or read error (IsNotFound() when
  // nothing was recorded), "read PATH: file is larger than N bytes".
  Result<std::vector<StepEnd>> ReadStepEnds(const BatchJob& b) const;

  // Removes what the node kept of job id while it was in Slurm: its stored
  // Slurm job ID and, when statusRoot is not empty, statusRoot/ID with the
  // files in it. Missing ones are fine; other failures are logged.
  void Discard(const std::string& id, const std::string& statusRoot);

 private:
  // Sets unanswered when sbatch ran but gave no job ID.
  Result<std::string> submit(const BatchJob& b, const containers::FastpCommand& fastp,
                             std::shared_ptr<const sys::Directory>& statusDir, bool& unanswered);
  // Stores slurmID as job b's; on failure the Slurm job is cancelled.
  Result<void> store(const BatchJob& b, const std::string& slurmID);
  // The Slurm jobs named id of the node's user, asked again while the query
  // fails; std::nullopt when daemon stopped first.
  std::optional<std::vector<std::string>> lookUp(std::stop_token daemon, const std::string& id);
  // The job an unanswered sbatch left, as Run describes; why is sbatch's
  // error.
  Result<std::string> adopt(std::stop_token daemon, const BatchJob& b, const Error& why);
  // Why slurmID may not be followed as job id's; std::nullopt when it may
  // or when daemon stopped before Slurm answered. Asks again while the
  // query fails.
  std::optional<Error> checkOwner(std::stop_token daemon, const std::string& id,
                                  const std::string& slurmID);
  // The following described above, the exit status looked for in
  // statusDir (null: Slurm alone tells).
  Outcome follow(std::stop_token job, std::stop_token daemon, const BatchJob& b,
                 const std::string& slurmID, std::shared_ptr<const sys::Directory> statusDir);
  Outcome check(const BatchJob& b, const JobEnd& end) const;

  // Constant after construction.
  const config::Executor executor_;
  const std::string scriptDir_;
  const std::string idDir_;
  const uid_t user_;
  const std::chrono::milliseconds sbatchTimeout_;
  Watcher& watcher_;
  const sys::Env env_;
};

}  // namespace zavik::slurm
