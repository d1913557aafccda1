// Running outside programs.
//
// A program is named by argv[0] and looked up on PATH (a name holding "/" is
// used as it is); arguments go to it directly, never through a shell. The
// child starts in its own process group with standard input from /dev/null,
// so cancelling kills the group: the program and whatever it started. The
// child itself is killed when the calling thread's process dies (even by
// SIGKILL); what it started is not, since that signal reaches only the child
// (a job's leftovers are ended through its control group, see cgroups.h).
// The child is always reaped before Run returns.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace zavik::sys {

// Where one output stream of the child goes.
enum class Output {
  kCapture,  // collected into ProcessResult
  kDiscard,  // /dev/null
  kFile,     // appended to a regular file, never through a symbolic link
             // nor into a FIFO (see Command::stdout_file/stderr_file)
};

struct Command {
  std::vector<std::string> argv{};
  // "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> env{};
  // Start from an empty environment instead of the inherited one.
  bool clean_env = false;
  // Working directory of the child; empty keeps the caller's.
  std::string dir{};
  Output stdout_to = Output::kCapture;
  Output stderr_to = Output::kCapture;
  std::string stdout_file{};
  std::string stderr_file{};
  // Standard input from this regular file, opened read-only; empty gives
  // /dev/null. Anything else fails the start, never waited on: a symbolic
  // link as its last name ("open PATH: is a symbolic link"), a directory
  // ("read PATH: is a directory"), a FIFO, socket or device ("open PATH:
  // not a regular file").
  std::string stdin_file{};
  // Kill the child when this much time has passed; none by default.
  std::optional<std::chrono::milliseconds> timeout{};
  // cgroup.procs files of the control groups the child joins before it
  // executes the program, so nothing of the program ever runs outside them.
  // Joining one fails the start, with an error naming the file.
  std::vector<std::string> cgroups{};
  // The most bytes captured from the child, both streams together. Once it
  // prints more, the process group is killed, nothing more is read, and the
  // result says output_exceeded; the child is reaped as always.
  size_t max_output = kDefaultMaxOutput;

  static constexpr size_t kDefaultMaxOutput = 16u << 20;
};

struct ProcessResult {
  int exit_code = -1;    // -1 when ended by a signal
  int term_signal = 0;   // the signal that ended the child, 0 if it exited
  bool cancelled = false;  // the stop token was triggered and the child killed
  bool timed_out = false;  // the timeout passed and the child was killed
  // The child printed more than Command::max_output (output_limit) and was
  // killed; out and err hold the first output_limit bytes at most.
  bool output_exceeded = false;
  size_t output_limit = 0;
  std::string out;
  std::string err;

  bool Success() const { return exit_code == 0 && !output_exceeded; }
  // "exit status 3", "signal: killed", "output larger than N bytes" or ""
  // for success.
  std::string Describe() const;
};

// The full path of an executable named name, searched on the absolute
// directories of PATH (empty and relative entries are skipped). Fails with
// `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

// Starts the command and waits for it. Fails only when the program cannot be
// started (not found, not executable, no resources); how it ended, including
// a non-zero status, is in the result.
Result<ProcessResult> Run(const Command& cmd, std::stop_token stop = {});

// Run, then an error unless the program exited with status 0: the error
// text is the exit description, the result's stderr kept in the message when
// captured ("exit status 1: <stderr>"), except after output past the bound
// ("output larger than N bytes").
Result<ProcessResult> RunChecked(const Command& cmd, std::stop_token stop = {});

// The check of RunChecked on a result already in hand.
Result<ProcessResult> CheckExit(Result<ProcessResult> r);

}  // namespace zavik::sys
