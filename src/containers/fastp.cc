/*
 * Runs fastp in a job directory and judges what it left there. RunFastp executes the command and,
 * only if the process succeeded, hands over to CheckFastpOutputs; FastpOutputError later turns the
 * resulting FastpRun into one error in the caller's words.
 */
#include "containers/fastp.h"

#include "base/json.h"
#include "sys/link.h"

namespace zavik::containers {

FastpRun CheckFastpOutputs(const sys::Directory& jobDir, const FastpCommand& cmd) {
  FastpRun run;
  run.process.exit_code = 0;
  for (const std::string* name : {&cmd.output_file, &cmd.json_report, &cmd.html_report}) {
    auto info = sys::Lstat(jobDir, *name);
    if (!info || !info->IsRegular() || info->SizeBytes <= 0) {
      run.missing = *name;
      // Returning here leaves the report unread, so at most one of the three failure fields is
      // set.
      return run;
    }
  }
  auto report = sys::ReadFile(jobDir, cmd.json_report, kMaxFastpReportBytes);
  if (!report) {
    run.report_unreadable = report.error();
  } else if (auto doc = ParseJson(*report); !doc) {
    run.report_invalid = doc.error();
  }
  return run;
}

std::optional<Error> FastpOutputError(const FastpRun& run, const FastpOutputWords& words) {
  if (run.missing) {
    const std::string name =
        words.missing_dir.empty() ? *run.missing : sys::JoinPath(words.missing_dir, *run.missing);
    return Errorf("{}: {}", words.missing, name);
  }
  if (run.report_unreadable) return *run.report_unreadable;
  if (run.report_invalid) return Wrap(*run.report_invalid, "{}", words.invalid);
  return std::nullopt;
}

FastpRun RunFastp(std::stop_token stop, const std::string& cacheRoleDir,
                  const sys::Directory& jobDir, FastpCommand cmd, const sys::Env& env) {
  (void)MakeApptainerDirs(cacheRoleDir);
  cmd.job_dir = jobDir.path();
  ApptainerResult process = ExecFastp(stop, cacheRoleDir, cmd, env);
  if (!process.Succeeded()) return FastpRun{.process = std::move(process)};
  FastpRun run = CheckFastpOutputs(jobDir, cmd);
  // CheckFastpOutputs fills process with a placeholder success; the real result has to replace it
  // after that call, not before.
  run.process = std::move(process);
  return run;
}

}  // namespace zavik::containers
