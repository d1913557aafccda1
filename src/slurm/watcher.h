// The Slurm jobs the node waits for, and the one query per pass that finds
// out how they stand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "slurm/query.h"
#include "slurm/states.h"
#include "sys/env.h"
#include "sys/file.h"
#include "sys/loop.h"

namespace zavik::slurm {

// How often Run queries Slurm.
inline constexpr std::chrono::seconds kWatchPeriod{10};

// Passes in a row a job must be missing from Slurm's answer, its exit
// status file missing too, before Slurm is asked about it alone: the
// accounting database may list a job a little after sbatch returned.
inline constexpr int kMissingPasses = 3;

// Each pass asks Slurm once about every watched job that has not ended:
// sacct while accounting works; after sacct says accounting storage is
// disabled, squeue for good (see query.h). A job Slurm reports in a
// terminal state ends as InterpretState says. A job Slurm does not list
// ends as its exit status file says (kExitStatusFile in its status
// directory, read without following links, at most 64 bytes); with no
// such file, once it has been missing kMissingPasses passes in a row,
// Slurm is asked about it alone (QueryJob) and its exit status file looked
// for again: a job that query finds not ended is waited for again (its
// misses start over), one it finds ended ends as Slurm says, one the exit
// status file tells of ends as that says; only when neither tells does it
// fail ("slurm job ID: Slurm no longer knows the job and it left no exit
// status in PATH"). A single query that fails leaves the job as it is,
// logged, to be asked about again at the next pass. A query that
// fails (the controller down, sacct's database unreachable) changes no job:
// it is logged when a run of failures starts and ends, counted in
// Health, and the next pass asks again. A state the table does not know is
// taken as still running and logged once per state.
//
// Safe for concurrent use: jobs are added, waited for and cancelled from
// job threads while one thread drives the passes (Pass, or Run).
class Watcher {
 public:
  struct Job {
    std::string slurm_id;
    // Where the batch script leaves its exit status: a directory of the
    // node's own, out of the job's reach (see Cluster).
    std::shared_ptr<const sys::Directory> status_dir;
    // The job's memory reservation, for the out-of-memory message.
    uint64_t memory_bytes = 0;
  };

  struct Health {
    uint64_t failed_queries = 0;    // since construction
    uint64_t failing_in_a_row = 0;  // 0 once a query answered
    bool accounting = true;         // false once sacct said accounting is disabled
    size_t watched = 0;             // jobs not yet handed to their waiter
  };

  // env's processes run Slurm's programs; its clock paces Run.
  explicit Watcher(const sys::Env& env, std::chrono::nanoseconds period = kWatchPeriod);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts watching job; watching a Slurm ID again changes nothing.
  void Watch(Job job);

  // Blocks until a pass finds the job's end, then stops watching it and
  // returns the end; std::nullopt when stop fires first (the job stays
  // watched) or the job is not watched.
  std::optional<JobEnd> Wait(std::stop_token stop, const std::string& slurmID);

  // Stops watching the job; a waiter gets std::nullopt.
  void Forget(const std::string& slurmID);

  // Runs "scancel ID" now. When it fails (its error is returned), each
  // later pass runs it again, for all such jobs in one call, until it
  // succeeds or the job's end is found. Wakes the loop so the end is looked
  // for at once.
  Result<void> Cancel(const std::string& slurmID);

  // One pass: at most one scancel for pending cancels, one query, and one
  // more for each job missing kMissingPasses passes in a row. Call
  // from one thread at a time.
  void Pass(std::stop_token stop);

  // Passes every period until stop; the caller owns the thread. Between
  // them, every kLook the watched jobs' exit status files are looked at:
  // one that has appeared brings the next pass forward (passes stay at
  // least kMinGap apart), so an end is seen within a fraction of a second
  // without asking Slurm more often. Wake makes the next pass run at once.
  void Run(std::stop_token stop);
  void Wake();

  static constexpr std::chrono::milliseconds kLook{100};
  static constexpr std::chrono::milliseconds kMinGap{200};

  Health health() const;
  // The period given at construction.
  std::chrono::nanoseconds period() const { return period_; }

 private:
  struct Entry {
    Job job;
    int misses = 0;               // passes in a row missing from Slurm's answer
    bool cancel_pending = false;  // scancel failed and must be run again
    std::optional<JobEnd> end;
  };
  // What a pass found for one job.
  struct Finding {
    std::string slurm_id;
    std::optional<JobEnd> end;
    bool missing = false;       // not listed and no exit status file
    std::string unknown_state;  // a state the table does not know
  };

  Finding inspect(const Job& job, const std::optional<JobStatus>& status) const;
  // The loop's step: a pass when the period is up, when woken, or when a
  // watched job has left its exit status.
  void tick(std::stop_token stop);
  bool exitStatusAppeared() const;
  Answer ask(std::stop_token stop, const std::vector<std::string>& ids);
  void cancelAgain(const std::vector<std::string>& ids);
  void settle(const std::vector<Finding>& findings);
  // The findings of the jobs that are missing from the answers, each
  // asked about alone; a job whose query failed has none.
  std::vector<Finding> askAlone(std::stop_token stop, bool accounting,
                                const std::vector<Job>& suspects);

  // Constant after construction.
  const sys::Env env_;
  const std::chrono::nanoseconds period_;

  // Used by the loop's thread alone.
  std::optional<sys::Clock::Steady> lastPass_;  // none before the first
  // Wake was called since the last pass; set from any thread.
  std::atomic<bool> woken_{false};

  mutable std::mutex mu_;  // guards jobs_, loggedStates_, health_
  std::condition_variable_any ended_;  // notified when ends are found or jobs forgotten
  std::map<std::string, Entry> jobs_;
  std::set<std::string> loggedStates_;
  Health health_;

  sys::Loop loop_;
};

}  // namespace zavik::slurm
