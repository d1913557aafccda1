/*
 * Answers program lookups and runs from two in-memory tables keyed by base name: functions in
 * programs, fixed answers in results. Run records each command it accepts before answering it, and
 * commands() and calls() copy that record under the same mutex. The tables themselves are read
 * without the lock, so fill them before threads start using the fake.
 */
#include "sys/fake_processes.h"

namespace zavik::sys {

namespace {

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

ProcessResult FakeProcessRunner::Printed(std::string out) {
  ProcessResult r;
  r.exit_code = 0;
  r.out = std::move(out);
  return r;
}

ProcessResult FakeProcessRunner::Exited(int code, std::string err) {
  ProcessResult r;
  r.exit_code = code;
  r.err = std::move(err);
  return r;
}

bool FakeProcessRunner::knows(const std::string& name) const {
  return programs.count(name) > 0 || results.count(name) > 0;
}

Result<std::string> FakeProcessRunner::LookPath(const std::string& name) {
  if (!knows(name)) return Fail("exec: \"{}\": executable file not found in $PATH", name);
  return "/fake/bin/" + name;
}

Result<ProcessResult> FakeProcessRunner::Run(const Command& cmd, std::stop_token stop) {
  std::string name = cmd.argv.empty() ? "" : baseName(cmd.argv[0]);
  if (!knows(name)) return Fail("fork/exec {}: no such file or directory", name);
  {
    // The lock ends before the function below runs, so that function may itself call commands()
    // without deadlock.
    std::lock_guard lock(mu_);
    ran_.push_back(cmd);
  }
  // A name in both tables is answered by its function.
  if (auto it = programs.find(name); it != programs.end()) return it->second(cmd, stop);
  return results.at(name);
}

Env FakeProcessRunner::MakeEnv(const std::string& proc_root) {
  Env env;
  env.processes = this;
  env.proc = ProcFs(proc_root);
  return env;
}

std::vector<Command> FakeProcessRunner::commands() {
  std::lock_guard lock(mu_);
  return ran_;
}

std::vector<std::vector<std::string>> FakeProcessRunner::calls() {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::string>> out;
  for (const auto& c : ran_) out.push_back(c.argv);
  return out;
}

}  // namespace zavik::sys
