// The container self-test: proof that the pinned fastp image works on this
// node. It runs fastp through Apptainer on a tiny synthetic FASTQ file in a
// fresh directory of the "jobs" storage and checks the outputs.
//
// It bypasses the job engine: no reservation, no queue, no concurrency
// limit; it runs at once on the caller's thread, beside running jobs, and
// holds no lock. Its directory, "selftest-fastp-<UTC start stamp>", stays in
// the jobs storage whether it passed or not, so the job listing shows it; its
// record has no "kind", so the engine never loads it. Nothing is retried and
// nothing is removed.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "sys/env.h"
#include "tools/manifest.h"

namespace zavik::selftest {

inline constexpr char kTool[] = "fastp";
// A self-test's verdict: not a job status, though "failed" is spelled as
// one (jobs/status.h).
inline constexpr char kPassed[] = "passed";
inline constexpr char kFailed[] = "failed";
// The self-test directory is this prefix followed by FormatIDStamp of the
// start time.
inline constexpr char kDirPrefix[] = "selftest-fastp-";

// The synthetic input, 164 bytes: two reads of 32 bases, quality 'I'.
inline constexpr std::string_view kInputFASTQ =
    "@zavik_read_1\nACGTACGTACGTACGTACGTACGTACGTACGT\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n"
    "@zavik_read_2\nTGCATGCATGCATGCATGCATGCATGCATGCA\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n";

// One self-test run. Empty (zero times included) when the test stopped
// before Apptainer was started.
struct Result {
  std::string Tool{};    // "fastp"
  std::string Status{};  // "passed" or "failed"
  Time StartedAt = kZeroTime;   // UTC; also names the directory
  Time FinishedAt = kZeroTime;  // just after Apptainer ended, UTC
  int Threads = 0;              // given to fastp
  std::string WorkDir{};        // the self-test directory
  std::string Image{};          // the verified image file
  std::string ImageSHA256{};
  std::string OutputFASTQ{};  // full paths of the files in WorkDir
  std::string JSONReport{};
  std::string HTMLReport{};
  std::string Log{};

  bool operator==(const Result&) const = default;
};

// Keys "tool", "status", "started_at", "finished_at", "threads", "work_dir",
// "image", "image_sha256", "output_fastq", "json_report", "html_report",
// "log", all always written.
Json ToJson(const Result& r);
zavik::Result<void> FromJson(const Json& j, Result& r);

// What Fastp returns: the result as far as the test got and, unless the test
// passed, why it did not.
struct Outcome {
  Result result{};
  std::optional<Error> error{};

  bool Passed() const { return !error.has_value(); }
};

// Runs the fastp self-test with the tool "fastp" of manifest (its Enabled
// flag is not consulted) and the storage and policy in dataDir.
//
// Threads: 1 when the resource policy is configured with CPUThreads exactly
// 1, else 2. Apptainer runs with the directory bound at /work, its output
// and error captured together into "fastp.log", and no thread variables.
//
// Errors before Apptainer is started, with an empty result:
//   `unknown tool "fastp"`, "container for fastp is not verified: <reason>",
//   a RoleStatuses error, "jobs storage is not ready/verified: <reason>",
//   "cache storage is not ready/verified: <reason>", a policy load error
//   (none of these creates anything), then the creation of the directory,
//   the writing of "input.fastq" and the lookup of "apptainer" on PATH.
// Errors after the run, with the result filled and status "failed":
//   "fastp container self-test failed: <process error>: <output trimmed to
//   its last 1200 bytes>" (also when the token was stopped, which kills
//   Apptainer at once), "self-test output missing/empty: <full path>" for
//   "output.fastq", "fastp.json", "fastp.html" in this order, the read error
//   of "fastp.json", and "fastp JSON report invalid: <parse error>".
// The result is also written as "zavik-job.json" into the directory when
// the test passed, when Apptainer failed and when the report was invalid
// (write errors ignored); not when an output was missing or unreadable.
Outcome Fastp(std::stop_token stop, const std::string& dataDir, const tools::Manifest& manifest,
              const sys::Env& env);

}  // namespace zavik::selftest
