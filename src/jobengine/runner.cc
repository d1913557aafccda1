#include "jobengine/runner.h"

#include <fcntl.h>

#include <optional>

#include "containers/apptainer.h"
#include "containers/fastp.h"
#include "containers/images.h"
#include "jobs/jobs.h"
#include "storage/roles.h"
#include "storage/storage.h"
#include "sys/file.h"
#include "sys/process.h"
#include "tools/manifest.h"

namespace zavik::jobengine {

RunOutcome FastpRunner::Run(std::stop_token job, const Metadata& m) {
  auto fail = [](Error e) { return RunOutcome{-1, std::move(e)}; };
  // The checks before fastp starts are one operation: findmnt once per
  // filesystem.
  std::optional<storage::CheckScope> checks(std::in_place);
  auto manifest = tools::Load(toolsManifest_);
  if (!manifest) return fail(manifest.error());
  auto tool = containers::FindTool(*manifest, m.Tool);
  if (!tool) return fail(tool.error());
  auto image = containers::ImageFor(dataDir_, *tool);
  if (!image) return fail(image.error());
  if (image->Path != m.Container.Path || image->SHA256 != m.Container.SHA256) {
    return fail(Errorf("container identity changed after job submission"));
  }
  if (!env_.LookPath(containers::kApptainer)) return fail(Errorf("apptainer is not installed"));
  auto roles = storage::RoleStatuses(dataDir_, env_);
  if (!roles) return fail(roles.error());
  auto cache = storage::UsableRole(*roles, "cache");
  if (!cache) return fail(cache.error());
  auto root = jobs::Root(dataDir_, env_);
  if (!root) return fail(root.error());
  // The job directory is the container's /work: nothing in it is followed
  // when it is a symbolic link.
  auto jobDir = sys::Directory::Open(*root, m.ID);
  if (!jobDir) return fail(jobDir.error());
  // A log that cannot be written fails the job before fastp starts; fastp's
  // output is appended to it.
  if (auto fd = sys::OpenFile(*jobDir, m.LogFile, O_WRONLY | O_CREAT | O_APPEND); !fd) {
    return fail(fd.error());
  }

  containers::FastpCommand cmd;
  cmd.image = m.Container.Path;
  cmd.input_file = m.InputFile;
  cmd.output_file = m.OutputFile;
  cmd.json_report = m.JSONReport;
  cmd.html_report = m.HTMLReport;
  cmd.threads = static_cast<int>(m.Resources.Threads);
  cmd.thread_env = true;
  cmd.log_file = jobDir->PathOf(m.LogFile);
  checks.reset();
  containers::FastpRun run = containers::RunFastp(job, cache->Path, *jobDir, cmd, env_);
  if (!run.process.Succeeded()) {
    int64_t code = run.process.exit_code;
    if (job.stop_requested()) return {code, Errorf("context canceled")};
    return {code, Errorf("fastp exited with code {}: {}", code, run.process.error->message())};
  }
  if (run.missing) return {0, Errorf("required output missing/empty: {}", *run.missing)};
  if (run.report_unreadable) return {0, *run.report_unreadable};
  if (run.report_invalid) return {0, Wrap(*run.report_invalid, "fastp JSON report is invalid")};
  return {0, std::nullopt};
}

}  // namespace zavik::jobengine
