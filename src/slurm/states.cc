/*
 * Turns what Slurm reports about a job, or what the batch script wrote down, into a JobEnd.
 * InterpretState strips the state down to one word, returns early for the running states, and
 * otherwise fills in the exit code before choosing status and message by that word.
 * EndFromExitStatus works from the text of the exit status file instead. Both parse numbers
 * through parseInt, which demands that the whole text be a number, and neither keeps state between
 * calls.
 */
#include "slurm/states.h"

#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"

namespace zavik::slurm {

namespace {

constexpr std::string_view kRunningStates[] = {"PENDING",   "RUNNING",  "CONFIGURING", "COMPLETING",
                                               "SUSPENDED", "REQUEUED", "RESIZING"};

bool parseInt(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character that does not fit, so comparing end with the end of
  // the text refuses "3x".
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The exit status in "CODE:SIGNAL": CODE when no signal ended the job,
// else -1 (signal set to the signal).
int64_t exitStatus(std::string_view exitCode, int64_t& signal) {
  signal = 0;
  int64_t code = -1;
  size_t colon = exitCode.find(':');
  // Without a colon substr takes the whole text, so a bare "3" still gives 3; an empty text gives
  // -1.
  if (!parseInt(exitCode.substr(0, colon), code)) return -1;
  // "3:0" gives 3, while "0:9" sets signal to 9 and gives -1, so that a killed job does not look
  // like one that exited with 0.
  if (colon != std::string_view::npos && parseInt(exitCode.substr(colon + 1), signal) &&
      signal != 0) {
    return -1;
  }
  return code;
}

}  // namespace

StateMeaning InterpretState(std::string_view slurmID, std::string_view state,
                            std::string_view exitCode, uint64_t memoryBytes) {
  // "CANCELLED by 1000": the word, then who.
  std::string_view word = state.substr(0, state.find(' '));
  // Must come before the "+" is removed from word, because word's length marks where the rest of
  // the state begins.
  const std::string_view by = TrimSpace(state.substr(word.size()));
  // A "+" marks a state cut short to fit a column.
  if (word.ends_with('+')) word.remove_suffix(1);
  // The defaults already mean known and not ended, which is the answer for a running state.
  StateMeaning m;
  for (std::string_view running : kRunningStates) {
    if (word == running) return m;
  }
  int64_t signal = 0;
  // Set for each ended state, whatever its status: "CANCELLED+" with "0:0" ends as cancelled with
  // exit code 0, so the code alone does not show success.
  m.end.exit_code = exitStatus(exitCode, signal);
  m.ended = true;
  m.end.status = kFailed;
  auto error = [&](std::string_view what) { return fmt::format("slurm job {}: {}", slurmID, what); };
  if (word == "COMPLETED") {
    m.end.status = kCompleted;
  } else if (word == "FAILED") {
    // The signal is tested first because exitStatus gives -1 for a killed job, which would
    // otherwise read as an unknown code.
    if (signal != 0) {
      m.end.error = error(fmt::format("failed, killed by signal {}", signal));
    } else if (m.end.exit_code >= 0) {
      m.end.error = error(fmt::format("failed with exit code {}", m.end.exit_code));
    } else {
      m.end.error = error("failed");
    }
  } else if (word == "CANCELLED") {
    m.end.status = kCancelled;
    std::string_view who = by.starts_with("by ") ? TrimSpace(by.substr(3)) : std::string_view();
    m.end.error = who.empty() ? error("cancelled in Slurm")
                              : error(fmt::format("cancelled in Slurm by user {}", Printable(who)));
  } else if (word == "TIMEOUT") {
    m.end.error = error("time limit reached");
  } else if (word == "OUT_OF_MEMORY") {
    // Worded as a job killed by its local memory limit, the Slurm job after.
    m.end.error = fmt::format("out of memory: the job used more than its memory_bytes of {} "
                              "(slurm job {})", memoryBytes, slurmID);
  } else if (word == "NODE_FAIL") {
    m.end.error = error("a node allocated to it failed");
  } else if (word == "PREEMPTED") {
    m.end.error = error("preempted");
  } else if (word == "BOOT_FAIL") {
    m.end.error = error("its node failed to boot");
  } else if (word == "DEADLINE") {
    m.end.error = error("deadline reached");
  } else {
    // A fresh value is returned because m is already marked as ended and failed by now.
    return StateMeaning{.ended = false, .known = false, .end = {}};
  }
  return m;
}

JobEnd EndFromExitStatus(std::string_view slurmID, std::string_view text,
                         const std::string& filePath) {
  int64_t code = -1;
  // The range check turns away numbers that no exit status can have, such as 256 or -1.
  if (!parseInt(TrimSpace(text), code) || code < 0 || code > 255) {
    return JobEnd{kFailed, -1,
                  fmt::format("slurm job {}: {} holds no exit status: {}", slurmID, filePath,
                              Quote(TrimSpace(text).substr(0, 64)))};
  }
  if (code == 0) return JobEnd{kCompleted, 0, ""};
  return JobEnd{kFailed, code, fmt::format("slurm job {}: exited with code {}", slurmID, code)};
}

}  // namespace zavik::slurm
