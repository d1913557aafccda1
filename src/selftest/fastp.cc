// One run of the fastp self-test.
#include "containers/apptainer.h"
#include "containers/fastp.h"
#include "containers/images.h"
#include "jobs/jobs.h"
#include "resources/resources.h"
#include "selftest/selftest.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "sys/process.h"

namespace zavik::selftest {

namespace {

constexpr char kInputFile[] = "input.fastq";
constexpr char kOutputFile[] = "output.fastq";
constexpr char kJSONFile[] = "fastp.json";
constexpr char kHTMLFile[] = "fastp.html";

// Writes the result as the directory's record; a failure only costs the
// listing its status.
void writeMetadata(const std::string& dir, const Result& r) {
  (void)sys::WriteFileAtomic(sys::JoinPath(dir, jobs::kRecordFile), EncodeIndented(ToJson(r)));
}

Outcome failed(Error e) { return Outcome{.result = {}, .error = std::move(e)}; }

}  // namespace

Outcome Fastp(std::stop_token stop, const std::string& dataDir, const tools::Manifest& manifest,
              const sys::Env& env) {
  auto tool = containers::FindTool(manifest, kTool);
  if (!tool) return failed(tool.error());
  auto image = containers::ImageFor(dataDir, *tool);
  if (!image) return failed(image.error());

  auto roles = storage::RoleStatuses(dataDir, env);
  if (!roles) return failed(roles.error());
  auto jobsRole = storage::UsableRole(*roles, "jobs");
  if (!jobsRole) return failed(jobsRole.error());
  auto cacheRole = storage::UsableRole(*roles, "cache");
  if (!cacheRole) return failed(cacheRole.error());

  auto policy = resources::Load(dataDir);
  if (!policy) return failed(policy.error());
  const int threads = policy->Configured && policy->CPUThreads == 1 ? 1 : 2;

  // One start time names the directory and is the result's StartedAt, so
  // the listing's creation time and the directory name agree.
  const Time started = env.clock->Now();
  const std::string dir = sys::JoinPath(jobsRole->Path, kDirPrefix + FormatIDStamp(started));
  if (auto made = sys::MkdirAll(dir); !made) return failed(made.error());
  auto wrote = sys::WriteFileAtomic(sys::JoinPath(dir, kInputFile), kInputFASTQ);
  if (!wrote) return failed(wrote.error());
  if (auto found = env.LookPath(containers::kApptainer); !found) return failed(found.error());
  auto workDir = sys::Directory::Open(dir);
  if (!workDir) return failed(workDir.error());

  containers::FastpCommand cmd;
  cmd.image = image->Path;
  cmd.input_file = kInputFile;
  cmd.output_file = kOutputFile;
  cmd.json_report = kJSONFile;
  cmd.html_report = kHTMLFile;
  cmd.threads = threads;
  cmd.thread_env = false;
  containers::FastpRun run = containers::RunFastp(stop, cacheRole->Path, *workDir, cmd, env);
  const Time finished = env.clock->Now();

  Outcome out;
  Result& r = out.result;
  r.Tool = kTool;
  r.Status = kPassed;
  r.StartedAt = started;
  r.FinishedAt = finished;
  r.Threads = threads;
  r.WorkDir = dir;
  r.Image = image->Path;
  r.ImageSHA256 = image->SHA256;
  r.OutputFASTQ = sys::JoinPath(dir, kOutputFile);
  r.JSONReport = sys::JoinPath(dir, kJSONFile);
  r.HTMLReport = sys::JoinPath(dir, kHTMLFile);
  r.Log = sys::JoinPath(dir, jobs::kLogFile);
  (void)sys::WriteFileAtomic(r.Log, run.process.output);

  if (!run.process.Succeeded()) {
    r.Status = kFailed;
    writeMetadata(dir, r);
    // The process error's code stays answerable through the new error.
    const Error& why = *run.process.error;
    out.error = Error(fmt::format("fastp container self-test failed: {}: {}", why.message(),
                                  containers::TrimOutput(run.process.output)),
                      why.code());
    return out;
  }
  if (run.missing) {
    r.Status = kFailed;
    out.error = Errorf("self-test output missing/empty: {}", sys::JoinPath(dir, *run.missing));
    return out;
  }
  if (run.report_unreadable) {
    // A report that cannot be read is no proof: the test failed.
    r.Status = kFailed;
    out.error = *run.report_unreadable;
    return out;
  }
  if (run.report_invalid) {
    r.Status = kFailed;
    writeMetadata(dir, r);
    out.error = Wrap(*run.report_invalid, "fastp JSON report invalid");
    return out;
  }
  writeMetadata(dir, r);
  return out;
}

}  // namespace zavik::selftest
