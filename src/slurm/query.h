// Asking Slurm about many jobs at once: one program run for all of them.
#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/env.h"

namespace zavik::slurm {

// What Slurm says of one job.
struct JobStatus {
  std::string state;      // "RUNNING", "CANCELLED by 0", ...
  std::string exit_code;  // "CODE:SIGNAL"; empty when the source does not say

  bool operator==(const JobStatus&) const = default;
};

// The answer to one query.
struct Answer {
  // The jobs asked about that Slurm knows; a job it has forgotten is
  // missing. Empty when the query failed.
  std::map<std::string, JobStatus> jobs;
  // Why the query failed: the program could not start, ran past its time,
  // or exited non-zero ("sacct: exit status 1: <its standard error>").
  std::optional<Error> error;
  // sacct said "Slurm accounting storage is disabled" (error is set too).
  bool accounting_disabled = false;
};

// How long one query may take before it is killed and counted as failed.
inline constexpr std::chrono::seconds kQueryTimeout{60};
// The most one query's answer may hold (standard output and error
// together); a longer one is cut off, its program killed, and the query
// fails ("sacct: output larger than N bytes").
inline constexpr size_t kMaxAnswerBytes = 8u << 20;

// "sacct -n -P -X -j ID,ID,... -o JobID,State,ExitCode": the accounting
// database, which keeps jobs long after they end.
Answer QueryAccounting(const sys::Env& env, std::stop_token stop,
                       const std::vector<std::string>& ids);

// "squeue -h -t all -o %i|%T": every job the controller still holds, the
// ones asked about kept. Without -j, so one job the controller has purged
// does not fail the whole query; exit codes are not given.
Answer QueryController(const sys::Env& env, std::stop_token stop,
                       const std::vector<std::string>& ids);

// What Slurm says of slurmID alone, asked before a job missing from the
// answers is taken as lost: "scontrol --oneliner show job ID" (the
// controller: JobState and ExitCode of the line whose JobId is slurmID),
// then, when the controller no longer holds it ("Invalid job id
// specified") and accounting is set, "sacct -n -P -X -j ID -o
// JobID,State,ExitCode" (a database without accounting storage knows
// none). std::nullopt when neither lists the job. Errors: a query that
// failed as Answer::error says.
Result<std::optional<JobStatus>> QueryJob(const sys::Env& env, std::stop_token stop,
                                          const std::string& slurmID, bool accounting);

// The Slurm jobs named name that run as user uid (numeric), as the
// controller holds them: "squeue -h -t all --name=NAME --user=UID -o
// %i|%U|%j", only lines whose name and user are those read, in the order
// given. Errors: a query that failed as Answer::error says.
Result<std::vector<std::string>> QueryByName(const sys::Env& env, std::stop_token stop,
                                             const std::string& name, const std::string& uid);

// Whose job one Slurm job is, as Slurm says.
struct JobOwner {
  std::string name;  // the job name
  std::string uid;   // the numeric ID of the user it runs as

  bool operator==(const JobOwner&) const = default;
};

// slurmID's name and user: "squeue -h -t all -j ID -o %i|%U|%j" while the
// controller holds the job, else "sacct -n -P -X -j ID -o
// JobID,UID,JobName" from the accounting database; std::nullopt when
// neither knows the job (sacct without accounting storage knows none).
// Only the lines of slurmID are read. Errors: a query that failed as
// Answer::error says (the controller or the database unreachable); a
// controller that answers "Invalid job id specified" has forgotten the
// job and is asked no more.
Result<std::optional<JobOwner>> QueryOwner(const sys::Env& env, std::stop_token stop,
                                           const std::string& slurmID);

}  // namespace zavik::slurm
