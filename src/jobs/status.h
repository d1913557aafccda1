// The statuses of a job record, spelled once for every package that writes
// or reads them: the engine writes them, Slurm's states map to its ends,
// and the listing shows them.
#pragma once

namespace zavik::jobs {

// A job waits, is being started, runs, then ends in one of the last four.
inline constexpr char kQueued[] = "queued";
inline constexpr char kPreparing[] = "preparing";
inline constexpr char kRunning[] = "running";
inline constexpr char kCompleted[] = "completed";
inline constexpr char kFailed[] = "failed";
inline constexpr char kCancelled[] = "cancelled";
inline constexpr char kRejected[] = "rejected";

}  // namespace zavik::jobs
