/*
 * Runs a job's containers under Apptainer and turns the way they ended into a RunOutcome. Run
 * handles a single fastp job itself and passes a job with a Task to runTask, which goes through
 * the steps in order. Both check first, then call startGroup, run, and call finishGroup, which
 * reads what the limits saw; that decides which error the job gets. While a limited job runs, its
 * group is listed in running_ under mu_, where LimitBroken looks it up. Each successful startGroup
 * must therefore be followed by finishGroup before the group goes out of scope.
 */
#include "jobengine/runner.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/log.h"
#include "containers/apptainer.h"
#include "containers/fastp.h"
#include "base/strings.h"
#include "jobengine/run_checks.h"
#include "jobs/jobs.h"
#include "metrics/metrics.h"
#include "sys/file.h"
#include "sys/process.h"

namespace zavik::jobengine {

namespace {

// Kills what is left in the job's group, reads what the job used and
// removes the group. Failures are logged: the job's end is recorded all
// the same.
std::optional<cgroups::Usage> endGroup(cgroups::JobCgroup& group, const std::string& id) {
  // The order matters: usage is read after the kill so that it covers everything the job ran, and
  // before Remove, which takes the counters away. A group that still has processes cannot be
  // removed.
  if (auto r = group.KillAll(); !r) Logf("job {}: {}", id, r.error().message());
  auto used = group.ReadUsage();
  if (!used) Logf("job {}: usage: {}", id, used.error().message());
  if (auto r = group.Remove(); !r) Logf("job {}: {}", id, r.error().message());
  if (!used) return std::nullopt;
  return *used;
}

// Adds the run to the process-wide counters and writes the job's usage file. The CPU counter is in
// whole microseconds: 1.5 seconds of CPU adds 1500000.
void recordUsage(const sys::Directory& jobDir, const std::string& id, const cgroups::Usage& used,
                 std::chrono::nanoseconds wall) {
  jobs::Usage u;
  u.PeakMemoryBytes = used.peak_memory_bytes;
  u.CPUSeconds = used.cpu_seconds;
  u.WallSeconds = std::chrono::duration<double>(wall).count();
  u.OOMKills = used.oom_kills;
  auto& counters = metrics::Global();
  counters.JobCPUMicros.fetch_add(static_cast<uint64_t>(used.cpu_seconds * 1e6),
                                  std::memory_order_relaxed);
  counters.JobOOMKills.fetch_add(used.oom_kills, std::memory_order_relaxed);
  // What a job used is worth no flush of its own: the job's end, written
  // after it, is flushed.
  if (auto r = sys::WriteFileAtomic(jobDir, jobs::kUsageFile, jobs::ToJson(u).dump() + "\n",
                                    sys::kFileMode, sys::Sync::kAtomic);
      !r) {
    Logf("job {}: {}", id, r.error().message());
  }
}

// Why a job that reached its task limit ended.
std::string taskLimitReason(uint64_t limit) {
  return fmt::format("task limit: the job tried to run more than {} tasks (processes and "
                     "threads) at once",
                     limit);
}

using Held = FastpRunner::Held;

// How the run ended, in the job's words. A run that failed after the
// kernel killed part of it for the memory limit, or refused it a task,
// failed for that.
RunOutcome outcomeOf(std::stop_token job, const containers::FastpRun& run, Held held,
                     uint64_t memoryBytes, uint64_t taskLimit) {
  // The order of the cases decides the message. A cancelled job also exits with a failure, so the
  // stop request is tested first; the limits come next, as they explain a bare exit code better. A
  // run that succeeded is not failed for a limit it hit on the way.
  if (!run.process.Succeeded()) {
    int64_t code = run.process.exit_code;
    if (job.stop_requested()) return {code, Errorf("context canceled")};
    if (held.outOfMemory) {
      return {code, Errorf("out of memory: the job used more than its memory_bytes of {}",
                           memoryBytes)};
    }
    if (held.taskLimit) return {code, Error(taskLimitReason(taskLimit))};
    return {code, Errorf("fastp exited with code {}: {}", code, run.process.error->message())};
  }
  // Exit code 0 is not yet success: the error, if there is one, comes from the check of fastp's
  // output.
  return {0, containers::FastpOutputError(run)};
}

}  // namespace

// An exit code of -1 marks a job that failed before fastp was started.
RunOutcome FastpRunner::Run(std::stop_token job, const Metadata& m) {
  if (m.Task) return runTask(job, m);
  auto fail = [](Error e) { return RunOutcome{-1, std::move(e)}; };
  auto checked = CheckBeforeRun(dataDir_, toolsManifest_, m,
                                {.program = containers::kApptainer, .mounts = mounts_}, env_);
  if (!checked) return fail(checked.error());
  // The job directory is the container's /work; fastp's output is appended
  // to the log.
  const sys::Directory& jobDir = checked->job_dir;

  containers::FastpCommand cmd;
  cmd.image = m.Container.Path;
  cmd.input_file = m.InputFile;
  cmd.output_file = m.OutputFile;
  cmd.json_report = m.JSONReport;
  cmd.html_report = m.HTMLReport;
  cmd.threads = static_cast<int>(m.Resources.Threads);
  cmd.thread_env = true;
  cmd.log_file = jobDir.PathOf(m.LogFile);
  cmd.network = checked->network;
  // The group exists, limits written, before Apptainer starts; Apptainer
  // joins it before it executes.
  std::optional<cgroups::JobCgroup> group;
  // The group lives in this frame because startGroup stores its address; it must stay in place
  // until finishGroup has run.
  if (auto made = startGroup(m, group); !made) return fail(made.error());
  if (group) cmd.cgroups = group->ProcsFiles();
  auto started = env_.clock->SteadyNow();
  containers::FastpRun run = containers::RunFastp(job, checked->cache_role_dir, jobDir, cmd, env_);
  auto wall = env_.clock->SteadyNow() - started;
  Held held = finishGroup(m, group, jobDir, wall);
  // The task limit is asked for only when limits are enforced; the 0 passed otherwise is never
  // shown, since without a group no limit hit is reported.
  return outcomeOf(job, run, held, m.Resources.MemoryBytes, enforced() ? limits_->TaskLimit() : 0);
}

Result<void> FastpRunner::startGroup(const Metadata& m, std::optional<cgroups::JobCgroup>& group) {
  if (!enforced()) return {};
  auto made = limits_->Create(
      m.ID, {.threads = m.Resources.Threads, .memory_bytes = m.Resources.MemoryBytes});
  if (!made) return Unexpected(Wrap(made.error(), "job limits"));
  group.emplace(std::move(*made));
  std::lock_guard lock(mu_);
  // Points into the caller's optional, so the entry is valid only until finishGroup erases it.
  running_[m.ID] = &*group;
  return {};
}

FastpRunner::Held FastpRunner::finishGroup(const Metadata& m,
                                           std::optional<cgroups::JobCgroup>& group,
                                           const sys::Directory& jobDir,
                                           std::chrono::nanoseconds wall) {
  Held held;
  // Without a group nothing was measured. A usage file left in the job directory by an earlier run
  // would pass for this one's, so it is removed; that there is usually none is no error.
  if (!group) {
    (void)::unlinkat(jobDir.fd(), jobs::kUsageFile, 0);
    return held;
  }
  {
    // The entry goes before the group is ended, so LimitBroken cannot reach a group that is being
    // removed. The lock is released first, as ending the group needs no protection from it.
    std::lock_guard lock(mu_);
    running_.erase(m.ID);
  }
  if (auto used = endGroup(*group, m.ID)) {
    held.outOfMemory = used->oom_kills > 0;
    held.taskLimit = used->task_limit_hits > 0;
    recordUsage(jobDir, m.ID, *used, wall);
  }
  return held;
}

// Works on a copy of the task, filled in as the steps run. Every outcome carries that copy, so a
// failed job still shows how far it got.
RunOutcome FastpRunner::runTask(std::stop_token job, const Metadata& m) {
  Task task = *m.Task;
  auto fail = [&](Error e) { return RunOutcome{-1, std::move(e), task}; };
  auto checked = CheckBeforeRun(dataDir_, toolsManifest_, m,
                                {.program = containers::kApptainer, .mounts = mounts_}, env_);
  if (!checked) return fail(checked.error());
  const sys::Directory& jobDir = checked->job_dir;
  TaskLog log(jobDir, m.LogFile, *env_.clock);

  // Inputs are placed before the group and the clock start, so this work counts neither against
  // the job's limits nor in its wall time.
  if (auto placed = PlaceInputs(job, jobDir, task, InputLimit(m.Resources.StorageBytes),
                                files_);
      !placed) {
    log.Line("inputs: {}", placed.error().message());
    return fail(placed.error());
  }
  auto mounts = PrepareMounts(jobDir, task, files_.places);
  if (!mounts) return fail(mounts.error());
  std::optional<cgroups::JobCgroup> group;
  if (auto made = startGroup(m, group); !made) return fail(made.error());
  auto started = env_.clock->SteadyNow();
  RunOutcome out{0};
  // Stops at the first error. With three steps, if step 1 exits with 2, FailedStep becomes 1 and
  // step 2 never starts; with IgnoreError set on step 1, its ExitCode of 2 is kept and step 2
  // runs.
  for (size_t i = 0; i < task.Steps.size() && !out.error; ++i) {
    TaskStep& step = task.Steps[i];
    auto files = PrepareStepFiles(jobDir, step, i);
    if (!files) {
      // Leaves the loop instead of returning, because the group exists by now and finishGroup must
      // still run.
      out = RunOutcome{-1, Wrap(files.error(), "step {}", i)};
      break;
    }
    containers::StepCommand cmd =
        StepCommandOf(step, jobDir, *files, *mounts, static_cast<int>(m.Resources.Threads),
                      checked->step_network[i]);
    if (group) cmd.cgroups = group->ProcsFiles();
    auto process = containers::StepProcess(checked->cache_role_dir, cmd);
    if (!process) {
      out = RunOutcome{-1, Wrap(process.error(), "step {}", i)};
      break;
    }
    log.Line("step {} ({}): started: {}", i, step.Tool, Join(step.Command, " "));
    step.StartedAt = env_.clock->Now();
    auto ran = env_.Run(*process, job);
    step.FinishedAt = env_.clock->Now();
    // What the step left running ends with it: nothing of the task runs
    // between its steps, while the node prepares the next one's files.
    if (group) (void)group->KillAll();
    // Read before the result is looked at, so a step that could not be run properly has its tails
    // recorded too.
    ReadStepTails(jobDir, step, i);
    if (!ran) {
      log.Line("step {} ({}): {}", i, step.Tool, ran.error().message());
      out = RunOutcome{-1, Wrap(ran.error(), "step {} ({})", i, step.Tool)};
      break;
    }
    step.ExitCode = ran->exit_code;
    log.Line("step {} ({}): {}", i, step.Tool,
             ran->Success() ? std::string("exited with code 0") : ran->Describe());
    // Tested before the exit code, so a step ended by the cancellation is not named as the failed
    // one.
    if (job.stop_requested()) {
      out = RunOutcome{ran->exit_code, Errorf("context canceled")};
    } else if (!ran->Success() && !step.IgnoreError) {
      task.FailedStep = static_cast<int64_t>(i);
      out = RunOutcome{ran->exit_code,
                       Errorf("step {} ({}) failed: {}", i, step.Tool, ran->Describe())};
    }
  }
  auto wall = env_.clock->SteadyNow() - started;
  Held held = finishGroup(m, group, jobDir, wall);
  // A limit hit replaces the step's error only when the task failed; one hit by a step whose
  // failure was ignored changes nothing. FailedStep is cleared because the limit belongs to the
  // whole job, while the exit code stays.
  if (out.error && !job.stop_requested()) {
    if (held.outOfMemory) {
      out.error = Errorf("out of memory: the job used more than its memory_bytes of {}",
                         m.Resources.MemoryBytes);
      task.FailedStep.reset();
    } else if (held.taskLimit) {
      out.error = Error(taskLimitReason(limits_->TaskLimit()));
      task.FailedStep.reset();
    }
  }
  // Runs after finishGroup, when the job's group has been ended. A failure here leaves the exit
  // code at 0 with an error set.
  if (!out.error) {
    if (auto collected = CollectOutputs(job, jobDir, task, files_); !collected) {
      log.Line("outputs: {}", collected.error().message());
      out.error = collected.error();
    }
  }
  out.task = std::move(task);
  return out;
}

// Answers for a job still running. The lock is held through the read, which keeps finishGroup from
// ending the group meanwhile. A job that is not listed, or a counter that cannot be read, counts
// as no limit broken.
std::optional<std::string> FastpRunner::LimitBroken(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return std::nullopt;
  auto hits = it->second->TaskLimitHits();
  if (!hits || *hits == 0) return std::nullopt;
  return taskLimitReason(limits_->TaskLimit());
}

void FastpRunner::EndLeftovers(const Metadata& m) {
  if (!enforced()) return;
  auto ended = limits_->EndLeftovers(m.ID);
  // An error and a true result are each logged; false, nothing found to end, passes silently.
  if (!ended) {
    Logf("job {}: cannot end what an earlier run left: {}", m.ID, ended.error().message());
  } else if (*ended) {
    Logf("job {}: ended the processes an earlier run left", m.ID);
  }
}

}  // namespace zavik::jobengine
