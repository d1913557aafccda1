// One fastp run of an admitted job: the pinned image checked again, fastp
// run in it through Apptainer with the job directory at /work, the outputs
// checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "containers/apptainer.h"
#include "containers/images.h"
#include "jobengine/engine.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "sys/link.h"
#include "sys/process.h"
#include "tools/manifest.h"

namespace zavik::jobengine {

namespace {

// fastp's report is a few megabytes at most; more is not read.
constexpr uint64_t kMaxReportBytes = 64ull << 20;

// A regular file with content; a symbolic link does not count.
bool nonEmptyFile(const sys::Directory& dir, const std::string& name) {
  auto info = sys::Lstat(dir, name);
  return info && info->IsRegular() && info->SizeBytes > 0;
}

}  // namespace

std::pair<int64_t, std::optional<Error>> Engine::runFastp(std::stop_token job, const Metadata& m) {
  auto fail = [](Error e) { return std::pair<int64_t, std::optional<Error>>{-1, std::move(e)}; };
  auto manifest = tools::Load(toolsManifest_);
  if (!manifest) return fail(manifest.error());
  auto tool = containers::FindTool(*manifest, m.Tool);
  if (!tool) return fail(tool.error());
  auto image = containers::ImageFor(dataDir_, *tool);
  if (!image) return fail(image.error());
  if (image->Path != m.Container.Path || image->SHA256 != m.Container.SHA256) {
    return fail(Errorf("container identity changed after job submission"));
  }
  if (!sys::LookPath("apptainer")) return fail(Errorf("apptainer is not installed"));
  auto roles = storage::RoleStatuses(dataDir_);
  if (!roles) return fail(roles.error());
  const storage::Status& cache = roles->at("cache");
  if (!storage::Usable(cache)) {
    return fail(Errorf("cache storage is not ready/verified: {}", cache.Reason));
  }
  auto root = jobsRoot();
  if (!root) return fail(root.error());
  // The job directory is the container's /work: nothing in it is followed
  // when it is a symbolic link.
  auto jobDir = sys::Directory::Open(*root, m.ID);
  if (!jobDir) return fail(jobDir.error());
  std::string dir = jobDir->path();
  // A log that cannot be written fails the job before fastp starts; fastp's
  // output is appended to it below.
  std::string log = jobDir->PathOf(m.LogFile);
  if (auto fd = sys::OpenFile(*jobDir, m.LogFile, O_WRONLY | O_CREAT | O_APPEND); !fd) {
    return fail(fd.error());
  }

  containers::FastpCommand cmd;
  cmd.job_dir = dir;
  cmd.image = m.Container.Path;
  cmd.input_file = m.InputFile;
  cmd.output_file = m.OutputFile;
  cmd.json_report = m.JSONReport;
  cmd.html_report = m.HTMLReport;
  cmd.threads = static_cast<int>(m.Resources.Threads);
  cmd.thread_env = true;
  cmd.log_file = log;
  (void)containers::MakeApptainerDirs(cache.Path);
  containers::ApptainerResult result = containers::ExecFastp(job, cache.Path, cmd);
  if (!result.Succeeded()) {
    int64_t code = result.exit_code;
    if (job.stop_requested()) return {code, Errorf("context canceled")};
    return {code, Errorf("fastp exited with code {}: {}", code, result.error->message())};
  }
  for (const auto* name : {&m.OutputFile, &m.JSONReport, &m.HTMLReport}) {
    if (!nonEmptyFile(*jobDir, *name)) {
      return {0, Errorf("required output missing/empty: {}", *name)};
    }
  }
  auto report = sys::ReadFile(*jobDir, m.JSONReport, kMaxReportBytes);
  if (!report) return {0, report.error()};
  if (auto doc = ParseJson(*report); !doc) {
    return {0, Wrap(doc.error(), "fastp JSON report is invalid")};
  }
  return {0, std::nullopt};
}

}  // namespace zavik::jobengine
