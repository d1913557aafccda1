/*
 * Keeps the engine's gate to a Slurm partition closed until a storage probe has passed, and checks
 * jobs and policies against the partition's size. A background thread repeats the probe until it
 * gives a final answer or is stopped, and stores the state under the same lock that guards the
 * cached figures. Submissions are checked against the largest single node, policies against the
 * partition's totals. Both take their numbers from one cached query, whose failure closes nothing
 * to jobs but does stop a policy from being checked.
 */
#include "jobengine/slurm_executor.h"

#include <functional>

#include "base/log.h"
#include "storage/roles.h"
#include "sys/file.h"

namespace zavik::jobengine {

namespace {

// The roles whose directories jobs handed to Slurm read and write, in the
// order the probe reports them; the answer goes into the first.
constexpr const char* kSharedRoles[] = {"jobs", "workspace", "containers", "cache"};

// The shift by 20 bits turns bytes into MiB: 103079215104 bytes are shown as 98304 MiB.
std::string describe(const slurm::Partition& p) {
  return fmt::format("{} node(s), {} usable, {} CPUs, {} MiB, {} GPUs", p.nodes, p.nodes_usable,
                     p.total.cpus, p.total.memory_bytes >> 20, p.total.gpus);
}

}  // namespace

SlurmExecutor::SlurmExecutor(config::Executor executor, std::string dataDir, const sys::Env& env,
                             slurm::ProbeOptions probe)
    : executor_(std::move(executor)), dataDir_(std::move(dataDir)), env_(env),
      probeOptions_(std::move(probe)) {}

// The thread is joinable only if Start was called. The stop request wakes it from its sleep, and
// the join keeps the members it uses alive until it has returned.
SlurmExecutor::~SlurmExecutor() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void SlurmExecutor::Start(std::stop_token daemon) {
  thread_ = std::jthread([this, daemon](std::stop_token own) {
    // Joins the two reasons to stop, the daemon's end and this object's destruction, into one
    // token for the probe and the sleep. A callback registered on a token that has already stopped
    // runs at once, so an early stop is not lost.
    std::stop_source stop;
    std::stop_callback onDaemon(daemon, [&stop] { stop.request_stop(); });
    std::stop_callback onOwn(own, [&stop] { stop.request_stop(); });
    // Read on this thread, so Start does not wait for the answer. It also fills the cache; a
    // failure is only logged, and the probe goes ahead.
    if (auto p = Figures(true); p) {
      Logf("slurm partition {}: {}", executor_.Partition, describe(*p));
    } else {
      Logf("slurm partition {}: {}", executor_.Partition, p.error().message());
    }
    std::string waited;  // the last reason the storage was not ready, logged once
    while (!ProbeOnce(stop.get_token())) {
      // Tells the two kinds of unfinished try apart by looking the roles up again. An empty reason
      // means that the storage is ready and the probe itself could not tell, so the wait is 60
      // seconds; otherwise it is 2.
      std::string why = storageNotReady(waited);
      auto wait = why.empty() ? std::chrono::seconds(kProbeRetry) : kStorageRetry;
      if (!env_.clock->SleepUntil(env_.clock->SteadyNow() + wait, stop.get_token())) return;
    }
  });
}

// All or nothing: the first role that is not usable ends the lookup with its error, so a probe
// never runs on part of the storage.
Result<std::vector<slurm::ProbeTarget>> SlurmExecutor::probeTargets() const {
  auto roles = storage::RoleStatuses(dataDir_, env_);
  if (!roles) return Unexpected(roles.error());
  std::vector<slurm::ProbeTarget> targets;
  for (const char* role : kSharedRoles) {
    auto usable = storage::UsableRole(*roles, role);
    if (!usable) return Unexpected(usable.error());
    targets.push_back({role, usable->Path});
  }
  return targets;
}

std::string SlurmExecutor::storageNotReady(std::string& logged) const {
  auto targets = probeTargets();
  if (targets) return "";
  std::string why = targets.error().message();
  // The storage is looked at every 2 seconds while it is not ready, so an unchanged reason is
  // logged once and not on each round.
  if (why != logged) Logf("storage probe waits: {}", why);
  logged = why;
  return why;
}

bool SlurmExecutor::ProbeOnce(std::stop_token stop) {
  auto targets = probeTargets();
  // Roles that are not ready leave the probe's state as it was; false asks the caller to try
  // again.
  if (!targets) return false;
  slurm::ProbeOptions options = probeOptions_;
  if (options.script_dir.empty()) options.script_dir = sys::JoinPath(dataDir_, "slurm-scripts");
  // The first target is the first of kSharedRoles, "jobs", so the order of that array matters. The
  // list cannot be empty here, because the lookup succeeded.
  options.answer_dir = targets->front().dir;
  slurm::ProbeResult r = slurm::ProbeStorage(env_, stop, executor_, *targets, options);
  // A probe cut short by a stop proves nothing, so its result is not recorded. True ends the
  // caller's loop.
  if (stop.stop_requested()) return true;
  if (r.Passed()) {
    Logf("storage probe passed: the compute nodes of slurm partition {} see the jobs, "
         "workspace, containers and cache storage at the same paths",
         executor_.Partition);
    setProbe(Probe::kPassed, "");
    return true;
  }
  Logf("storage probe failed{}: {}", r.conclusive ? "" : " (trying again in a minute)",
       r.error->message());
  // An inconclusive result is stored as failed too, so submissions are refused until a later try
  // passes; the return value alone decides whether there is one.
  setProbe(Probe::kFailed, r.error->message());
  return r.conclusive;
}

void SlurmExecutor::setProbe(Probe state, std::string why) {
  std::lock_guard lock(mu_);
  probe_ = state;
  probeWhy_ = std::move(why);
}

std::pair<SlurmExecutor::Probe, std::string> SlurmExecutor::ProbeState() const {
  std::lock_guard lock(mu_);
  return {probe_, probeWhy_};
}

// Failures are cached like successes. With nothing ever read, callers that accept cached figures
// get the stored error for up to 60 seconds instead of starting a query each.
Result<slurm::Partition> SlurmExecutor::Figures(bool fresh) const {
  // Taken before the query, so the age counts from when the question was asked and a slow answer
  // does not look younger than it is.
  const auto now = env_.clock->SteadyNow();
  {
    std::lock_guard lock(mu_);
    // The zero time point means that nothing has been asked yet and must not count as a recent
    // read.
    bool young = figuresAt_ != std::chrono::steady_clock::time_point{} &&
                 now - figuresAt_ < kPartitionMaxAge;
    if (!fresh && young) {
      if (figures_) return *figures_;
      return Unexpected(figuresError_);
    }
  }
  // Runs without the lock, so a slow query does not hold up readers of the probe's state. Two
  // callers may therefore query at once; the one that finishes last leaves its result.
  auto got = slurm::QueryPartition(env_, {}, executor_.Partition);
  std::lock_guard lock(mu_);
  figuresAt_ = now;
  if (got) {
    figures_ = *got;
    return got;
  }
  figuresError_ = got.error();
  // The old figures were not cleared by the failed read, so a caller that did not insist on fresh
  // ones still gets them.
  if (!fresh && figures_) return *figures_;
  return got;
}

Result<void> SlurmExecutor::ValidatePolicy(const resources::Policy& p,
                                           const hardware::Info& hw) const {
  auto figures = Figures(true);
  if (!figures) {
    return Unexpected(Error("cannot check the policy against the Slurm partition: " +
                                figures.error().message(),
                            {}, 503));
  }
  return resources::Validate(p, hw,
                             resources::Cluster{.partition = executor_.Partition,
                                                .cpus = figures->total.cpus,
                                                .memory_bytes = figures->total.memory_bytes,
                                                .gpus = figures->total.gpus});
}

Json SlurmExecutor::Describe() const {
  auto figures = Figures();
  auto [state, why] = ProbeState();
  std::string probe = state == Probe::kPassed    ? "passed"
                      : state == Probe::kPending ? "pending"
                                                 : "failed: " + why;
  Json out = Json::object();
  out["kind"] = config::kSlurmExecutor;
  out["partition"] = executor_.Partition;
  out["nodes"] = figures ? Json(figures->nodes) : Json(nullptr);
  out["cpus"] = figures ? Json(figures->total.cpus) : Json(nullptr);
  out["memory_bytes"] = figures ? Json(figures->total.memory_bytes) : Json(nullptr);
  out["gpus"] = figures ? Json(figures->total.gpus) : Json(nullptr);
  out["probe"] = probe;
  return out;
}

bool SlurmExecutor::Admitting() const { return ProbeState().first == Probe::kPassed; }

Result<void> SlurmExecutor::CheckSubmission(int64_t threads, uint64_t memoryBytes) const {
  // Only a failed probe refuses. While it is pending the job is accepted and waits in the queue,
  // since Admitting is still false.
  if (auto [state, why] = ProbeState(); state == Probe::kFailed) {
    return Unexpected(Refused(Refusal::kUnavailable, "jobs cannot run on the Slurm cluster: " + why));
  }
  auto figures = Figures();
  if (!figures) return {};  // sbatch says so if the job cannot fit
  const std::string of = "the largest node of Slurm partition " + executor_.Partition;
  // A request equal to the node's size fits: with a largest node of 16 CPUs, 16 threads pass and
  // 17 are refused.
  if (threads > figures->largest_node.cpus) {
    return Fail("threads ({}) exceed the CPUs of {} ({})", threads, of,
                figures->largest_node.cpus);
  }
  if (memoryBytes > figures->largest_node.memory_bytes) {
    return Fail("memory request ({} bytes) exceeds the memory of {} ({} bytes)", memoryBytes, of,
                figures->largest_node.memory_bytes);
  }
  return {};
}

}  // namespace zavik::jobengine
