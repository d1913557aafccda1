/*
 * Asks Slurm about jobs by running its command line programs and parsing the lines they print.
 * Each query goes through run, which turns a failed start, a timeout or a bad exit into an error
 * and keeps the program's standard error for callers to inspect. Lookups of a single job ask the
 * controller first and turn to accounting only when the controller does not know the job. A job
 * found nowhere is an empty result, not an error, so callers can tell "gone" from "could not ask".
 * Nothing is kept between calls.
 */
#include "slurm/query.h"

#include <set>

#include "base/strings.h"
#include "slurm/sbatch.h"

namespace zavik::slurm {

namespace {

// What one run of a query program gave: its output, or why it failed.
struct Ran {
  std::string out;
  std::string err;  // its standard error, trimmed
  std::optional<Error> error;
  bool accounting_disabled = false;
};

// argv must not be empty, since its first element names the program in every error. On failure out
// stays empty.
Ran run(const sys::Env& env, std::stop_token stop, std::vector<std::string> argv) {
  Ran r;
  sys::Command cmd;
  cmd.argv = std::move(argv);
  cmd.timeout = kQueryTimeout;
  cmd.max_output = kMaxAnswerBytes;
  const std::string program = cmd.argv.front();
  auto ran = env.Run(cmd, stop);
  if (!ran) {
    r.error = Wrap(ran.error(), "{}", program);
    return r;
  }
  r.err = std::string(TrimSpace(ran->err));
  if (!ran->Success()) {
    // Read before err may be cleared below, so the flag survives output that went over the limit.
    r.accounting_disabled =
        r.err.find("Slurm accounting storage is disabled") != std::string::npos;
    std::string how = ran->timed_out ? "timed out" : ran->Describe();
    // With err cleared, the message carries only how the run ended, and callers that search err
    // for "Invalid job id specified" take the failure as a real one.
    if (ran->output_exceeded) r.err.clear();
    // Only the message is cut to 512 bytes; r.err stays whole for callers to search.
    r.error = r.err.empty() ? Errorf("{}: {}", program, how)
                            : Errorf("{}: {}: {}", program, how, r.err.substr(0, 512));
    return r;
  }
  r.out = std::move(ran->out);
  return r;
}

// Runs argv; on success the answer's jobs are the lines "ID|STATE[|EXIT]"
// of its output whose ID is one of ids (the last line of an ID wins).
Answer query(const sys::Env& env, std::stop_token stop, std::vector<std::string> argv,
             const std::vector<std::string>& ids) {
  Answer answer;
  Ran ran = run(env, stop, std::move(argv));
  if (ran.error) {
    answer.error = std::move(ran.error);
    answer.accounting_disabled = ran.accounting_disabled;
    return answer;
  }
  const std::set<std::string> wanted(ids.begin(), ids.end());
  for (const std::string& line : Split(ran.out, '\n')) {
    std::vector<std::string> fields = Split(TrimSpace(line), '|');
    // Drops blank lines and other jobs' lines. A wanted ID with no line is simply missing from
    // answer.jobs.
    if (fields.size() < 2 || !wanted.count(fields[0])) continue;
    // "42|FAILED|1:0" gives state FAILED and exit code 1:0; "42|RUNNING" leaves the exit code
    // empty.
    answer.jobs[fields[0]] = JobStatus{fields[1], fields.size() > 2 ? fields[2] : ""};
  }
  return answer;
}

// The lines "ID|UID|NAME" of out, in order; NAME is the rest of the line,
// "|" included.
std::vector<std::pair<std::string, JobOwner>> ownerLines(std::string_view out) {
  std::vector<std::pair<std::string, JobOwner>> owners;
  for (const std::string& line : Split(out, '\n')) {
    std::string_view l = TrimSpace(line);
    size_t first = l.find('|');
    if (first == std::string_view::npos) continue;
    size_t second = l.find('|', first + 1);
    if (second == std::string_view::npos) continue;
    // For "42|1000|a|b", first is 2 and second is 7, so the UID is the 4 characters from 3,
    // "1000", and the name is "a|b".
    owners.emplace_back(std::string(l.substr(0, first)),
                        JobOwner{std::string(l.substr(second + 1)),
                                 std::string(l.substr(first + 1, second - first - 1))});
  }
  return owners;
}

// The owner in the first line of out whose ID is slurmID.
std::optional<JobOwner> ownerIn(std::string_view out, const std::string& slurmID) {
  for (auto& [id, owner] : ownerLines(out)) {
    if (id == slurmID) return owner;
  }
  return std::nullopt;
}

// The JobState and ExitCode of the line "JobId=ID ... JobState=S ...
// ExitCode=C:S ..." of out whose JobId is slurmID.
std::optional<JobStatus> statusIn(std::string_view out, const std::string& slurmID) {
  for (const std::string& line : Split(out, '\n')) {
    std::optional<JobStatus> status;
    for (const std::string& field : Split(TrimSpace(line), ' ')) {
      // The whole field is compared, so asking for job 4 does not match "JobId=42".
      if (field == "JobId=" + slurmID) status.emplace();
      if (!status) break;  // the job's ID comes first
      // Both "JobState=" and "ExitCode=" are 9 characters long, hence substr(9).
      if (field.starts_with("JobState=")) status->state = field.substr(9);
      if (field.starts_with("ExitCode=")) status->exit_code = field.substr(9);
    }
    if (status && !status->state.empty()) return status;
  }
  return std::nullopt;
}

}  // namespace

Answer QueryAccounting(const sys::Env& env, std::stop_token stop,
                       const std::vector<std::string>& ids) {
  return query(env, stop,
               {kSacct, "-n", "-P", "-X", "-j", Join(ids, ","), "-o", "JobID,State,ExitCode"}, ids);
}

// Lists jobs without naming IDs and leaves the filtering to query, so an ID Slurm has forgotten
// cannot fail the whole call. The format has two fields, so exit codes stay empty.
Answer QueryController(const sys::Env& env, std::stop_token stop,
                       const std::vector<std::string>& ids) {
  return query(env, stop, {kSqueue, "-h", "-t", "all", "-o", "%i|%T"}, ids);
}

Result<std::optional<JobStatus>> QueryJob(const sys::Env& env, std::stop_token stop,
                                          const std::string& slurmID, bool accounting) {
  Ran controller = run(env, stop, {kScontrol, "--oneliner", "show", "job", slurmID});
  if (!controller.error) {
    if (auto status = statusIn(controller.out, slurmID)) return status;
  } else if (controller.err.find("Invalid job id specified") == std::string::npos) {
    return Unexpected(*controller.error);
  }
  if (!accounting) return std::optional<JobStatus>();
  Answer accounted = QueryAccounting(env, stop, {slurmID});
  // Must come before the error check: query sets error as well when accounting is disabled.
  if (accounted.accounting_disabled) return std::optional<JobStatus>();
  if (accounted.error) return Unexpected(*accounted.error);
  auto it = accounted.jobs.find(slurmID);
  if (it == accounted.jobs.end()) return std::optional<JobStatus>();
  return std::optional(it->second);
}

Result<std::vector<std::string>> QueryByName(const sys::Env& env, std::stop_token stop,
                                             const std::string& name, const std::string& uid) {
  Ran ran = run(env, stop,
                {kSqueue, "-h", "-t", "all", "--name=" + name, "--user=" + uid, "-o", "%i|%U|%j"});
  if (ran.error) return Unexpected(*ran.error);
  std::vector<std::string> ids;
  for (auto& [id, owner] : ownerLines(ran.out)) {
    // uid must be numeric, because it is compared with the number squeue prints for %U. Name and
    // owner are matched exactly here, whatever squeue's own filters let through.
    if (IsJobID(id) && owner.uid == uid && owner.name == name) ids.push_back(id);
  }
  return ids;
}

Result<std::optional<JobOwner>> QueryOwner(const sys::Env& env, std::stop_token stop,
                                           const std::string& slurmID) {
  Ran controller = run(env, stop, {kSqueue, "-h", "-t", "all", "-j", slurmID, "-o", "%i|%U|%j"});
  if (!controller.error) {
    if (auto owner = ownerIn(controller.out, slurmID)) return owner;
  } else if (controller.err.find("Invalid job id specified") == std::string::npos) {
    return Unexpected(*controller.error);
  }
  // Reached when squeue rejected the ID or printed no line for it.
  Ran accounting =
      run(env, stop, {kSacct, "-n", "-P", "-X", "-j", slurmID, "-o", "JobID,UID,JobName"});
  if (accounting.accounting_disabled) return std::optional<JobOwner>();
  if (accounting.error) return Unexpected(*accounting.error);
  return ownerIn(accounting.out, slurmID);
}

}  // namespace zavik::slurm
