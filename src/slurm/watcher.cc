/*
 * Follows Slurm jobs from Watch until Wait takes their end or Forget drops them. Run drives tick,
 * which decides when a Pass is due; a Pass copies the open jobs, asks Slurm about all of them in
 * one query, lets inspect judge each answer and settle store the verdicts and wake the waiters. A
 * job missing from enough passes in a row is asked about alone before it is declared lost. mu_
 * guards the job table and the health figures and is not held while a program runs or a status
 * file is read, so entries may vanish in between and are looked up again.
 */
#include "slurm/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "slurm/sbatch.h"
#include "slurm/script.h"

namespace zavik::slurm {

namespace {

constexpr uint64_t kMaxExitStatusBytes = 64;

std::string statusPath(const Watcher::Job& job) {
  return job.status_dir ? job.status_dir->PathOf(kExitStatusFile) : "its status directory";
}

}  // namespace

// The loop gets the shorter of period and kLook, so that a recorded exit status can be noticed
// between two regular passes.
Watcher::Watcher(const sys::Env& env, std::chrono::nanoseconds period)
    : env_(env),
      period_(period),
      loop_(*env.clock, std::min<std::chrono::nanoseconds>(period, kLook),
            [this](std::stop_token stop) { tick(stop); }) {}

void Watcher::tick(std::stop_token stop) {
  auto now = env_.clock->SteadyNow();
  // The file check comes last, since it makes a system call per open job. A recorded status stays
  // in place while Slurm still reports the job as running, so without kMinGap each tick would
  // start another pass.
  bool due = !lastPass_ || now - *lastPass_ >= period_ || woken_.exchange(false) ||
             (now - *lastPass_ >= kMinGap && exitStatusAppeared());
  if (!due) return;
  lastPass_ = now;
  Pass(stop);
}

bool Watcher::exitStatusAppeared() const {
  // Shared pointers keep the directories open if a job is forgotten meanwhile, so the system calls
  // can run without the lock.
  std::vector<std::shared_ptr<const sys::Directory>> dirs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : jobs_) {
      if (!e.end && e.job.status_dir) dirs.push_back(e.job.status_dir);
    }
  }
  struct stat st{};
  return std::any_of(dirs.begin(), dirs.end(), [&](const auto& dir) {
    return ::fstatat(dir->fd(), kExitStatusFile, &st, AT_SYMLINK_NOFOLLOW) == 0;
  });
}

void Watcher::Watch(Job job) {
  Entry e;
  e.job = std::move(job);
  std::lock_guard lock(mu_);
  // An ID already watched keeps its entry, with its misses and end; the new job is dropped.
  jobs_.try_emplace(e.job.slurm_id, std::move(e));
}

std::optional<JobEnd> Watcher::Wait(std::stop_token stop, const std::string& slurmID) {
  std::unique_lock lock(mu_);
  // The wait also finishes when the entry is gone, which is how Forget releases a waiter. That, or
  // a stop before any end, gives std::nullopt.
  ended_.wait(lock, stop, [&] {
    auto it = jobs_.find(slurmID);
    return it == jobs_.end() || it->second.end.has_value();
  });
  auto it = jobs_.find(slurmID);
  if (it == jobs_.end() || !it->second.end) return std::nullopt;
  JobEnd end = std::move(*it->second.end);
  jobs_.erase(it);
  return end;
}

void Watcher::Forget(const std::string& slurmID) {
  {
    std::lock_guard lock(mu_);
    jobs_.erase(slurmID);
  }
  ended_.notify_all();
}

Result<void> Watcher::Cancel(const std::string& slurmID) {
  sys::Command cmd;
  cmd.argv = {kScancel, slurmID};
  cmd.timeout = kQueryTimeout;
  auto ran = env_.RunChecked(cmd);
  {
    std::lock_guard lock(mu_);
    // A failed scancel is left marked for the next Pass to repeat; a success clears an earlier
    // mark.
    if (auto it = jobs_.find(slurmID); it != jobs_.end()) it->second.cancel_pending = !ran;
  }
  Wake();
  if (!ran) return Unexpected(Wrap(ran.error(), "scancel {}", slurmID));
  return {};
}

void Watcher::cancelAgain(const std::vector<std::string>& ids) {
  sys::Command cmd;
  cmd.argv = {kScancel};
  cmd.argv.insert(cmd.argv.end(), ids.begin(), ids.end());
  cmd.timeout = kQueryTimeout;
  if (auto ran = env_.RunChecked(cmd); !ran) {
    Logf("slurm: scancel {} failed again: {}", Join(ids, ","), ran.error().message());
    return;
  }
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    if (auto it = jobs_.find(id); it != jobs_.end()) it->second.cancel_pending = false;
  }
}

Answer Watcher::ask(std::stop_token stop, const std::vector<std::string>& ids) {
  bool accounting;
  {
    std::lock_guard lock(mu_);
    accounting = health_.accounting;
  }
  if (accounting) {
    Answer answer = QueryAccounting(env_, stop, ids);
    // Only this answer switches to squeue; other failures are returned, so a passing fault keeps
    // sacct in use. After the switch the same call goes on to ask the controller.
    if (!answer.accounting_disabled) return answer;
    Logf("slurm: accounting storage is disabled; following jobs through squeue from now on");
    std::lock_guard lock(mu_);
    health_.accounting = false;
  }
  return QueryController(env_, stop, ids);
}

// Leaves f with an end, with missing set, or with neither when the job goes on. missing is set
// only if status is empty and no exit status was recorded.
Watcher::Finding Watcher::inspect(const Job& job, const std::optional<JobStatus>& status) const {
  Finding f;
  f.slurm_id = job.slurm_id;
  const std::string& id = job.slurm_id;
  const std::string path = statusPath(job);
  auto readRecorded = [&]() -> Result<std::string> {
    if (!job.status_dir) return Unexpected(ErrnoError(ENOENT, path));
    return sys::ReadFile(*job.status_dir, kExitStatusFile, kMaxExitStatusBytes);
  };
  if (status) {
    StateMeaning meaning = InterpretState(id, status->state, status->exit_code, job.memory_bytes);
    // squeue gives no exit code: the one the script recorded, if any.
    if (meaning.ended && status->exit_code.empty()) {
      if (auto text = readRecorded()) {
        int64_t code = EndFromExitStatus(id, *text, path).exit_code;
        // FAILED from squeue with a recorded 3 is interpreted again as 3:0, which gives the exit
        // code 3. Text that is no valid status gives -1 and leaves the first reading.
        if (code >= 0) {
          meaning = InterpretState(id, status->state, fmt::format("{}:0", code), job.memory_bytes);
        }
      }
    }
    if (!meaning.known) f.unknown_state = status->state;
    if (meaning.ended) f.end = std::move(meaning.end);
    return f;
  }
  // A job Slurm no longer knows: its end is what the script recorded.
  auto text = readRecorded();
  if (text) {
    f.end = EndFromExitStatus(id, *text, path);
  } else if (!text.error().IsNotFound()) {
    f.end = JobEnd{kFailed, -1, fmt::format("slurm job {}: {}", id, text.error().message())};
  } else {
    f.missing = true;
  }
  return f;
}

void Watcher::settle(const std::vector<Finding>& findings) {
  {
    std::lock_guard lock(mu_);
    for (const Finding& f : findings) {
      auto it = jobs_.find(f.slurm_id);
      if (it == jobs_.end()) continue;
      Entry& e = it->second;
      if (!f.unknown_state.empty() && loggedStates_.insert(f.unknown_state).second) {
        Logf("slurm job {} is in state {}, unknown to this node; taken as still running",
             f.slurm_id, f.unknown_state);
      }
      // Counts passes in a row: a single finding that is not missing sets it back to 0.
      e.misses = f.missing ? e.misses + 1 : 0;
      if (f.end) e.end = f.end;
    }
  }
  ended_.notify_all();
}

std::vector<Watcher::Finding> Watcher::askAlone(std::stop_token stop, bool accounting,
                                       const std::vector<Job>& suspects) {
  std::vector<Finding> findings;
  for (const Job& job : suspects) {
    auto status = QueryJob(env_, stop, job.slurm_id, accounting);
    if (!status) {
      // No answer: the job stays as it is and is asked about again.
      Logf("slurm job {}: missing from Slurm's answers, and asking about it alone failed: {}",
           job.slurm_id, status.error().message());
      continue;
    }
    // An empty *status makes inspect read the file once more, so a status written since the pass
    // still decides the end.
    Finding f = inspect(job, *status);
    if (f.missing) {
      f.end = JobEnd{kFailed, -1,
                     fmt::format("slurm job {}: Slurm no longer knows the job and it left no "
                                 "exit status in {}",
                                 job.slurm_id, statusPath(job))};
    } else if (!f.end) {
      // status holds a value here: whenever it does not, inspect gives an end or sets missing.
      Logf("slurm job {}: missing from Slurm's answers, but Slurm still holds it ({})",
           job.slurm_id, status->value().state);
    }
    findings.push_back(std::move(f));
  }
  return findings;
}

void Watcher::Pass(std::stop_token stop) {
  std::vector<Job> watched;
  std::vector<std::string> ids, cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : jobs_) {
      if (e.end) continue;
      watched.push_back(e.job);
      ids.push_back(id);
      if (e.cancel_pending) cancels.push_back(id);
    }
  }
  if (ids.empty()) return;
  if (!cancels.empty()) cancelAgain(cancels);
  Answer answer = ask(stop, ids);
  // Returning before settle leaves the misses as they were, so an outage of Slurm does not count
  // towards losing a job. Only the first failure in a row is logged.
  if (answer.error) {
    std::lock_guard lock(mu_);
    ++health_.failed_queries;
    if (health_.failing_in_a_row++ == 0) {
      Logf("slurm: asking about {} jobs failed, will ask again: {}", ids.size(),
           answer.error->message());
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (health_.failing_in_a_row > 0) {
      Logf("slurm: answering again after {} failed queries", health_.failing_in_a_row);
    }
    health_.failing_in_a_row = 0;
  }
  std::vector<Finding> findings;
  for (const Job& job : watched) {
    auto it = answer.jobs.find(job.slurm_id);
    findings.push_back(inspect(job, it == answer.jobs.end() ? std::nullopt
                                                            : std::optional(it->second)));
  }
  settle(findings);

  std::vector<Job> suspects;
  bool accounting;
  {
    std::lock_guard lock(mu_);
    accounting = health_.accounting;
    for (const Job& job : watched) {
      auto it = jobs_.find(job.slurm_id);
      if (it != jobs_.end() && !it->second.end && it->second.misses >= kMissingPasses) {
        suspects.push_back(job);
      }
    }
  }
  if (!suspects.empty()) settle(askAlone(stop, accounting, suspects));
}

void Watcher::Run(std::stop_token stop) { loop_.Run(stop); }

void Watcher::Wake() {
  // Set before the loop is woken, so that the tick it causes finds the flag.
  woken_ = true;
  loop_.Wake();
}

Watcher::Health Watcher::health() const {
  std::lock_guard lock(mu_);
  Health h = health_;
  // Counts ended jobs too, until Wait or Forget removes them.
  h.watched = jobs_.size();
  return h;
}

}  // namespace zavik::slurm
