/*
 * Connects the Env interfaces to the real process and filesystem functions, and builds Settings
 * through a lookup function so that tests can supply their own variables. The adapters hold no
 * state, so one shared instance of each is enough.
 */
#include "sys/env.h"

#include <cstdlib>

namespace zavik::sys {

namespace {

class SystemProcessRunner : public ProcessRunner {
 public:
  // The sys:: prefix is needed: a bare LookPath would find this method first and call itself
  // without end. Run below is qualified for the same reason.
  Result<std::string> LookPath(const std::string& name) override { return sys::LookPath(name); }
  Result<ProcessResult> Run(const Command& cmd, std::stop_token stop) override {
    return sys::Run(cmd, stop);
  }
};

class SystemSpaceProbe : public SpaceProbe {
 public:
  Result<FilesystemSpace> Space(const std::string& path) override {
    return StatFilesystemSpace(path);
  }
};

}  // namespace

ProcessRunner& SystemProcesses() {
  static SystemProcessRunner runner;
  return runner;
}

SpaceProbe& SystemSpace() {
  static SystemSpaceProbe probe;
  return probe;
}

Settings Settings::FromEnvironment(const std::function<const char*(const char*)>& getenv) {
  Settings s;
  auto take = [&](const char* name, std::string& into) {
    const char* v = getenv(name);
    // Copies the text at once, as a later change to the environment may invalidate the pointer.
    if (v != nullptr && *v != '\0') into = v;
  };
  take("ZAVIK_QUAY_HOST", s.quay_host);
  take("ZAVIK_QUAY_API_URL", s.quay_api_url);
  take("ZAVIK_CGROUP_ROOT", s.cgroup_root);
  if (const char* key = getenv("ZAVIK_DEV_SIGNING_KEY"); key != nullptr) s.dev_signing_key = key;
  take("ZAVIK_CONFIG", s.config_path);
  take("JOURNAL_STREAM", s.journal_stream);
  return s;
}

Settings Settings::FromProcessEnvironment() {
  return FromEnvironment([](const char* name) { return std::getenv(name); });
}

Result<ProcessResult> Env::RunChecked(const Command& cmd, std::stop_token stop) const {
  return CheckExit(Run(cmd, stop));
}

}  // namespace zavik::sys
