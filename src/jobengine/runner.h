// Running one admitted job: the unit the engine hands a job's record to once
// the job holds its reservation, on the job's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "cgroups/cgroups.h"
#include "storage/storage.h"
#include "jobengine/metadata.h"
#include "jobengine/task_files.h"
#include "sys/env.h"

namespace zavik::jobengine {

// How a run ended. exit_code is -1 when the process never started or had no
// exit status; no error means the job succeeded.
struct RunOutcome {
  int64_t exit_code = -1;
  std::optional<Error> error{};
  // A task's record as the run left it: its inputs placed, each step's
  // start, end, exit code and tails, its results. The engine stores it.
  std::optional<Task> task{};
};

class JobRunner {
 public:
  virtual ~JobRunner() = default;
  // Runs the job m describes until it ends; stopping job kills what it
  // started. Called on several threads at once, one job each.
  virtual RunOutcome Run(std::stop_token job, const Metadata& m) = 0;
  // True when a job an earlier run of the daemon left "preparing" or
  // "running" still runs elsewhere and can be followed to its end (Resume)
  // rather than failed. Called at start-up, before any job runs.
  virtual bool Resumable(const Metadata& m) {
    (void)m;
    return false;
  }
  // Follows such a job to its end, as Run does for a job it starts.
  virtual RunOutcome Resume(std::stop_token job, const Metadata& m) {
    (void)job;
    (void)m;
    return {-1, Error("this runner cannot follow a job started earlier")};
  }
  // Why the running job id must end now because it broke a limit the
  // runner holds it to (a task limit), naming the figure; nothing when it
  // did not. Called from another thread than the job's, while it runs.
  virtual std::optional<std::string> LimitBroken(const std::string& id) {
    (void)id;
    return std::nullopt;
  }
  // Ends whatever still runs of a job an earlier run of the daemon started
  // and lost (it was killed mid-job), before the job is marked failed.
  // Called at start-up, before any job runs.
  virtual void EndLeftovers(const Metadata& m) { (void)m; }

  // The storage checks before a run reuse the mount identities kept in
  // cache (storage::MountCache: found within its keep, a device number
  // changed seen at once); without one every run asks findmnt. Call before
  // the first run; cache must outlive the runner.
  void SetMountCache(storage::MountCache* cache) { mounts_ = cache; }

 protected:
  storage::MountCache* mounts_ = nullptr;
};

// fastp in the image pinned at submission, through Apptainer, with the job
// directory bound at /work: the image is verified again (it must still be
// the pinned one), "apptainer" must be found and the "cache" role usable
// (CheckBeforeRun);
// fastp's console output is appended to the job's log, and its output, JSON
// report (which must parse) and HTML report must be non-empty regular files.
// Exit code 0 comes with an error when a check after the run fails.
//
// With limits (enforced), every job runs in its own control group holding
// its reservation (threads as CPU quota, memory_bytes as the hard memory
// limit); when the run ends, whatever is left in the group is killed, what
// the job used is written to its "usage.json" and the group is removed. A
// run killed for its memory limit fails with "out of memory: ...", one whose
// forks its task limit refused with "task limit: ...". Without
// limits, a "usage.json" the job left is removed: only the daemon writes
// one.
class FastpRunner : public JobRunner {
 public:
  // limits, when given, must outlive the runner.
  FastpRunner(std::string dataDir, std::string toolsManifest, const sys::Env& env,
              const cgroups::Controller* limits = nullptr, TaskFiles files = {})
      : dataDir_(std::move(dataDir)),
        toolsManifest_(std::move(toolsManifest)),
        env_(env),
        limits_(limits),
        files_(std::move(files)) {}
  RunOutcome Run(std::stop_token job, const Metadata& m) override;
  void EndLeftovers(const Metadata& m) override;
  // What the kernel held a run to.
  struct Held {
    bool outOfMemory = false;
    bool taskLimit = false;
  };
  // A job whose task limit has refused it a fork: a fork bomb, or a tool
  // that would not end well without the tasks it was refused.
  std::optional<std::string> LimitBroken(const std::string& id) override;

 private:
  bool enforced() const { return limits_ != nullptr && limits_->Enforced(); }
  // A task's run: its inputs placed, its steps one after the other in one
  // control group, its outputs collected.
  RunOutcome runTask(std::stop_token job, const Metadata& m);
  // With limits enforced, makes the job's control group with its limits
  // and lists it as running; otherwise leaves group empty.
  Result<void> startGroup(const Metadata& m, std::optional<cgroups::JobCgroup>& group);
  // Ends the group: whatever is left killed, what the job used written to
  // its "usage.json" (without limits, a "usage.json" the job left removed)
  // and the group removed.
  Held finishGroup(const Metadata& m, std::optional<cgroups::JobCgroup>& group,
                   const sys::Directory& jobDir, std::chrono::nanoseconds wall);

  const std::string dataDir_;
  const std::string toolsManifest_;
  const sys::Env env_;
  const cgroups::Controller* const limits_;
  const TaskFiles files_;

  // Guards running_: the control groups of the jobs running now, held by
  // their job threads, which remove them here before they end them.
  std::mutex mu_;
  std::map<std::string, const cgroups::JobCgroup*> running_;
};

}  // namespace zavik::jobengine
