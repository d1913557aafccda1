/*
 * Runs one Slurm program and turns its lines into a map from job ID to status. QueryAccounting and
 * QueryController differ only in the command line; query runs it, reports failures through
 * Answer::error and drops jobs nobody asked about.
 */
#include "slurm/query.h"

#include <set>

#include "base/strings.h"
#include "slurm/sbatch.h"

namespace zavik::slurm {

namespace {

// Runs argv; on success the answer's jobs are the lines "ID|STATE[|EXIT]"
// of its output whose ID is one of ids (the last line of an ID wins).
Answer query(const sys::Env& env, std::stop_token stop, std::vector<std::string> argv,
             const std::vector<std::string>& ids) {
  Answer answer;
  sys::Command cmd;
  cmd.argv = std::move(argv);
  cmd.timeout = kQueryTimeout;
  // Copied for the error messages, after argv has moved into cmd.
  const std::string program = cmd.argv.front();
  auto ran = env.Run(cmd, stop);
  if (!ran) {
    answer.error = Wrap(ran.error(), "{}", program);
    return answer;
  }
  if (!ran->Success()) {
    std::string err(TrimSpace(ran->err));
    // Looks at the full error text, before it is cut to 512 bytes for the message.
    answer.accounting_disabled =
        err.find("Slurm accounting storage is disabled") != std::string::npos;
    std::string how = ran->timed_out ? "timed out" : ran->Describe();
    answer.error = err.empty() ? Errorf("{}: {}", program, how)
                               : Errorf("{}: {}: {}", program, how, err.substr(0, 512));
    return answer;
  }
  const std::set<std::string> wanted(ids.begin(), ids.end());
  for (const std::string& line : Split(ran->out, '\n')) {
    std::vector<std::string> fields = Split(TrimSpace(line), '|');
    // Skips blank lines and other jobs. For ID 42, "41|RUNNING" is dropped and "42|RUNNING" kept,
    // with an empty exit code as there is no third field.
    if (fields.size() < 2 || !wanted.count(fields[0])) continue;
    answer.jobs[fields[0]] = JobStatus{fields[1], fields.size() > 2 ? fields[2] : ""};
  }
  return answer;
}

}  // namespace

Answer QueryAccounting(const sys::Env& env, std::stop_token stop,
                       const std::vector<std::string>& ids) {
  // -X leaves out job steps such as 42.batch, so a job has one line under its own ID.
  return query(env, stop,
               {kSacct, "-n", "-P", "-X", "-j", Join(ids, ","), "-o", "JobID,State,ExitCode"}, ids);
}

Answer QueryController(const sys::Env& env, std::stop_token stop,
                       const std::vector<std::string>& ids) {
  // Lists all jobs and leaves the choice by ID to query.
  return query(env, stop, {kSqueue, "-h", "-t", "all", "-o", "%i|%T"}, ids);
}

}  // namespace zavik::slurm
