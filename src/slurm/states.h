// What Slurm's job states mean for the node's job records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jobs/status.h"

namespace zavik::slurm {

// The record statuses a Slurm job can end in (jobs/status.h).
using jobs::kCancelled;
using jobs::kCompleted;
using jobs::kFailed;

// How a Slurm job ended.
struct JobEnd {
  std::string status;      // kCompleted, kFailed or kCancelled
  int64_t exit_code = -1;  // the batch script's exit status; -1 when unknown or killed
  std::string error;       // why it did not complete, naming the Slurm job; "" for completed

  bool operator==(const JobEnd&) const = default;
};

// One state as Slurm reports it.
struct StateMeaning {
  bool ended = false;  // a terminal state: end holds how the job ended
  bool known = true;   // false for a state this table does not list (taken as not ended)
  JobEnd end;
};

// The meaning of state ("COMPLETED", "CANCELLED by 0", ...) for Slurm job
// slurmID, whose exit code Slurm gives as "CODE:SIGNAL" (may be empty) and
// whose memory reservation was memoryBytes:
//   COMPLETED      completed
//   FAILED         failed    "slurm job ID: failed with exit code N" (or
//                             ", killed by signal S", or nothing when
//                             the exit code is not known)
//   CANCELLED      cancelled "slurm job ID: cancelled in Slurm[ by user U]"
//   TIMEOUT        failed    "slurm job ID: time limit reached"
//   OUT_OF_MEMORY  failed    "slurm job ID: out of memory: the job used more
//                             than its memory_bytes of N"
//   NODE_FAIL      failed    "slurm job ID: a node allocated to it failed"
//   PREEMPTED      failed    "slurm job ID: preempted"
//   BOOT_FAIL      failed    "slurm job ID: its node failed to boot"
//   DEADLINE       failed    "slurm job ID: deadline reached"
// PENDING, RUNNING, CONFIGURING, COMPLETING, SUSPENDED, REQUEUED and
// RESIZING have not ended; any other state is unknown and not ended.
StateMeaning InterpretState(std::string_view slurmID, std::string_view state,
                            std::string_view exitCode, uint64_t memoryBytes);

// The end recorded in the exit status file for a job Slurm no longer
// knows: "0" is completed, another status failed ("slurm job ID: exited
// with code N"). A text that is not a status from 0 to 255 gives a failed
// end whose error names filePath and what it held.
JobEnd EndFromExitStatus(std::string_view slurmID, std::string_view text,
                         const std::string& filePath);

}  // namespace zavik::slurm
