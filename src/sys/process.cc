/*
 * Runs an outside command to its end and turns the way it ended into text or an error. Run starts
 * a Subprocess and waits on it; RunChecked hands that result to CheckExit, which builds its
 * message from Describe. LookPath stands apart from that path and resolves a program name to an
 * executable file.
 */
#include "sys/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "sys/subprocess.h"

namespace zavik::sys {

namespace {

bool IsExecutable(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a program counts. S_ISREG is needed because a
  // searchable directory also passes the X_OK check.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string ProcessResult::Describe() const {
  // Tested first, since a child killed for its output may also carry a signal that would hide the
  // reason.
  if (output_exceeded) return fmt::format("output larger than {} bytes", output_limit);
  if (term_signal != 0) {
    std::string name = strsignal(term_signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  if (exit_code == 0) return "";
  return fmt::format("exit status {}", exit_code);
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    return Fail("exec: {}: not an executable file", Quote(name));
  }
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  for (std::string dir : Split(path, ':')) {
    // An empty entry would mean the working directory: never searched.
    if (dir.empty() || dir[0] != '/') continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // For the root the prefix is blanked, so "/" and "sh" give "/sh" rather than "//sh".
    std::string candidate = (dir == "/" ? "" : dir) + "/" + name;
    if (IsExecutable(candidate)) return candidate;
  }
  return Fail("exec: {}: executable file not found in $PATH", Quote(name));
}

Result<ProcessResult> Run(const Command& cmd, std::stop_token stop) {
  auto child = Subprocess::Start(cmd);
  if (!child) return Unexpected(child.error());
  return (*child)->Wait(stop);
}

Result<ProcessResult> CheckExit(Result<ProcessResult> r) {
  // A failed start keeps its own error; only a finished child is judged below.
  if (!r) return r;
  if (r->Success()) return r;
  std::string msg = r->Describe();
  // Output cut off is no message worth keeping.
  std::string_view detail = r->output_exceeded ? "" : TrimSpace(r->err);
  if (!detail.empty()) msg += ": " + std::string(detail);
  return Unexpected(Error(std::move(msg)));
}

Result<ProcessResult> RunChecked(const Command& cmd, std::stop_token stop) {
  return CheckExit(Run(cmd, stop));
}

}  // namespace zavik::sys
