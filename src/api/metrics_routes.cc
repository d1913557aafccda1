// GET /metrics: the node's counters and figures in the Prometheus text
// format. Reads counters, the engine's in-memory load, the policy file and
// the process's own /proc entries; runs no detection and no child process.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <sstream>

#include "api/routes.h"
#include "metrics/metrics.h"
#include "resources/resources.h"
#include "sys/file.h"

namespace zavik::api {

namespace {

constexpr double kNanos = 1e9;

struct ProcessFigures {
  double cpu_seconds = 0;
  int64_t threads = 0;
  uint64_t virtual_bytes = 0;
  uint64_t resident_bytes = 0;
  double start_unix_seconds = 0;
  int64_t open_fds = -1;
  int64_t max_fds = -1;
};

// The fields of /proc/self/stat after the command name, numbered as in
// proc(5) from field 3 on.
std::vector<std::string> statFields(const std::string& stat) {
  std::vector<std::string> fields;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

double number(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

ProcessFigures processFigures() {
  ProcessFigures p;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (auto stat = sys::ReadFile("/proc/self/stat")) {
    auto f = statFields(*stat);  // f[0] is field 3 (state)
    if (f.size() > 21) {
      p.cpu_seconds = (number(f[11]) + number(f[12])) / ticks;  // utime, stime
      p.threads = static_cast<int64_t>(number(f[17]));
      p.virtual_bytes = static_cast<uint64_t>(number(f[20]));
      p.resident_bytes = static_cast<uint64_t>(number(f[21]) * page);
      double started_after_boot = number(f[19]) / ticks;
      if (auto all = sys::ReadFile("/proc/stat")) {
        auto at = all->find("\nbtime ");
        if (at != std::string::npos) {
          p.start_unix_seconds = number(all->substr(at + 7, all->find('\n', at + 1) - at - 7)) +
                                 started_after_boot;
        }
      }
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    p.open_fds = n - 1;  // the directory being read
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) p.max_fds = static_cast<int64_t>(limit.rlim_cur);
  return p;
}

}  // namespace

void getMetrics(const Server& s, Request&, Response& res) {
  const metrics::Counters& c = metrics::Global();
  auto load = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  metrics::Writer w;
  w.Family("zavik_build_info", "gauge", "The daemon's version.")
      .Sample("zavik_build_info", int64_t{1}, {{"version", s.Version}});

  if (s.Jobs != nullptr) {
    jobengine::Load now = s.Jobs->CurrentLoad();
    w.Family("zavik_jobs", "gauge", "Jobs the engine holds now, by status.")
        .Sample("zavik_jobs", static_cast<uint64_t>(now.Queued), {{"status", "queued"}})
        .Sample("zavik_jobs", static_cast<uint64_t>(now.Running), {{"status", "running"}});
    w.Family("zavik_reserved_cpu_threads", "gauge", "CPU threads reserved by running jobs.")
        .Sample("zavik_reserved_cpu_threads", now.Threads);
    w.Family("zavik_reserved_memory_bytes", "gauge", "Memory reserved by running jobs.")
        .Sample("zavik_reserved_memory_bytes", now.MemoryBytes);
    w.Family("zavik_reserved_storage_bytes", "gauge", "Job storage reserved by running jobs.")
        .Sample("zavik_reserved_storage_bytes", now.StorageBytes);
  }
  if (auto policy = resources::Load(s.Config.DataDir); policy && policy->Configured) {
    w.Family("zavik_policy_cpu_threads", "gauge", "CPU threads the resource policy shares.")
        .Sample("zavik_policy_cpu_threads", policy->CPUThreads);
    w.Family("zavik_policy_memory_bytes", "gauge", "Memory the resource policy shares.")
        .Sample("zavik_policy_memory_bytes", policy->MemoryBytes);
    w.Family("zavik_policy_storage_bytes", "gauge", "Job storage the resource policy shares.")
        .Sample("zavik_policy_storage_bytes", policy->StorageBytes);
    w.Family("zavik_policy_max_concurrent_jobs", "gauge", "Jobs the resource policy runs at once.")
        .Sample("zavik_policy_max_concurrent_jobs", policy->MaxConcurrentJobs);
  }

  w.Family("zavik_jobs_finished_total", "counter", "Jobs that reached an end since the daemon started.")
      .Sample("zavik_jobs_finished_total", load(c.JobsCompleted), {{"status", "completed"}})
      .Sample("zavik_jobs_finished_total", load(c.JobsFailed), {{"status", "failed"}})
      .Sample("zavik_jobs_finished_total", load(c.JobsCancelled), {{"status", "cancelled"}});
  w.Family("zavik_submissions_total", "counter", "Job submissions, accepted or refused.")
      .Sample("zavik_submissions_total", load(c.SubmissionsAccepted), {{"result", "accepted"}})
      .Sample("zavik_submissions_total", load(c.SubmissionsRefused), {{"result", "refused"}});
  w.Family("zavik_submission_received_bytes_total", "counter",
           "Input bytes read from job submissions.")
      .Sample("zavik_submission_received_bytes_total", load(c.BytesReceived));
  w.Family("zavik_scheduler_pass_seconds", "summary", "Time the scheduler's passes took.")
      .Sample("zavik_scheduler_pass_seconds_sum", static_cast<double>(load(c.SchedulerPassNanos)) / kNanos)
      .Sample("zavik_scheduler_pass_seconds_count", load(c.SchedulerPasses));
  w.Family("zavik_last_heartbeat_timestamp_seconds", "gauge",
           "Unix time of the last heartbeat the backend accepted; 0: none yet.")
      .Sample("zavik_last_heartbeat_timestamp_seconds",
              static_cast<double>(c.LastHeartbeatUnixNanos.load(std::memory_order_relaxed)) / kNanos);
  w.Family("zavik_last_remote_poll_timestamp_seconds", "gauge",
           "Unix time of the last remote job poll the backend answered; 0: none yet.")
      .Sample("zavik_last_remote_poll_timestamp_seconds",
              static_cast<double>(c.LastRemotePollUnixNanos.load(std::memory_order_relaxed)) / kNanos);

  ProcessFigures p = processFigures();
  w.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.")
      .Sample("process_cpu_seconds_total", p.cpu_seconds);
  w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.")
      .Sample("process_resident_memory_bytes", p.resident_bytes);
  w.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.")
      .Sample("process_virtual_memory_bytes", p.virtual_bytes);
  w.Family("process_threads", "gauge", "Threads of the daemon.").Sample("process_threads", p.threads);
  if (p.open_fds >= 0) {
    w.Family("process_open_fds", "gauge", "Open file descriptors.").Sample("process_open_fds", p.open_fds);
  }
  if (p.max_fds >= 0) {
    w.Family("process_max_fds", "gauge", "Limit of open file descriptors.")
        .Sample("process_max_fds", p.max_fds);
  }
  w.Family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.")
      .Sample("process_start_time_seconds", p.start_unix_seconds);

  res.status = 200;
  res.SetContent(w.Take(), metrics::kContentType);
}

}  // namespace zavik::api
