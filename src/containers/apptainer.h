// The calls into Apptainer: what the daemon passes to it and what it relies
// on. Pulls (images.h), job runs and the self-test go through these helpers
// and nothing else starts Apptainer.
//
// "apptainer" is looked up on PATH at every call and run directly, never
// through a shell, in its own process group with the caller's working
// directory and environment, plus APPTAINER_CACHEDIR and APPTAINER_TMPDIR
// pointing below the "cache" role directory (added variables replace
// inherited ones). Stopping the caller's token kills the whole group at once:
// Apptainer and everything it started. The child is always reaped before a
// helper returns.
//
// The callers rely on exit status 0 alone meaning success. The helpers keep
// no state and may run on any thread at the same time.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sys/env.h"

namespace zavik::containers {

inline constexpr char kApptainer[] = "apptainer";

// How much of a run's output goes into an error message.
inline constexpr size_t kOutputTailBytes = 1200;

// Apptainer's own directories below the "cache" role directory.
struct ApptainerDirs {
  std::string cache_dir;  // <cache role>/apptainer
  std::string tmp_dir;    // <cache role>/tmp
};
ApptainerDirs ApptainerDirsIn(const std::string& cacheRoleDir);

// Creates both directories (mode 0750, with parents). Pulls fail on its
// error; job runs and the self-test go on without it.
Result<void> MakeApptainerDirs(const std::string& cacheRoleDir);

// "APPTAINER_CACHEDIR=<cache role>/apptainer" and
// "APPTAINER_TMPDIR=<cache role>/tmp", in this order.
std::vector<std::string> ApptainerEnv(const std::string& cacheRoleDir);

// How one Apptainer run ended.
struct ApptainerResult {
  // The exit status; -1 when the process was ended by a signal or never
  // started.
  int exit_code = -1;
  // The caller's token was stopped and the process group killed.
  bool cancelled = false;
  // Standard output and error together, in the order written, when the
  // helper captures them; empty when they went to a log file.
  std::string output;
  // Why the run did not succeed: the start error (`exec: "apptainer":
  // executable file not found in $PATH`, ...), "exit status N" or
  // "signal: killed". Empty exactly when the exit status was 0.
  std::optional<Error> error;

  bool Succeeded() const { return !error.has_value(); }
};

// The output cut down for an error message: surrounding white space
// removed, then at most the last kOutputTailBytes bytes.
std::string TrimOutput(std::string_view output);

// Runs "apptainer pull --force PARTIAL SOURCE" and captures its output. On
// success the image lies at partialPath; the caller removes that file on
// failure. The output is captured through a file in the Apptainer temporary
// directory, which must exist (MakeApptainerDirs).
ApptainerResult PullImage(std::stop_token stop, const std::string& cacheRoleDir,
                          const std::string& partialPath, const std::string& source,
                          const sys::Env& env);

// One fastp run inside an image with a job directory bound at /work.
struct FastpCommand {
  std::string job_dir;  // absolute host path, bound at /work
  std::string image;    // image file path
  // File names inside job_dir; fastp sees them as "/work/" + name.
  std::string input_file;
  std::string output_file;
  std::string json_report;
  std::string html_report;
  int threads = 1;
  // Add OMP_NUM_THREADS and OPENBLAS_NUM_THREADS, both set to threads (job
  // runs do; the self-test does not).
  bool thread_env = false;
  // Standard output and error are appended to this file (created with mode
  // 0640 when missing); empty captures them into ApptainerResult::output
  // through a file in the Apptainer temporary directory.
  std::string log_file;
  // The job's control groups, joined by Apptainer before it starts (see
  // sys::Command::cgroups); none when limits are not enforced.
  std::vector<std::string> cgroups;
  // The run shares the host's network (the tool's manifest entry says
  // "network": true). By default it runs in a network namespace of its own
  // holding only a loopback of its own, so nothing listening on the host,
  // the node's local API included, can be reached from inside.
  bool network = false;
};

// The arguments after "apptainer": "exec", "--contain", "--cleanenv",
// "--no-eval", then "--net", "--network", "none" unless cmd.network, then
// "--bind", "<job_dir>:/work", the image, "fastp", "--in1",
// "/work/<input>", "--out1", "/work/<output>", "--thread", "<threads>",
// "--json", "/work/<json>", "--html", "/work/<html>".
std::vector<std::string> FastpArgs(const FastpCommand& cmd);

// The whole fastp run as ExecFastp starts it: argv ("apptainer" and
// FastpArgs) and the added environment (ApptainerEnv, then the thread
// variables when cmd.thread_env); the output files are left to the caller.
// A job directory holding ':' or ',' is refused (Apptainer would read those
// as separators of its bind list): "job directory %q cannot be bound into
// the container: it holds ':' or ','".
Result<sys::Command> FastpProcess(const std::string& cacheRoleDir, const FastpCommand& cmd);

// Runs FastpProcess through the caller's runner and waits for it; a job
// directory it refuses starts nothing.
ApptainerResult ExecFastp(std::stop_token stop, const std::string& cacheRoleDir,
                          const FastpCommand& cmd, const sys::Env& env);

// One step of a task: a program of an image run with the job directory
// bound at /work, its argument vector passed on as it is (no shell).
struct StepCommand {
  std::string job_dir;  // absolute host path, bound at /work
  std::string image;    // image file path
  // The step's command, argv[0] the program, looked up inside the image.
  std::vector<std::string> argv;
  // "NAME=value" entries set in the container's environment, which holds
  // nothing of the caller's.
  std::vector<std::string> env;
  // The working directory inside the container.
  std::string workdir = "/work";
  // Host paths of the step's standard streams, inside job_dir (the caller
  // makes sure of that): standard input from stdin_file, or /dev/null when
  // empty; standard output and error appended to stdout_file and
  // stderr_file (created with mode 0640 when missing), both required. A
  // symbolic link or anything but a regular file under any of these names
  // fails the start (see sys::Command::stdin_file).
  std::string stdin_file, stdout_file, stderr_file;
  // OMP_NUM_THREADS and OPENBLAS_NUM_THREADS in the container, after env,
  // so they win over the step's own.
  int threads = 1;
  // As FastpCommand::cgroups and FastpCommand::network.
  std::vector<std::string> cgroups;
  bool network = false;
  // More directories bound besides /work: a host directory (inside
  // job_dir) and the absolute container directory it is seen at; the
  // read-only ones first ("--bind SRC:DEST:ro"), then the writable ones.
  std::vector<std::pair<std::string, std::string>> binds;
  std::vector<std::pair<std::string, std::string>> read_only_binds;
};

// The whole step as the caller runs it (the process of a local run, the
// body of a Slurm batch script): argv "apptainer", "exec", "--contain",
// "--cleanenv", "--no-eval", then "--net", "--network", "none" unless
// cmd.network, "--bind", "<job_dir>:/work", "--pwd", workdir, then
// "--env", "NAME=value" for each of cmd.env and the two thread variables,
// the image and cmd.argv; the added environment is ApptainerEnv; the
// streams and control groups are cmd's. Errors, nothing started: a job
// directory refused as by FastpProcess, and "step command: ..." for an
// empty argv, an empty working directory, a missing stdout_file or
// stderr_file, an environment entry that is not NAME=value with NAME a
// shell name or that Apptainer's --env would not pass on whole (it splits
// a value holding '=' at ',' and reads '"' there as quoting, and it drops
// a trailing '"'), and a NUL byte in any field.
Result<sys::Command> StepProcess(const std::string& cacheRoleDir, const StepCommand& cmd);

}  // namespace zavik::containers
