#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "base/strings.h"
#include "cgroups/cgroups.h"
#include "cgroups/files.h"
#include "sys/file.h"

namespace zavik::cgroups {

namespace {

using namespace std::chrono_literals;

// The CFS period; a job's quota is its threads times this.
constexpr int64_t kPeriodMicros = 100000;
// How long an emptied group may take to lose its last process, and a
// freeze to settle.
constexpr auto kEmptyWait = 5s;
constexpr auto kFreezeWait = 1s;
constexpr auto kPoll = 10ms;

// The soft limit, a little under the hard one, where the kernel starts
// reclaiming the job's page cache before it reaches the hard limit.
uint64_t softLimit(uint64_t hard) { return hard - hard / 16; }

// Tells three outcomes apart: a missing file gives an unset value, a number gives that number, and
// any other text or read failure gives an error.
Result<std::optional<uint64_t>> readNumber(const std::string& path) {
  auto text = ReadControl(path);
  if (!text) {
    if (text.error().IsNotFound()) return std::optional<uint64_t>();
    return Unexpected(text.error());
  }
  std::string_view t = TrimSpace(*text);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) {
    return Fail("read {}: not a number: {}", path, Quote(t.substr(0, 64)));
  }
  return std::optional<uint64_t>(v);
}

}  // namespace

// On v1 the controllers can sit in separate hierarchies, so a process has to be written to each of
// these files to be held by all the limits.
std::vector<std::string> JobCgroup::ProcsFiles() const {
  std::vector<std::string> out;
  for (const auto& dir : dirs_) out.push_back(dir + "/cgroup.procs");
  return out;
}

Result<void> JobCgroup::Make(const Limits& limits) {
  const std::string quota = std::to_string(std::max<int64_t>(limits.threads, 1) * kPeriodMicros);
  const std::string hard = std::to_string(limits.memory_bytes);
  const std::string soft = std::to_string(softLimit(limits.memory_bytes));
  // Files some kernels lack (no swap accounting, older versions) are
  // written where present.
  auto writeIfPresent = [](const std::string& path, std::string_view value) -> Result<void> {
    if (!sys::Exists(path)) return {};
    return WriteControl(path, value);
  };
  Result<void> r;
  if (hierarchy_ == Hierarchy::kV2) {
    if (limits.memory_bytes > 0) {
      r = WriteControl(memory_ + "/memory.max", hard);
      if (r) r = WriteControl(memory_ + "/memory.high", soft);
      if (r) r = writeIfPresent(memory_ + "/memory.swap.max", "0");
    }
    // An out-of-memory kill ends the whole job, not one of its processes.
    if (r) r = writeIfPresent(memory_ + "/memory.oom.group", "1");
    if (r) r = WriteControl(cpu_ + "/cpu.max", quota + " " + std::to_string(kPeriodMicros));
    if (r && !pids_.empty()) r = WriteControl(pids_ + "/pids.max", std::to_string(task_limit_));
    return r;
  }
  if (limits.memory_bytes > 0) {
    r = WriteControl(memory_ + "/memory.limit_in_bytes", hard);
    if (r) r = writeIfPresent(memory_ + "/memory.memsw.limit_in_bytes", hard);
    if (r) r = WriteControl(memory_ + "/memory.soft_limit_in_bytes", soft);
  }
  if (r) r = WriteControl(cpu_ + "/cpu.cfs_period_us", std::to_string(kPeriodMicros));
  if (r) r = WriteControl(cpu_ + "/cpu.cfs_quota_us", quota);
  if (r && !pids_.empty()) r = WriteControl(pids_ + "/pids.max", std::to_string(task_limit_));
  return r;
}

// On v1 the same process is listed in several directories, so ids are collected once. A directory
// that is gone counts as empty, which lets KillAll succeed on a group already removed.
Result<std::vector<int>> JobCgroup::Members() const {
  std::vector<int> pids;
  for (const auto& dir : dirs_) {
    auto text = ReadControl(dir + "/cgroup.procs");
    if (!text) {
      if (text.error().IsNotFound()) continue;
      return Unexpected(text.error());
    }
    for (const std::string& word : Fields(*text)) {
      int pid = 0;
      auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
      // Zero must not get through: kill() with pid 0 would signal the daemon's own process group.
      if (ec == std::errc() && end == word.data() + word.size() && pid > 0 &&
          std::find(pids.begin(), pids.end(), pid) == pids.end()) {
        pids.push_back(pid);
      }
    }
  }
  return pids;
}

// On v2 the request goes to one file and the outcome shows in another; on v1 freezer.state serves
// for both and can read FREEZING for a while, which does not match FROZEN. Thawing returns without
// waiting. Having no freezer is an error, which KillAll answers by listing repeatedly.
Result<void> JobCgroup::Freeze(bool frozen) {
  std::string control, state, want;
  if (hierarchy_ == Hierarchy::kV2) {
    control = memory_ + "/cgroup.freeze";
    state = memory_ + "/cgroup.events";
    want = frozen ? "frozen 1" : "frozen 0";
    if (auto r = WriteControl(control, frozen ? "1" : "0"); !r) return r;
  } else {
    if (freezer_.empty()) return Fail("no freezer for {}", memory_);
    control = state = freezer_ + "/freezer.state";
    want = frozen ? "FROZEN" : "THAWED";
    if (auto r = WriteControl(control, want); !r) return r;
  }
  if (!frozen) return {};
  // Freezing completes once every process has stopped.
  auto deadline = env_.clock->SteadyNow() + kFreezeWait;
  for (;;) {
    auto text = ReadControl(state);
    if (!text || text->find(want) != std::string::npos) return {};
    if (env_.clock->SteadyNow() >= deadline) return Fail("{} did not freeze in time", control);
    env_.clock->SleepUntil(env_.clock->SteadyNow() + kPoll, {});
  }
}

Result<void> JobCgroup::KillAll() {
  // An empty group stays empty: only its members could add to it, besides
  // the daemon.
  if (auto members = Members(); members && members->empty()) return {};
  const std::string kill = memory_ + "/cgroup.kill";
  if (hierarchy_ == Hierarchy::kV2 && sys::Exists(kill)) {
    if (auto r = WriteControl(kill, "1"); !r) return r;
  } else if (hierarchy_ == Hierarchy::kV2 || !freezer_.empty()) {
    // Frozen, nothing of the job can fork away between the listing and
    // the kills. A freeze that did not settle in time is undone all the
    // same: what it stopped dies only once thawed.
    (void)Freeze(true);
    auto pids = Members();
    if (pids) {
      for (int pid : *pids) ::kill(pid, SIGKILL);
    }
    (void)Freeze(false);
    if (!pids) return Unexpected(pids.error());
  }
  // What is still listed (no freezer, a freeze that did not settle, a
  // child forked before its parent's kill landed) is killed again until
  // the group is empty. A job at its task limit forks only into the room
  // the kills free, so this ends.
  auto deadline = env_.clock->SteadyNow() + kEmptyWait;
  for (;;) {
    auto pids = Members();
    if (!pids) return Unexpected(pids.error());
    if (pids->empty()) return {};
    if (env_.clock->SteadyNow() >= deadline) {
      return Fail("{} process(es) still in {} after SIGKILL", pids->size(), memory_);
    }
    for (int pid : *pids) ::kill(pid, SIGKILL);
    env_.clock->SleepUntil(env_.clock->SteadyNow() + kPoll, {});
  }
}

Result<Usage> JobCgroup::ReadUsage() const {
  Usage u;
  if (hierarchy_ == Hierarchy::kV2) {
    auto peak = readNumber(memory_ + "/memory.peak");
    if (!peak) return Unexpected(peak.error());
    u.peak_memory_bytes = *peak;
    auto stat = ReadControl(cpu_ + "/cpu.stat");
    if (!stat) return Unexpected(stat.error());
    u.cpu_seconds = static_cast<double>(KeyedValue(*stat, "usage_usec").value_or(0)) / 1e6;
    auto events = ReadControl(memory_ + "/memory.events");
    if (!events) return Unexpected(events.error());
    u.oom_kills = KeyedValue(*events, "oom_kill").value_or(0);
    auto hits = TaskLimitHits();
    if (!hits) return Unexpected(hits.error());
    u.task_limit_hits = *hits;
    return u;
  }
  auto peak = readNumber(memory_ + "/memory.max_usage_in_bytes");
  if (!peak) return Unexpected(peak.error());
  u.peak_memory_bytes = *peak;
  auto used = readNumber(cpuacct_ + "/cpuacct.usage");
  if (!used) return Unexpected(used.error());
  u.cpu_seconds = static_cast<double>(used->value_or(0)) / 1e9;
  auto oom = ReadControl(memory_ + "/memory.oom_control");
  if (!oom) return Unexpected(oom.error());
  u.oom_kills = KeyedValue(*oom, "oom_kill").value_or(0);
  auto hits = TaskLimitHits();
  if (!hits) return Unexpected(hits.error());
  u.task_limit_hits = *hits;
  return u;
}

Result<uint64_t> JobCgroup::TaskLimitHits() const {
  if (pids_.empty()) return uint64_t{0};
  // Kernels before 4.9 limit without counting.
  auto events = ReadControl(pids_ + "/pids.events");
  if (!events && events.error().IsNotFound()) return uint64_t{0};
  if (!events) return Unexpected(events.error());
  return KeyedValue(*events, "max").value_or(0);
}

// Every directory is tried even after a failure, and the first error is the one reported. A
// directory already gone is no error, so the call can be repeated. rmdir is enough although
// control files are listed inside, because the kernel owns those.
Result<void> JobCgroup::Remove() {
  std::optional<Error> first;
  for (const auto& dir : dirs_) {
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && !first) {
      first = ErrnoError(errno, "rmdir " + dir);
    }
  }
  if (first) return Unexpected(*first);
  return {};
}

}  // namespace zavik::cgroups
