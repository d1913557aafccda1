#include "jobengine/slurm_runner.h"

#include <memory>

#include "base/log.h"
#include "jobengine/run_checks.h"
#include "jobs/jobs.h"
#include "slurm/sbatch.h"
#include "sys/file.h"

namespace zavik::jobengine {

namespace {

RunOutcome outcomeOf(slurm::Outcome out) { return RunOutcome{out.exit_code, std::move(out.error)}; }

// The node's directory for the exit statuses of its jobs in Slurm, under
// the jobs root, made when create is set.
Result<std::string> statusRootIn(const std::string& root, bool create) {
  auto dir = sys::Directory::Open(root, sys::JoinPath(jobs::kNodeDir, "slurm"), create);
  if (!dir) return Unexpected(dir.error());
  return dir->path();
}

}  // namespace

Result<slurm::BatchJob> SlurmRunner::prepare(const Metadata& m, bool verifyImage) const {
  std::string statusRoot;
  RunChecks checks{.program = slurm::kSbatch,
                   .verify_image = verifyImage,
                   .after_job_dir = [&](const std::string& root) -> Result<void> {
                     auto made = statusRootIn(root, true);
                     if (!made) return Unexpected(made.error());
                     statusRoot = std::move(*made);
                     return {};
                   }};
  auto checked = CheckBeforeRun(dataDir_, toolsManifest_, m, checks, env_);
  if (!checked) return Unexpected(checked.error());
  slurm::BatchJob b;
  b.id = m.ID;
  b.job_dir = std::make_shared<const sys::Directory>(std::move(checked->job_dir));
  b.log_file = m.LogFile;
  b.cache_role_dir = checked->cache_role_dir;
  b.status_root = statusRoot;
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
  auto b = prepare(m, true);
  if (!b) return RunOutcome{-1, b.error()};
  return outcomeOf(cluster_.Run(job, daemon_, *b));
}

bool SlurmRunner::Resumable(const Metadata& m) {
  return cluster_.StoredSlurmJobID(m.ID).has_value();
}

void SlurmRunner::discard(const Metadata& m) const {
  auto root = jobs::Root(dataDir_, env_);
  auto statusRoot = root ? statusRootIn(*root, false) : Result<std::string>("");
  cluster_.Discard(m.ID, statusRoot ? *statusRoot : "");
}

void SlurmRunner::EndLeftovers(const Metadata& m) {
  if (env_.LookPath(slurm::kScancel)) {
    if (auto c = cluster_.CancelByName(m.ID); !c) {
      Logf("job {}: a Slurm job it may have left could not be cancelled: {}", m.ID,
           c.error().message());
    }
  }
  discard(m);
}

RunOutcome SlurmRunner::Resume(std::stop_token job, const Metadata& m) {
  auto b = prepare(m, false);
  if (!b) {
    discard(m);
    return RunOutcome{-1, b.error()};
  }
  return outcomeOf(cluster_.Resume(job, daemon_, *b));
}

}  // namespace zavik::jobengine
