// One fastp run and the checks of what it left, shared by job runs and the
// self-test, which word their errors each their own way.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "containers/apptainer.h"
#include "sys/file.h"

namespace zavik::containers {

// fastp's JSON report is a few megabytes at most; more is not read.
inline constexpr uint64_t kMaxFastpReportBytes = 64ull << 20;

struct FastpRun {
  ApptainerResult process;
  // After exit status 0: the name of the first of the output, the JSON
  // report and the HTML report (in this order) that is not a non-empty
  // regular file in the job directory; a symbolic link does not count.
  std::optional<std::string> missing;
  // After those: the JSON report could not be read (the read error, which
  // names the file), or is not JSON (the parse error).
  std::optional<Error> report_unreadable;
  std::optional<Error> report_invalid;

  bool Passed() const {
    return process.Succeeded() && !missing && !report_unreadable && !report_invalid;
  }
};

// How FastpOutputError words what the checks found: a job's words unless
// a caller (the self-test) has its own.
struct FastpOutputWords {
  // Put before ": NAME" for the first output missing.
  std::string_view missing = "required output missing/empty";
  // When set, NAME is this directory joined with the file's name, else the
  // file's name alone.
  std::string missing_dir;
  // Put before ": PARSE ERROR" for a report that is not JSON.
  std::string_view invalid = "fastp JSON report is invalid";
};

// The error of a run's file checks, the first that failed: "MISSING: NAME",
// the read error of the report as it was, or "INVALID: PARSE ERROR" (words'
// texts); nothing when the files passed, or were never checked because the
// process failed (run.process says why).
std::optional<Error> FastpOutputError(const FastpRun& run, const FastpOutputWords& words = {});

// The checks RunFastp makes after exit status 0, alone, for a run that
// happened elsewhere (a batch job): cmd's file names are looked up in
// jobDir. process is left as a success with exit status 0.
FastpRun CheckFastpOutputs(const sys::Directory& jobDir, const FastpCommand& cmd);

// Makes Apptainer's directories below the "cache" role (errors ignored),
// runs fastp in jobDir (cmd.job_dir is set to its path) through ExecFastp
// and waits for it, then checks its files, stopping at the first that
// fails. Files in jobDir are reached without following symbolic links.
FastpRun RunFastp(std::stop_token stop, const std::string& cacheRoleDir,
                  const sys::Directory& jobDir, FastpCommand cmd, const sys::Env& env);

}  // namespace zavik::containers
