// One run of the fastp self-test.
#include <sys/stat.h>

#include "containers/apptainer.h"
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

bool nonEmpty(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Writes the result as the directory's record; a failure only costs the
// listing its status.
void writeMetadata(const std::string& dir, const Result& r) {
  (void)sys::WriteFileAtomic(sys::JoinPath(dir, jobs::kRecordFile), EncodeIndented(ToJson(r)));
}

Outcome failed(Error e) { return Outcome{.result = {}, .error = std::move(e)}; }

}  // namespace

Outcome Fastp(std::stop_token stop, const std::string& dataDir, const tools::Manifest& manifest) {
  auto tool = containers::FindTool(manifest, kTool);
  if (!tool) return failed(tool.error());
  auto image = containers::ImageFor(dataDir, *tool);
  if (!image) return failed(image.error());

  auto roles = storage::RoleStatuses(dataDir);
  if (!roles) return failed(roles.error());
  const storage::Status& jobsRole = roles->at("jobs");
  if (!storage::Usable(jobsRole)) {
    return failed(Errorf("jobs storage is not ready/verified: {}", jobsRole.Reason));
  }
  const storage::Status& cacheRole = roles->at("cache");
  if (!storage::Usable(cacheRole)) {
    return failed(Errorf("cache storage is not ready/verified: {}", cacheRole.Reason));
  }

  auto policy = resources::Load(dataDir);
  if (!policy) return failed(policy.error());
  const int threads = policy->Configured && policy->CPUThreads == 1 ? 1 : 2;

  // One start time names the directory and is the result's StartedAt, so
  // the listing's creation time and the directory name agree.
  const Time started = Now();
  const std::string dir = sys::JoinPath(jobsRole.Path, kDirPrefix + FormatIDStamp(started));
  if (auto made = sys::MkdirAll(dir); !made) return failed(made.error());
  auto wrote = sys::WriteFileAtomic(sys::JoinPath(dir, kInputFile), kInputFASTQ);
  if (!wrote) return failed(wrote.error());
  if (auto found = sys::LookPath(containers::kApptainer); !found) return failed(found.error());
  (void)containers::MakeApptainerDirs(cacheRole.Path);

  containers::FastpCommand cmd;
  cmd.job_dir = dir;
  cmd.image = image->Path;
  cmd.input_file = kInputFile;
  cmd.output_file = kOutputFile;
  cmd.json_report = kJSONFile;
  cmd.html_report = kHTMLFile;
  cmd.threads = threads;
  cmd.thread_env = false;
  containers::ApptainerResult run = containers::ExecFastp(stop, cacheRole.Path, cmd);
  const Time finished = Now();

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
  (void)sys::WriteFileAtomic(r.Log, run.output);

  if (!run.Succeeded()) {
    r.Status = kFailed;
    writeMetadata(dir, r);
    // The process error's code stays answerable through the new error.
    out.error = Error(fmt::format("fastp container self-test failed: {}: {}",
                                  run.error->message(), containers::TrimOutput(run.output)),
                      run.error->code());
    return out;
  }
  for (const std::string* path : {&r.OutputFASTQ, &r.JSONReport, &r.HTMLReport}) {
    if (!nonEmpty(*path)) {
      r.Status = kFailed;
      out.error = Errorf("self-test output missing/empty: {}", *path);
      return out;
    }
  }
  auto report = sys::ReadFile(r.JSONReport);
  if (!report) {
    // A report that cannot be read is no proof: the test failed.
    r.Status = kFailed;
    out.error = report.error();
    return out;
  }
  if (auto doc = ParseJson(*report); !doc) {
    r.Status = kFailed;
    writeMetadata(dir, r);
    out.error = Wrap(doc.error(), "fastp JSON report invalid");
    return out;
  }
  writeMetadata(dir, r);
  return out;
}

}  // namespace zavik::selftest
