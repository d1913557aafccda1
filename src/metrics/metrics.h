// What the daemon counts about itself for a lab's monitoring, and the
// Prometheus text exposition format (version 0.0.4) it is served in.
//
// The counters are process-wide and updated where things happen (the submit
// route, the scheduler, the end of a job, the heartbeat and the remote
// worker) with relaxed atomic operations; reading them takes no lock, runs
// no detection and starts no process.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zavik::metrics {

struct Counters {
  std::atomic<uint64_t> SubmissionsAccepted{0};
  std::atomic<uint64_t> SubmissionsRefused{0};
  // Input bytes the submit route read from its clients, accepted or not.
  std::atomic<uint64_t> BytesReceived{0};
  // Jobs that reached an end while this daemon ran, by status.
  std::atomic<uint64_t> JobsCompleted{0};
  std::atomic<uint64_t> JobsFailed{0};
  std::atomic<uint64_t> JobsCancelled{0};
  // Scheduler passes and the time they took.
  std::atomic<uint64_t> SchedulerPasses{0};
  std::atomic<uint64_t> SchedulerPassNanos{0};
  // Unix time in nanoseconds of the last heartbeat the backend accepted,
  // and of the last remote job poll that got an answer; 0: none yet.
  std::atomic<int64_t> LastHeartbeatUnixNanos{0};
  std::atomic<int64_t> LastRemotePollUnixNanos{0};
  // CPU time of the jobs that ended in their control groups, in
  // microseconds, and the processes the kernel killed there for a job's
  // memory limit.
  std::atomic<uint64_t> JobCPUMicros{0};
  std::atomic<uint64_t> JobOOMKills{0};
  // How jobs are held to their reservations: 0 not at all, 1 by cgroup v1,
  // 2 by cgroup v2, -1 by Slurm (jobs run there). Set once at start-up.
  std::atomic<int> LimitsHierarchy{0};
  // Requests the API refused for want of its token (they are kept out of
  // the audit trail, which a flood of them would otherwise rotate away).
  std::atomic<uint64_t> RequestsUnauthorized{0};
};

// The daemon's counters.
Counters& Global();

// Counts a job that reached status ("completed", "failed", "cancelled";
// other statuses are not ends and are ignored).
void CountJobEnd(std::string_view status);

// Writes metric families in the text format: each family's HELP and TYPE
// lines, then its samples. Label values are escaped as the format requires.
class Writer {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Starts a family; type is "counter", "gauge", "summary" or "untyped".
  Writer& Family(std::string_view name, std::string_view type, std::string_view help);
  // A sample of the current family (name may carry a suffix such as
  // "_sum").
  Writer& Sample(std::string_view name, double value, Labels labels = {});
  Writer& Sample(std::string_view name, uint64_t value, Labels labels = {});
  Writer& Sample(std::string_view name, int64_t value, Labels labels = {});

  std::string Take() { return std::move(out_); }

 private:
  void sampleStart(std::string_view name, Labels labels);
  std::string out_;
};

// The media type of the text format.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace zavik::metrics
