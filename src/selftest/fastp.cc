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

// What a run needs, found before anything is written.
struct Setup {
  containers::ImageRecord image;
  std::string jobsPath;   // the "jobs" role: the work directory goes here
  std::string cachePath;  // the "cache" role
  int threads = 2;
};

// The verified image, the usable "jobs" and "cache" roles and the thread
// count: two, or one when the policy allows only one.
zavik::Result<Setup> setUp(const std::string& dataDir, const tools::Manifest& manifest,
                           const sys::Env& env) {
  auto image = containers::VerifiedImage(dataDir, manifest, kTool);
  if (!image) return Unexpected(image.error());
  auto roles = storage::RoleStatuses(dataDir, env);
  if (!roles) return Unexpected(roles.error());
  auto jobsRole = storage::UsableRole(*roles, "jobs");
  if (!jobsRole) return Unexpected(jobsRole.error());
  auto cacheRole = storage::UsableRole(*roles, "cache");
  if (!cacheRole) return Unexpected(cacheRole.error());
  auto policy = resources::Load(dataDir);
  if (!policy) return Unexpected(policy.error());
  return Setup{.image = std::move(*image),
               .jobsPath = jobsRole->Path,
               .cachePath = cacheRole->Path,
               .threads = policy->Configured && policy->CPUThreads == 1 ? 1 : 2};
}

// The work directory dir made and holding the input, once Apptainer is
// known to be there.
zavik::Result<sys::Directory> prepareDir(const std::string& dir, const sys::Env& env) {
  if (auto made = sys::MkdirAll(dir); !made) return Unexpected(made.error());
  auto wrote = sys::WriteFileAtomic(sys::JoinPath(dir, kInputFile), kInputFASTQ);
  if (!wrote) return Unexpected(wrote.error());
  if (auto found = env.LookPath(containers::kApptainer); !found) return Unexpected(found.error());
  return sys::Directory::Open(dir);
}

// The result of the run as passed, with the files it made and the log of
// fastp's console output written.
Result passedResult(const Setup& setup, const std::string& dir, Time started, Time finished,
                    const containers::FastpRun& run) {
  Result r;
  r.Tool = kTool;
  r.Status = kPassed;
  r.StartedAt = started;
  r.FinishedAt = finished;
  r.Threads = setup.threads;
  r.WorkDir = dir;
  r.Image = setup.image.Path;
  r.ImageSHA256 = setup.image.SHA256;
  r.OutputFASTQ = sys::JoinPath(dir, kOutputFile);
  r.JSONReport = sys::JoinPath(dir, kJSONFile);
  r.HTMLReport = sys::JoinPath(dir, kHTMLFile);
  r.Log = sys::JoinPath(dir, jobs::kLogFile);
  (void)sys::WriteFileAtomic(r.Log, run.process.output);
  return r;
}

// The verdict on the run: out.result failed with the reason as its error
// when fastp or its files fail; the record written where a listing is to
// show it.
Outcome judge(Outcome out, const std::string& dir, const containers::FastpRun& run) {
  Result& r = out.result;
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
  // A report that cannot be read is no proof: the test failed. The record
  // is written for a report that is not JSON, not for a file missing or
  // unreadable.
  if (auto bad = containers::FastpOutputError(
          run, {.missing = "self-test output missing/empty",
                .missing_dir = dir,
                .invalid = "fastp JSON report invalid"})) {
    r.Status = kFailed;
    if (run.report_invalid) writeMetadata(dir, r);
    out.error = std::move(*bad);
    return out;
  }
  writeMetadata(dir, r);
  return out;
}

}  // namespace

Outcome Fastp(std::stop_token stop, const std::string& dataDir, const tools::Manifest& manifest,
              const sys::Env& env) {
  auto setup = setUp(dataDir, manifest, env);
  if (!setup) return failed(setup.error());

  // One start time names the directory and is the result's StartedAt, so
  // the listing's creation time and the directory name agree.
  const Time started = env.clock->Now();
  const std::string dir = sys::JoinPath(setup->jobsPath, kDirPrefix + FormatIDStamp(started));
  auto workDir = prepareDir(dir, env);
  if (!workDir) return failed(workDir.error());

  containers::FastpCommand cmd;
  cmd.image = setup->image.Path;
  cmd.input_file = kInputFile;
  cmd.output_file = kOutputFile;
  cmd.json_report = kJSONFile;
  cmd.html_report = kHTMLFile;
  cmd.threads = setup->threads;
  cmd.thread_env = false;
  cmd.network = false;  // as a job of fastp runs: no network of the host
  containers::FastpRun run = containers::RunFastp(stop, setup->cachePath, *workDir, cmd, env);
  const Time finished = env.clock->Now();

  Outcome out;
  out.result = passedResult(*setup, dir, started, finished, run);
  return judge(std::move(out), dir, run);
}

}  // namespace zavik::selftest
