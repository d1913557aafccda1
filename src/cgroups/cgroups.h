// Holding each job to its reservation with the kernel's control groups: a
// cgroup per job with a hard memory limit, a CPU quota and the node's limit
// on its tasks, the whole tree killed with the job, and what the job used
// read back when it ends.
//
// Which hierarchy holds jobs is chosen once, when the daemon starts
// (Controller::Setup):
//   - cgroup v2, where the daemon's own cgroup offers the memory and cpu
//     controllers (a service unit with Delegate=yes): the daemon moves
//     itself into the leaf "zavik-server" of its cgroup, enables both
//     controllers below it (and pids where offered), and makes each job
//     "zavik-jobs/<job ID>" beside that leaf;
//   - cgroup v1, where the memory, cpu and cpuacct controllers are mounted
//     (each on its own or together): "zavik-jobs/<job ID>" under the
//     daemon's own cgroup in each of them, and in the pids and freezer
//     controllers' when mounted;
//   - neither: nothing is enforced and Setup says why. Jobs run as before.
// Without the pids controller memory and CPU are still enforced; tasks are
// then not limited and TaskLimitWhyNot() says why.
//
// The cgroup filesystem is read under sys::Settings::cgroup_root and the
// daemon's own cgroups in /proc/self/cgroup through sys::Env's ProcFs, so
// tests can hand both a tree of their own. Files there are the kernel's;
// what is read from them is bounded all the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/env.h"

namespace zavik::cgroups {

enum class Hierarchy { kNone = 0, kV1 = 1, kV2 = 2 };

// "cgroup v1", "cgroup v2" or "not enforced".
std::string_view Describe(Hierarchy h);

// What a job reserved.
struct Limits {
  int64_t threads = 1;        // CPU cores of quota
  uint64_t memory_bytes = 0;  // hard memory limit
};

// What a job used, as the kernel counted it.
struct Usage {
  // The most memory charged to the job at once (page cache included);
  // unset where the kernel does not keep it.
  std::optional<uint64_t> peak_memory_bytes;
  // User and system CPU time of every process of the job.
  double cpu_seconds = 0;
  // Processes the kernel killed for the memory limit.
  uint64_t oom_kills = 0;
  // Forks the kernel refused because the job had reached its task limit
  // (0 where tasks are not limited).
  uint64_t task_limit_hits = 0;
};

// One job's control group, in every hierarchy used. Not safe for concurrent
// use; the job's own thread holds it.
class JobCgroup {
 public:
  // The cgroup.procs files a process writes itself into to join the job
  // (sys::Command::cgroups).
  std::vector<std::string> ProcsFiles() const;

  // Kills every process in the group and waits (a few seconds at most)
  // until it is empty: v2 through cgroup.kill, otherwise by freezing the
  // group, killing each process and thawing it, so nothing forks away
  // meanwhile; whatever is still listed (no freezer, or a freeze that did
  // not settle) is killed again until the group is empty. Fails when
  // processes are still left at the end.
  Result<void> KillAll();

  // Peak memory, CPU time, out-of-memory kills and refused forks so far.
  Result<Usage> ReadUsage() const;

  // How many forks the task limit has refused so far (the "max" count of
  // pids.events); 0 where tasks are not limited or the kernel does not
  // count them. Errors name the file.
  Result<uint64_t> TaskLimitHits() const;

  // Removes the group's directories. Fails (EBUSY) while processes remain.
  Result<void> Remove();

  // The directory of the group in each hierarchy (v2: one).
  const std::vector<std::string>& Dirs() const { return dirs_; }

 private:
  friend class Controller;
  JobCgroup(Hierarchy h, const sys::Env& env) : hierarchy_(h), env_(env) {}
  Result<void> Make(const Limits& limits);
  Result<void> Freeze(bool frozen);
  Result<std::vector<int>> Members() const;

  Hierarchy hierarchy_;
  sys::Env env_;
  std::vector<std::string> dirs_;  // v1: memory, cpu, cpuacct, then pids and freezer if any
  std::string memory_;             // the directories holding each controller's files
  std::string cpu_;
  std::string cpuacct_;
  std::string pids_;     // empty where tasks are not limited
  std::string freezer_;  // empty without a freezer (v1) or in v2 (cgroup.freeze)
  uint64_t task_limit_ = 0;
};

// The hierarchy chosen at start-up. Constant after Setup; safe for
// concurrent use.
class Controller {
 public:
  // Chooses and prepares the hierarchy; never fails. Without one,
  // hierarchy() is kNone and WhyNot() names the reason for each.
  // task_limit is the most tasks (processes and threads) each job may have
  // at once, 0 for no limit; where the pids controller cannot hold it,
  // TaskLimit() is 0 and TaskLimitWhyNot() names the reason.
  static std::unique_ptr<Controller> Setup(const sys::Env& env, uint64_t task_limit);

  Hierarchy hierarchy() const { return hierarchy_; }
  bool Enforced() const { return hierarchy_ != Hierarchy::kNone; }
  const std::string& WhyNot() const { return why_not_; }

  // The task limit written in each job's group; 0 when tasks are not
  // limited.
  uint64_t TaskLimit() const { return task_limit_; }
  const std::string& TaskLimitWhyNot() const { return tasks_why_not_; }

  // The hierarchy and what it holds jobs to, for the start-up log:
  // "cgroup v1, at most 1024 tasks per job" or "cgroup v2, tasks not
  // limited (<why>)". REQUIRES: Enforced().
  std::string Summary() const;

  // Makes the job's group with its limits written. A group left by an
  // earlier run under the same ID is emptied and replaced. An error
  // (naming the file) leaves no group behind. REQUIRES: Enforced().
  Result<JobCgroup> Create(const std::string& job_id, const Limits& limits) const;

  // Kills whatever is left in the job's group by an earlier run of the
  // daemon and removes the group. True when there was such a group.
  Result<bool> EndLeftovers(const std::string& job_id) const;

 private:
  explicit Controller(const sys::Env& env) : env_(env) {}
  bool SetupV2(uint64_t task_limit);
  bool SetupV1(uint64_t task_limit);
  JobCgroup groupFor(const std::string& job_id) const;

  sys::Env env_;
  Hierarchy hierarchy_ = Hierarchy::kNone;
  std::string why_not_;
  uint64_t task_limit_ = 0;
  std::string tasks_why_not_;
  // The parent of the jobs' groups: v2 one directory; v1 one per controller.
  std::string v2_jobs_;
  std::string v1_memory_, v1_cpu_, v1_cpuacct_, v1_pids_, v1_freezer_;
};

}  // namespace zavik::cgroups
