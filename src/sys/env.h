// The operating system as the node's components meet it: the programs it
// starts, the clocks and sleeping, the kernel's tables under /proc, the
// space of filesystems, and the settings taken from the process
// environment.
//
// One Env is built in the daemon's entry (and in zavikctl's) and handed to
// every component that starts programs, reads the time or needs a setting;
// nothing below reads the process environment or calls the real process
// functions by itself. Tests build an Env from fakes: a FakeProcessRunner
// that records each command and answers as told, a FakeClock, a ProcFs on a
// fixture tree, a FakeSpace that answers filesystem sizes as told and
// settings of their choosing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "sys/clock.h"
#include "sys/host.h"
#include "sys/process.h"
#include "sys/procfs.h"

namespace zavik::sys {

// Starts, waits for and cancels child processes (cancelling through the stop
// token), as sys::Run does.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // The full path of a program on the search path (see sys::LookPath).
  virtual Result<std::string> LookPath(const std::string& name) = 0;
  // Runs the command to its end (see sys::Run): an error only when it cannot
  // start; how it ended is in the result.
  virtual Result<ProcessResult> Run(const Command& cmd, std::stop_token stop) = 0;
};

// The real processes: sys::LookPath and sys::Run. Safe for concurrent use;
// lives for the whole process.
ProcessRunner& SystemProcesses();

// The space of the filesystem holding a path, as sys::StatFilesystemSpace
// gives it: errors read "statfs PATH: ..." and answer IsNotFound() when
// path does not exist.
class SpaceProbe {
 public:
  virtual ~SpaceProbe() = default;
  virtual Result<FilesystemSpace> Space(const std::string& path) = 0;
};

// The real filesystems: sys::StatFilesystemSpace. Safe for concurrent use;
// lives for the whole process.
SpaceProbe& SystemSpace();

// Settings read once, when the program starts, from its environment.
struct Settings {
  // The container registry: the host named in image references
  // (ZAVIK_QUAY_HOST) and the base URL of its tag API (ZAVIK_QUAY_API_URL).
  std::string quay_host = "quay.io";
  std::string quay_api_url = "https://quay.io";
  // Where the cgroup filesystem is mounted (ZAVIK_CGROUP_ROOT); tests point
  // it at a tree of their own.
  std::string cgroup_root = "/sys/fs/cgroup";
  // The development backend's signing key (ZAVIK_DEV_SIGNING_KEY), raw
  // bytes; unlike the others it counts as given even when empty.
  std::optional<std::string> dev_signing_key{};
  // The configuration file named by ZAVIK_CONFIG; empty when unset, and
  // then config::Path gives the default.
  std::string config_path{};
  // "DEVICE:INODE" of the journal's stream when systemd connected standard
  // output or error to it (JOURNAL_STREAM); empty otherwise.
  std::string journal_stream{};

  // The settings named above from getenv; unset or empty ones keep their
  // defaults.
  static Settings FromEnvironment(const std::function<const char*(const char*)>& getenv);
  static Settings FromProcessEnvironment();
};

struct Env {
  ProcessRunner* processes = &SystemProcesses();
  Clock* clock = &SystemClock();
  ProcFs proc{"/"};
  SpaceProbe* space = &SystemSpace();
  Settings settings{};

  Result<std::string> LookPath(const std::string& name) const { return processes->LookPath(name); }
  Result<ProcessResult> Run(const Command& cmd, std::stop_token stop = {}) const {
    return processes->Run(cmd, stop);
  }
  Result<FilesystemSpace> Space(const std::string& path) const { return space->Space(path); }
  // Run, then an error unless the program exited 0 (see sys::RunChecked).
  Result<ProcessResult> RunChecked(const Command& cmd, std::stop_token stop = {}) const;
};

}  // namespace zavik::sys
