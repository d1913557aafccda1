/*
 * Runs jobs as Slurm batch jobs, and follows those an earlier daemon had already submitted. Both
 * paths turn the record into one batch description through the same checks, hand it to the cluster
 * client and translate what comes back into the engine's outcome. Tasks take a longer way: their
 * inputs are placed before the description is built, and their steps' ends and outputs are written
 * into a copy of the task afterwards. A job can be resumed only while its Slurm job ID is stored.
 */
#include "jobengine/slurm_runner.h"

#include <memory>

#include "base/log.h"
#include "containers/apptainer.h"
#include "jobengine/run_checks.h"
#include "jobs/jobs.h"
#include "slurm/sbatch.h"
#include "sys/file.h"

namespace zavik::jobengine {

namespace {

// For jobs without a task: only the exit code and the error are carried over.
RunOutcome outcomeOf(slurm::Outcome out) { return RunOutcome{out.exit_code, std::move(out.error)}; }

// The node's directory for the exit statuses of its jobs in Slurm, under
// the jobs root, made when create is set.
Result<std::string> statusRootIn(const std::string& root, bool create) {
  auto dir = sys::Directory::Open(root, sys::JoinPath(jobs::kNodeDir, "slurm"), create);
  if (!dir) return Unexpected(dir.error());
  return dir->path();
}

}  // namespace

// Builds the description for both a new run and a resumed one, so the two agree on paths and
// steps. Only a new run verifies the image.
Result<slurm::BatchJob> SlurmRunner::prepare(const Metadata& m, bool verifyImage) const {
  std::string statusRoot;
  // The callback runs inside CheckBeforeRun and fills statusRoot, which it captures by reference,
  // so the variable is read only after that call has succeeded.
  RunChecks checks{.program = slurm::kSbatch,
                   .verify_image = verifyImage,
                   .after_job_dir = [&](const std::string& root) -> Result<void> {
                     auto made = statusRootIn(root, true);
                     if (!made) return Unexpected(made.error());
                     statusRoot = std::move(*made);
                     return {};
                   },
                   .mounts = mounts_};
  auto checked = CheckBeforeRun(dataDir_, toolsManifest_, m, checks, env_);
  if (!checked) return Unexpected(checked.error());
  slurm::BatchJob b;
  b.id = m.ID;
  // The directory is moved out of the check's result into shared ownership; from here on it is
  // reached through the description.
  b.job_dir = std::make_shared<const sys::Directory>(std::move(checked->job_dir));
  b.log_file = m.LogFile;
  b.cache_role_dir = checked->cache_role_dir;
  b.status_root = statusRoot;
  if (m.Task) {
    // A task: its steps in one batch script, which makes their files fresh
    // itself, on the node that runs them.
    auto made = PrepareMounts(*b.job_dir, *m.Task, files_.places);
    if (!made) return Unexpected(made.error());
    const std::vector<Bind>& mounts = *made;
    for (size_t i = 0; i < m.Task->Steps.size(); ++i) {
      const TaskStep& step = m.Task->Steps[i];
      auto files = PrepareStepFiles(*b.job_dir, step, i, false);
      if (!files) return Unexpected(Wrap(files.error(), "step {}", i));
      // Steps and their network settings are parallel lists, so one index serves both and the
      // batch steps must be added in the task's order. The indexes in the reported step ends are
      // later applied to that same order.
      containers::StepCommand cmd =
          StepCommandOf(step, *b.job_dir, *files, mounts, static_cast<int>(m.Resources.Threads),
                        checked->step_network[i]);
      auto process = containers::StepProcess(b.cache_role_dir, cmd);
      if (!process) return Unexpected(Wrap(process.error(), "step {}", i));
      b.steps.push_back({.process = std::move(*process), .ignore_error = step.IgnoreError});
    }
  }
  b.fastp.image = m.Container.Path;
  b.fastp.input_file = m.InputFile;
  b.fastp.output_file = m.OutputFile;
  b.fastp.json_report = m.JSONReport;
  b.fastp.html_report = m.HTMLReport;
  b.fastp.threads = static_cast<int>(m.Resources.Threads);
  b.fastp.network = checked->network;
  b.memory_bytes = m.Resources.MemoryBytes;
  b.gpu = m.Resources.GPU;
  return b;
}

RunOutcome SlurmRunner::Run(std::stop_token job, const Metadata& m) {
  if (m.Task) {
    // The record is const, so placing inputs works on a copy. Every return below hands the copy
    // back, so the engine can store what was done even when the job fails early.
    Task task = *m.Task;
    auto root = jobs::Root(dataDir_, env_);
    if (!root) return RunOutcome{-1, root.error(), task};
    auto jobDir = sys::Directory::Open(*root, m.ID);
    if (!jobDir) return RunOutcome{-1, jobDir.error(), task};
    // The storage reservation bounds what the inputs may take.
    if (auto placed = PlaceInputs(job, *jobDir, task, InputLimit(m.Resources.StorageBytes), files_);
        !placed) {
      TaskLog(*jobDir, m.LogFile, *env_.clock).Line("inputs: {}", placed.error().message());
      return RunOutcome{-1, placed.error(), task};
    }
    // The description is built from the record's task, so the placed inputs must be put into a
    // record of their own first; building from the one passed in would miss them.
    Metadata placedJob = m;
    placedJob.Task = task;
    auto b = prepare(placedJob, true);
    if (!b) return RunOutcome{-1, b.error(), task};
    return finishTask(job, placedJob, *b, cluster_.Run(job, daemon_, *b));
  }
  auto b = prepare(m, true);
  if (!b) return RunOutcome{-1, b.error()};
  return outcomeOf(cluster_.Run(job, daemon_, *b));
}

// Merges the step ends reported for the batch job into the task, decides which step is to blame,
// if any, and collects the outputs of a completed run.
RunOutcome SlurmRunner::finishTask(std::stop_token job, const Metadata& m,
                                   const slurm::BatchJob& b, slurm::Outcome out) const {
  Task task = *m.Task;
  const sys::Directory& jobDir = *b.job_dir;
  TaskLog log(jobDir, m.LogFile, *env_.clock);
  RunOutcome result{out.exit_code, std::move(out.error)};
  for (const auto& end : out.steps) {
    // An index outside the task's steps is skipped, since it would otherwise reach past the list.
    if (end.index < 0 || static_cast<size_t>(end.index) >= task.Steps.size()) continue;
    TaskStep& step = task.Steps[static_cast<size_t>(end.index)];
    step.ExitCode = end.exit_code;
    step.StartedAt = Time(std::chrono::nanoseconds(end.start_ns));
    step.FinishedAt = Time(std::chrono::nanoseconds(end.end_ns));
    ReadStepTails(jobDir, step, static_cast<size_t>(end.index));
    log.Line("step {} ({}): exited with code {} in Slurm", end.index, step.Tool, end.exit_code);
    // A run Slurm ended for its own reasons (memory, time, preemption) is
    // not the step's failure.
    const std::string why = result.error ? result.error->message() : "";
    // Recognised by words in the error text, so a change to the wording of those messages changes
    // which step gets blamed.
    const bool slurmEnded = why.find("out of memory") != std::string::npos ||
                            why.find("time limit") != std::string::npos ||
                            why.find("preempt") != std::string::npos ||
                            why.find("cancel") != std::string::npos;
    // The first step that qualifies is kept. If step 0 exits with 1 but has its errors ignored,
    // and step 1 exits with 2, step 1 is recorded and its message replaces the general one from
    // Slurm.
    if (end.exit_code != 0 && !step.IgnoreError && out.status == kFailed && !slurmEnded &&
        !task.FailedStep) {
      task.FailedStep = end.index;
      result.error = Errorf("step {} ({}) failed: exit status {}", end.index, step.Tool,
                            end.exit_code);
    }
  }
  // Outputs are collected only after a completed run. If that fails, the job gets an error while
  // its exit code stays as reported.
  if (out.status == kCompleted) {
    if (auto collected = CollectOutputs(job, jobDir, task, files_); !collected) {
      log.Line("outputs: {}", collected.error().message());
      result.error = collected.error();
    }
  }
  result.task = std::move(task);
  return result;
}

bool SlurmRunner::Resumable(const Metadata& m) {
  return cluster_.StoredSlurmJobID(m.ID).has_value();
}

void SlurmRunner::discard(const Metadata& m) const {
  auto root = jobs::Root(dataDir_, env_);
  // The status directory is looked up without creating it, and a failed lookup does not stop the
  // cleanup: Discard is called either way.
  auto statusRoot = root ? statusRootIn(*root, false) : Result<std::string>("");
  cluster_.Discard(m.ID, statusRoot ? *statusRoot : "");
}

void SlurmRunner::EndLeftovers(const Metadata& m) {
  // Without scancel on the path there is no attempt to cancel. A failed cancel is only logged, so
  // the stored state is discarded in each case, after the attempt.
  if (env_.LookPath(slurm::kScancel)) {
    if (auto c = cluster_.CancelByName(m.ID); !c) {
      Logf("job {}: a Slurm job it may have left could not be cancelled: {}", m.ID,
           c.error().message());
    }
  }
  discard(m);
}

RunOutcome SlurmRunner::Resume(std::stop_token job, const Metadata& m) {
  // The inputs were placed by the run that submitted the job, so they are not placed again and the
  // task is taken from the record as it stands.
  auto b = prepare(m, false);
  if (!b) {
    discard(m);
    // The task goes back unchanged, and is empty for a job that has none.
    return RunOutcome{-1, b.error(), m.Task};
  }
  if (m.Task) return finishTask(job, m, *b, cluster_.Resume(job, daemon_, *b));
  return outcomeOf(cluster_.Resume(job, daemon_, *b));
}

}  // namespace zavik::jobengine
