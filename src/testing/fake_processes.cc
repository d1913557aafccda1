/*
 * Answers program lookups and runs from two maps keyed by name, and hands names found in neither
 * to an optional second runner. Run records a command before answering it. The mutex covers the
 * recorded list alone, so the maps must stay unchanged while runs are in progress.
 */
#include "testing/fake_processes.h"

namespace zavik::testing {

namespace {

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept;
// "/usr/bin/mount" gives "mount".
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

sys::ProcessResult FakeProcessRunner::Printed(std::string out) {
  sys::ProcessResult r;
  r.exit_code = 0;
  r.out = std::move(out);
  return r;
}

sys::ProcessResult FakeProcessRunner::Exited(int code, std::string err) {
  sys::ProcessResult r;
  r.exit_code = code;
  r.err = std::move(err);
  return r;
}

bool FakeProcessRunner::knows(const std::string& name) const {
  return programs.count(name) > 0 || results.count(name) > 0;
}

Result<std::string> FakeProcessRunner::LookPath(const std::string& name) {
  if (!knows(name) && passthrough != nullptr) return passthrough->LookPath(name);
  if (!knows(name)) return Fail("exec: \"{}\": executable file not found in $PATH", name);
  return "/fake/bin/" + name;
}

Result<sys::ProcessResult> FakeProcessRunner::Run(const sys::Command& cmd, std::stop_token stop) {
  std::string name = cmd.argv.empty() ? "" : baseName(cmd.argv[0]);
  if (!knows(name) && passthrough == nullptr) {
    return Fail("fork/exec {}: no such file or directory", name);
  }
  {
    // The lock ends before the program is called, so a fake program may itself call Run or calls()
    // without deadlock.
    std::lock_guard lock(mu_);
    ran_.push_back(cmd);
  }
  if (auto it = programs.find(name); it != programs.end()) return it->second(cmd, stop);
  if (auto it = results.find(name); it != results.end()) return it->second;
  // The name is in neither map here, so the check at the top has already ruled out a null
  // passthrough.
  return passthrough->Run(cmd, stop);
}

sys::Env FakeProcessRunner::MakeEnv(const std::string& proc_root) {
  sys::Env env;
  env.processes = this;
  env.proc = sys::ProcFs(proc_root);
  return env;
}

std::vector<sys::Command> FakeProcessRunner::commands() {
  std::lock_guard lock(mu_);
  return ran_;
}

std::vector<std::vector<std::string>> FakeProcessRunner::calls() {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::string>> out;
  for (const auto& c : ran_) out.push_back(c.argv);
  return out;
}

}  // namespace zavik::testing
