// The batch script of one job: the Apptainer command of a local run (or
// the steps of a task, one after another), then its exit status recorded
// in the job's status directory, so that a job's end is known even where
// Slurm keeps no accounting and has forgotten the job. The status
// directory is the node's, out of the container's reach: the job cannot
// forge its own end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/process.h"

namespace zavik::slurm {

// Written by the script in the status directory once Apptainer has ended: the
// exit status in decimal and a newline. It is written to a fresh temporary
// name (mktemp) and renamed into place, so a reader sees all of it or
// nothing, and a link planted under either name is replaced, not followed.
inline constexpr char kExitStatusFile[] = "zavik-exit-status";

// Appended to by a task's script in the status directory as each step
// ends: "INDEX EXIT_CODE START_UNIX_NS END_UNIX_NS" and a newline, the
// index counted from 0, the exit code as the shell gives it (128+N for a
// step ended by signal N), the times from date +%s%N.
inline constexpr char kStepsFile[] = "zavik-steps";

// s as one word of a POSIX shell: in single quotes, each embedded single
// quote written as '\''.
std::string ShellQuote(std::string_view s);

// "#!/bin/sh", a line removing an earlier kExitStatusFile, the process's
// added environment as assignments in front of its argv, every word
// quoted by ShellQuote, then the lines recording its exit status in
// statusDir/kExitStatusFile, and "exit" with that status. The process's
// working directory and output files are not used (sbatch sets the output).
// Errors: an environment entry that is not NAME=value with NAME a shell
// name, or a NUL byte in any word ("batch script: ...").
Result<std::string> BatchScript(const sys::Command& process, const std::string& statusDir);

// One step of a task's script: its process (argv, added environment and
// the stdin_file, stdout_file and stderr_file of its streams; the working
// directory and the rest are not used) and whether a failure of it lets
// the task go on.
struct ScriptStep {
  sys::Command process;
  bool ignore_error = false;
};

// The batch script of a task: after removing an earlier kExitStatusFile
// and kStepsFile from statusDir, each step's process run in order, written
// as BatchScript writes its command, each step's end appended to
// statusDir/kStepsFile. A step's standard input is its stdin_file (none
// given: the script's), refused with exit code 126 and a line on the
// script's standard error when it is a symbolic link or not a regular
// file. Its standard output and error go to its stdout_file and
// stderr_file (none given: the script's, which sbatch sets): the step's
// job directory is written by the job, so both names are removed first
// and then created only if no file has come back under them (the shell's
// noclobber), so a link planted there to a regular file is never followed;
// the step fails, with the shell's message on the script's standard
// error, when the name is taken again. A step that fails (a non-zero exit
// code) ends the script unless its ignore_error is set. The task's exit
// status, that of the first failure that ended it or else 0, is recorded
// in statusDir/kExitStatusFile as BatchScript records it, and the script
// exits with it. Errors: no steps, and BatchScript's for any step's
// process ("batch script: ...").
Result<std::string> StepsScript(const std::vector<ScriptStep>& steps,
                                const std::string& statusDir);

// One line of kStepsFile.
struct StepEnd {
  int index = 0;
  int64_t exit_code = -1;
  int64_t start_ns = 0, end_ns = 0;
};

// The step ends in text, the contents of kStepsFile, in the order written.
// The file is written by the node's script, yet a line that is not four
// non-negative decimal numbers ending in a newline is skipped rather than
// trusted. The caller bounds what it reads (at most 64 KiB).
std::vector<StepEnd> ParseStepEnds(std::string_view text);

}  // namespace zavik::slurm
