// The batch script of one job: the Apptainer command of a local run, then
// its exit status recorded in the job's status directory, so that a job's
// end is known even where Slurm keeps no accounting and has forgotten the
// job. The status directory is the node's, out of the container's reach:
// the job cannot forge its own end.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/process.h"

namespace zavik::slurm {

// Written by the script in the status directory once Apptainer has ended: the
// exit status in decimal and a newline. It is written to a fresh temporary
// name (mktemp) and renamed into place, so a reader sees all of it or
// nothing, and a link planted under either name is replaced, not followed.
inline constexpr char kExitStatusFile[] = "zavik-exit-status";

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

}  // namespace zavik::slurm
