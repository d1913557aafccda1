// GET /metrics: the node's counters and figures in the Prometheus text
// format. Reads counters, the engine's in-memory load and drain state, the
// Slurm watcher's health, the policy file and the process's own /proc
// entries (through the Server's Env); runs no detection and no child
// process.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "api/routes.h"
#include "cgroups/cgroups.h"
#include "metrics/metrics.h"
#include "resources/resources.h"
#include "sys/procfs.h"

namespace zavik::api {

namespace {

// Divides nanosecond counters into the seconds that are written out: 1500000000 becomes 1.5.
constexpr double kNanos = 1e9;

// The defaults decide what a failed read looks like. Figures that start at 0 are written as 0,
// while the two descriptor figures start at -1, which writeProcess takes as a sign to leave them
// out.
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
  // The command name stands in parentheses and may itself hold spaces and parentheses, so the
  // split starts after the last one. For "7 (a) b) S 1" the fields are "S" and "1"; splitting at
  // the first would shift every index.
  auto close = stat.rfind(')');
  // Text without a parenthesis gives an empty list, which the size check in processFigures turns
  // away.
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

double number(const std::string& text) {
  // Stays 0 when the text is no number or is out of range, as from_chars then leaves v alone.
  // Trailing text is ignored. A double holds whole numbers exactly up to 2^53; larger ones are
  // rounded.
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// The soft limit of open files in /proc/self/limits, or -1 when it is
// unlimited or cannot be read.
int64_t maxOpenFiles(const sys::ProcFs& proc) {
  auto limits = proc.ReadFile("/proc/self/limits");
  if (!limits) return -1;
  constexpr std::string_view kLine = "Max open files";
  auto at = limits->find(kLine);
  if (at == std::string::npos) return -1;
  // Reading starts right after the label, and the stream skips the padding, so the first word is
  // the soft limit; the hard limit follows it and is not read.
  std::istringstream in(limits->substr(at + kLine.size()));
  std::string soft;
  in >> soft;
  int64_t n = -1;
  auto [end, ec] = std::from_chars(soft.data(), soft.data() + soft.size(), n);
  // A limit of "1024" gives 1024. The word "unlimited" fails to parse and gives -1, so the figure
  // is left out of the answer.
  return ec == std::errc() && end == soft.data() + soft.size() ? n : -1;
}

// The daemon's own figures, read from proc's /proc/self; a figure that
// cannot be read stays at its default.
ProcessFigures processFigures(const sys::ProcFs& proc) {
  ProcessFigures p;
  // The kernel reports CPU and start times in clock ticks and resident memory in pages; these two
  // values turn them into seconds and bytes.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (auto stat = proc.ReadFile("/proc/self/stat")) {
    auto f = statFields(*stat);  // f[0] is field 3 (state)
    // An index is the proc(5) field number less 3, so the highest one used, f[21], is field 24.
    // Shorter input leaves all the figures taken from this file at their defaults.
    if (f.size() > 21) {
      // With 100 ticks a second, a utime of 250 and a stime of 50 give 3 seconds.
      p.cpu_seconds = (number(f[11]) + number(f[12])) / ticks;  // utime, stime
      p.threads = static_cast<int64_t>(number(f[17]));
      p.virtual_bytes = static_cast<uint64_t>(number(f[20]));
      // This field counts pages, unlike the virtual size, which is in bytes already: 2048 pages of
      // 4096 bytes are 8388608 bytes.
      p.resident_bytes = static_cast<uint64_t>(number(f[21]) * page);
      // The start is counted from boot, so it becomes a Unix time only with the boot time from
      // /proc/stat. If that cannot be found, start_unix_seconds stays 0.
      double started_after_boot = number(f[19]) / ticks;
      if (auto all = proc.ReadFile("/proc/stat")) {
        // The leading newline ties the match to the start of a line. It is also why the end is
        // searched from at + 1 and the number starts at + 7: with at = 100 and the next newline at
        // 117, the length is 117 - 100 - 7 = 10 digits.
        auto at = all->find("\nbtime ");
        if (at != std::string::npos) {
          p.start_unix_seconds =
              number(all->substr(at + 7, all->find('\n', at + 1) - at - 7)) + started_after_boot;
        }
      }
    }
  }
  // The listing holds the descriptor that reads the directory; it is not
  // counted. An empty listing is a directory that could not be read.
  auto fds = proc.Glob("/proc/self/fd/*");
  if (!fds.empty()) p.open_fds = static_cast<int64_t>(fds.size()) - 1;
  p.max_fds = maxOpenFiles(proc);
  return p;
}

// A family of one sample without labels.
template <class T>
void one(metrics::Writer& w, std::string_view name, std::string_view type, std::string_view help,
         T value) {
  // The family and its sample must carry the same name; passing it once keeps them equal.
  w.Family(name, type, help).Sample(name, value);
}

// The build, the engine's load and drain state, and the stored policy.
void writeNode(metrics::Writer& w, const Server& s) {
  w.Family("zavik_build_info", "gauge", "The daemon's version.")
      .Sample("zavik_build_info", int64_t{1}, {{"version", s.Version}});

  // Without an engine these families are absent, not 0, so that a missing engine does not look
  // like an idle one.
  if (s.Jobs != nullptr) {
    // One snapshot feeds the job counts and the reservations. The drain state is asked separately
    // and may be a moment newer.
    jobengine::Load now = s.Jobs->CurrentLoad();
    w.Family("zavik_jobs", "gauge", "Jobs the engine holds now, by status.")
        .Sample("zavik_jobs", static_cast<uint64_t>(now.Queued), {{"status", "queued"}})
        .Sample("zavik_jobs", static_cast<uint64_t>(now.Running), {{"status", "running"}});
    one(w, "zavik_node_draining", "gauge",
        "1 while the node drains: queued jobs wait and running jobs finish; 0 otherwise.",
        int64_t{s.Jobs->Draining() ? 1 : 0});
    one(w, "zavik_reserved_cpu_threads", "gauge", "CPU threads reserved by running jobs.",
        now.Threads);
    one(w, "zavik_reserved_memory_bytes", "gauge", "Memory reserved by running jobs.",
        now.MemoryBytes);
    one(w, "zavik_reserved_storage_bytes", "gauge", "Job storage reserved by running jobs.",
        now.StorageBytes);
  }
  // A policy that cannot be read, or was never configured, just leaves its figures out; the rest
  // of the metrics are still served.
  if (auto policy = resources::Load(s.Config.DataDir); policy && policy->Configured) {
    one(w, "zavik_policy_cpu_threads", "gauge", "CPU threads the resource policy shares.",
        policy->CPUThreads);
    one(w, "zavik_policy_memory_bytes", "gauge", "Memory the resource policy shares.",
        policy->MemoryBytes);
    one(w, "zavik_policy_storage_bytes", "gauge", "Job storage the resource policy shares.",
        policy->StorageBytes);
    one(w, "zavik_policy_max_concurrent_jobs", "gauge", "Jobs the resource policy runs at once.",
        policy->MaxConcurrentJobs);
  }
}

// What the jobs and submissions did since the daemon started, and how jobs
// are held to their reservations.
void writeCounters(metrics::Writer& w, const metrics::Counters& c) {
  // Relaxed loads suffice because each counter stands alone. Values read while jobs run may come
  // from slightly different moments, so sums across them need not match exactly.
  auto load = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  w.Family("zavik_jobs_finished_total", "counter",
           "Jobs that reached an end since the daemon started.")
      .Sample("zavik_jobs_finished_total", load(c.JobsCompleted), {{"status", "completed"}})
      .Sample("zavik_jobs_finished_total", load(c.JobsFailed), {{"status", "failed"}})
      .Sample("zavik_jobs_finished_total", load(c.JobsCancelled), {{"status", "cancelled"}});
  // Fed by submitFastp, which adds one to either result as it returns; the byte count below grows
  // while the input part is being read.
  w.Family("zavik_submissions_total", "counter", "Job submissions, accepted or refused.")
      .Sample("zavik_submissions_total", load(c.SubmissionsAccepted), {{"result", "accepted"}})
      .Sample("zavik_submissions_total", load(c.SubmissionsRefused), {{"result", "refused"}});
  one(w, "zavik_submission_received_bytes_total", "counter",
      "Input bytes read from job submissions.", load(c.BytesReceived));
  // A summary without quantiles: dividing the sum by the count gives the mean time of a pass. A
  // sum of 3000000 ns over 2 passes is written as 0.003 and 2, so 1.5 ms each.
  w.Family("zavik_scheduler_pass_seconds", "summary", "Time the scheduler's passes took.")
      .Sample("zavik_scheduler_pass_seconds_sum",
              static_cast<double>(load(c.SchedulerPassNanos)) / kNanos)
      .Sample("zavik_scheduler_pass_seconds_count", load(c.SchedulerPasses));
  // This counter is kept in microseconds, hence 1e6 and not kNanos.
  one(w, "zavik_job_cpu_seconds_total", "counter",
      "User and system CPU time of the jobs that ended in their control groups.",
      static_cast<double>(load(c.JobCPUMicros)) / 1e6);
  one(w, "zavik_job_oom_kills_total", "counter",
      "Processes of jobs the kernel killed for the job's memory limit.", load(c.JobOOMKills));
  one(w, "zavik_api_unauthorized_requests_total", "counter",
      "API requests refused for want of the API token.", load(c.RequestsUnauthorized));
  // Jobs handed to Slurm are held to their reservations by Slurm.
  const int held = c.LimitsHierarchy.load(std::memory_order_relaxed);
  // The clamp only keeps the cast off negative numbers. Its result goes unused in that case,
  // because a negative held skips the family below.
  auto hierarchy = static_cast<cgroups::Hierarchy>(std::max(held, 0));
  if (held >= 0) {
    // The value is 0 for kNone and 1 for any other hierarchy, so a node without enforcement still
    // shows the family, which differs from leaving it out.
    w.Family("zavik_job_limits_enforced", "gauge",
             "1 when each job is held to its reservation in a control group of its own; the "
             "label names the hierarchy, or \"not enforced\".")
        .Sample("zavik_job_limits_enforced", int64_t{hierarchy != cgroups::Hierarchy::kNone},
                {{"hierarchy", cgroups::Describe(hierarchy)}});
  }
}

void writeSlurm(metrics::Writer& w, const slurm::Watcher& watcher) {
  // Taken once, so the four figures below describe the same moment.
  slurm::Watcher::Health h = watcher.health();
  one(w, "zavik_slurm_controller_reachable", "gauge",
      "1 when the last query about the jobs in Slurm was answered, 0 while queries fail "
      "(controller or accounting database unreachable); queries run only while jobs are "
      "there.",
      int64_t{h.failing_in_a_row == 0 ? 1 : 0});
  one(w, "zavik_slurm_queries_failed_total", "counter",
      "Queries about the jobs in Slurm that failed since the daemon started.", h.failed_queries);
  one(w, "zavik_slurm_jobs_watched", "gauge", "Jobs in Slurm the node waits for.",
      static_cast<uint64_t>(h.watched));
  one(w, "zavik_slurm_accounting", "gauge",
      "1 while jobs are followed through Slurm's accounting (sacct), 0 once it was found "
      "disabled and squeue is asked instead.",
      int64_t{h.accounting ? 1 : 0});
}

void writeLastContacts(metrics::Writer& w, const metrics::Counters& c) {
  // A stored 0 comes out as 0, which the help texts below give the meaning "none yet".
  auto seconds = [](const std::atomic<int64_t>& nanos) {
    return static_cast<double>(nanos.load(std::memory_order_relaxed)) / kNanos;
  };
  one(w, "zavik_last_heartbeat_timestamp_seconds", "gauge",
      "Unix time of the last heartbeat the backend accepted; 0: none yet.",
      seconds(c.LastHeartbeatUnixNanos));
  one(w, "zavik_last_remote_poll_timestamp_seconds", "gauge",
      "Unix time of the last remote job poll the backend answered; 0: none "
      "yet.",
      seconds(c.LastRemotePollUnixNanos));
}

void writeProcess(metrics::Writer& w, const ProcessFigures& p) {
  one(w, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
      p.cpu_seconds);
  one(w, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
      p.resident_bytes);
  one(w, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
      p.virtual_bytes);
  one(w, "process_threads", "gauge", "Threads of the daemon.", p.threads);
  // 0 is a possible figure and is written; only the negative default, meaning the listing could
  // not be read, is left out. The limit below is treated the same way.
  if (p.open_fds >= 0) {
    one(w, "process_open_fds", "gauge", "Open file descriptors.", p.open_fds);
  }
  if (p.max_fds >= 0) {
    one(w, "process_max_fds", "gauge", "Limit of open file descriptors.", p.max_fds);
  }
  one(w, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.",
      p.start_unix_seconds);
}

}  // namespace

// No step here ends the request early: parts that cannot be read are omitted or keep their
// defaults, and the answer is 200. The Slurm figures appear only on a node that has a watcher.
void getMetrics(const Server& s, http::Request&, http::Response& res) {
  const metrics::Counters& c = metrics::Global();
  metrics::Writer w;
  writeNode(w, s);
  writeCounters(w, c);
  if (s.Slurm != nullptr) writeSlurm(w, *s.Slurm);
  writeLastContacts(w, c);
  writeProcess(w, processFigures(s.Env.proc));
  res.status = 200;
  res.SetContent(w.Take(), metrics::kContentType);
}

}  // namespace zavik::api
