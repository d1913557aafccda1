// One program started by Run, in its steps: Start forks and execs, Wait
// collects the output and reaps, Kill ends the process group early. Run
// (process.h) is Start then Wait; the contract of a child (own process
// group, stdin from /dev/null or its file, no descriptor of the caller's, killed with
// the caller's thread) is the one written there.
#pragma once

#include <sys/types.h>

#include <memory>
#include <stop_token>

#include "base/error.h"
#include "sys/process.h"

namespace zavik::sys {

class Subprocess {
 public:
  // Starts the command. Fails when the program cannot be started (not
  // found, not executable, the working directory missing, no resources);
  // no child is left then.
  static Result<std::unique_ptr<Subprocess>> Start(const Command& cmd);

  // Kills the process group and reaps the child if Wait has not.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Collects the captured output until the child has ended and its output
  // pipes are closed (by it and by whatever it started), then reaps it.
  // A stop request or the command's timeout kills the process group; the
  // wait notices either at once, without polling. Call once, from one
  // thread. Output past the command's max_output kills the process group
  // too: the pipes are closed unread and the result says output_exceeded.
  ProcessResult Wait(std::stop_token stop = {});

  // Kills the process group (SIGKILL). Safe to call from any thread while
  // the child has not been reaped.
  void Kill();

  pid_t pid() const { return pid_; }

 private:
  Subprocess() = default;

  pid_t pid_ = -1;
  int pidfd_ = -1;     // readable once the child has ended; -1 without kernel support
  int out_ = -1;       // read ends of the captured streams, -1 when not captured
  int err_ = -1;
  bool reaped_ = false;
  size_t maxOutput_ = Command::kDefaultMaxOutput;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace zavik::sys
