// A private single-node Slurm cluster for tests: its own munged, slurmctld
// and slurmd, started as children of the test process, with every file
// (key, sockets, configuration, state, spool, logs) in one temporary
// directory. Client commands reach it, and only it, through the entries of
// Env(); a Slurm or munge installation of the machine is never used.
//
// Needs root and the slurm-wlm and munge packages (scripts/install-deps.sh).
// Two clusters may run at once (own ports, own key, own job IDs), but they
// share the node's name and so its cgroup tree; ctest runs the Slurm tests
// under one RESOURCE_LOCK for that reason.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/daemon.h"
#include "testing/temp_dir.h"

namespace zavik::testing {

// Not safe for concurrent use: one thread starts, drives and destroys it.
// A daemon is killed by the kernel should the thread that started it end
// first, so a crashed test leaves no daemon behind (its jobs' processes,
// which Slurm detaches, may outlive it).
class SlurmCluster {
 public:
  // Starts munged, slurmctld and slurmd and waits until the node is idle,
  // ready for a job. Jobs are confined by cgroups (cores and memory) where
  // Slurm's cgroup plugins work on this machine; when slurmd cannot start
  // with them, the cluster starts again without (EnforcesMemory() false).
  // Fails when a daemon cannot start or the node is not idle within 30 s;
  // the error then holds the tails of the daemons' logs, and nothing
  // started is left running.
  static Result<std::unique_ptr<SlurmCluster>> Start();

  // Cancels the cluster's jobs, stops the daemons by PID and waits for
  // them, then kills, by PID, whatever is left with this cluster's
  // SLURM_CONF in its environment (slurmstepd and job processes, which
  // Slurm moves out of slurmd's process group), and removes the directory.
  ~SlurmCluster();
  SlurmCluster(const SlurmCluster&) = delete;
  SlurmCluster& operator=(const SlurmCluster&) = delete;

  // "NAME=value" entries that point sbatch, squeue, scontrol, sinfo and
  // scancel at this cluster.
  std::vector<std::string> Env() const;
  // The partition jobs go to by default.
  std::string Partition() const { return "debug"; }
  // The name the node registered under (this host's short name).
  const std::string& NodeName() const { return node_; }
  // The temporary directory holding the cluster's files.
  const std::string& Dir() const { return dir_.path(); }
  const std::string& ConfPath() const { return conf_; }
  // True when a job that outgrows its --mem is killed and ends
  // OUT_OF_MEMORY (cgroup confinement, cores included).
  bool EnforcesMemory() const { return cgroups_; }
  // The errors slurmd logged when it could not run with cgroups, when
  // EnforcesMemory() is false.
  const std::string& ConfinementError() const { return confinement_error_; }

  pid_t MungedPid() const { return munged_.pid; }
  pid_t SlurmctldPid() const { return slurmctld_.pid; }
  pid_t SlurmdPid() const { return slurmd_.pid; }
  // The daemons' PIDs, those of stopped ones left out.
  std::vector<pid_t> Pids() const;
  // Every process other than this one whose environment names this
  // cluster's SLURM_CONF: the daemons, slurmstepd and job processes.
  std::vector<pid_t> Processes() const;

  // Stops slurmctld (SIGTERM, then SIGKILL after 10 s) and waits for it.
  // Jobs keep running under slurmd; client commands fail until
  // StartController. Does nothing when it is stopped already.
  void StopController();
  // Starts slurmctld again on the same state and ports and waits until
  // slurmd has registered with it, so that jobs start again; its jobs are
  // recovered from its state. Fails, with the tails of the logs, when that
  // takes more than 30 s.
  Result<void> StartController();

  // Runs a client command against this cluster.
  ProgramResult Run(const std::vector<std::string>& argv) const;
  // The job's state ("PENDING", "RUNNING", "COMPLETED", "OUT_OF_MEMORY",
  // ...) as scontrol shows it; "" when scontrol cannot tell.
  std::string JobState(const std::string& job_id) const;
  // The last lines of each daemon's log, for failure messages.
  std::string LogTails() const;

 private:
  // A daemon started by the cluster in its own process group; pid is -1
  // once it has been reaped.
  struct Child {
    pid_t pid = -1;
    std::string name;
    std::string out;  // its standard output and error
    std::string log;  // the log file Slurm writes, if any
  };

  SlurmCluster() : dir_("slurm") {}
  Result<void> startMunge();
  Result<void> learnNode();
  std::string confText(bool cgroups) const;
  Result<void> startSlurm(bool cgroups);
  Result<void> startController();
  void stopSlurm();
  std::string nodeState() const;
  bool nodeIdle() const;
  bool nodeRegistered() const;
  void cancelJobs();

  TempDir dir_;
  std::string conf_;
  std::string munge_socket_;
  std::string node_;
  std::string cluster_;
  int cpus_ = 1;
  long memory_mb_ = 0;
  int ctld_port_ = 0;
  int slurmd_port_ = 0;
  long first_job_id_ = 1;
  bool cgroups_ = false;
  std::string confinement_error_;
  Child munged_;
  Child slurmctld_;
  Child slurmd_;
};

}  // namespace zavik::testing
