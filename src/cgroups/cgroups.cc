/*
 * Picks the cgroup hierarchy that will hold jobs and makes or clears one group per job in it.
 * Setup tries v2, then v1; the one that succeeds records the parent directories and the task limit
 * that can be held. Create and EndLeftovers derive a job's directories from those parents and the
 * job ID, then work through JobCgroup to write limits, kill and remove. Nothing in the Controller
 * changes after Setup, so both can be const.
 */
#include "cgroups/cgroups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/strings.h"
#include "cgroups/files.h"
#include "sys/file.h"

namespace zavik::cgroups {

namespace {

// The daemon's leaf in its own v2 cgroup, and the parent of the jobs'.
constexpr char kDaemonLeaf[] = "zavik-server";
constexpr char kJobsParent[] = "zavik-jobs";

// One line of /proc/self/cgroup: "ID:CONTROLLERS:PATH"; v2's has no
// controllers.
struct Membership {
  std::vector<std::string> controllers;
  std::string field;  // the controllers as written, e.g. "cpu,cpuacct"
  std::string path;
};

// An unreadable file gives an empty list, which both setups treat as the daemon being in no usable
// cgroup.
std::vector<Membership> ownCgroups(const sys::Env& env) {
  std::vector<Membership> out;
  auto text = env.proc.ReadFile("/proc/self/cgroup");
  if (!text) return out;
  for (const std::string& line : Split(*text, '\n')) {
    size_t first = line.find(':');
    // Only the first two colons separate fields, so a path may contain more: "4:cpu,cpuacct:/a:b"
    // has the path "/a:b". A line with fewer than two is skipped.
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    Membership m;
    m.field = line.substr(first + 1, second - first - 1);
    m.path = line.substr(second + 1);
    if (!m.field.empty()) m.controllers = Split(m.field, ',');
    out.push_back(std::move(m));
  }
  return out;
}

// Compares whole words, so "cpuset" does not pass for "cpu".
bool hasWord(std::string_view text, std::string_view word) {
  auto words = Fields(text);
  return std::find(words.begin(), words.end(), word) != words.end();
}

Result<void> makeDir(const std::string& path) {
  // An existing directory counts as success: parents remain from an earlier run, and v1
  // controllers mounted together share one.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return Unexpected(ErrnoError(errno, "mkdir " + path));
  }
  return {};
}

}  // namespace

std::string_view Describe(Hierarchy h) {
  switch (h) {
    case Hierarchy::kV1: return "cgroup v1";
    case Hierarchy::kV2: return "cgroup v2";
    case Hierarchy::kNone: break;
  }
  return "not enforced";
}

std::unique_ptr<Controller> Controller::Setup(const sys::Env& env, uint64_t task_limit) {
  std::unique_ptr<Controller> c(new Controller(env));
  if (c->SetupV2(task_limit)) return c;
  // SetupV1 overwrites why_not_, so the v2 reason is saved first for the combined message.
  std::string v2 = std::move(c->why_not_);
  if (c->SetupV1(task_limit)) return c;
  c->why_not_ = "cgroup v2: " + v2 + "; cgroup v1: " + c->why_not_;
  c->tasks_why_not_ = "job limits are not enforced";
  return c;
}

std::string Controller::Summary() const {
  if (task_limit_ > 0) {
    return fmt::format("{}, at most {} tasks per job", Describe(hierarchy_), task_limit_);
  }
  return fmt::format("{}, tasks not limited ({})", Describe(hierarchy_), tasks_why_not_);
}

// On false, why_not_ holds the reason and hierarchy_ is still kNone, since the result fields are
// set only after every step has succeeded.
bool Controller::SetupV2(uint64_t task_limit) {
  const std::string root = env_.settings.cgroup_root;
  std::string mount;
  // v2 is mounted either at the root itself or, beside v1 hierarchies, at "unified" below it.
  for (const std::string& m : {root, root + "/unified"}) {
    if (sys::Exists(m + "/cgroup.controllers")) {
      mount = m;
      break;
    }
  }
  if (mount.empty()) {
    why_not_ = "not mounted at " + root;
    return false;
  }
  auto own = ownCgroups(env_);
  auto v2 = std::find_if(own.begin(), own.end(), [](auto& m) { return m.field.empty(); });
  if (v2 == own.end()) {
    why_not_ = "the daemon is in no cgroup of it (/proc/self/cgroup)";
    return false;
  }
  // A daemon started again inside its own leaf works from the leaf's parent.
  std::string base = sys::JoinPath(mount, v2->path == "/" ? "" : v2->path);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Without this each restart would nest one level deeper, with a new leaf and a new jobs' parent
  // inside the old leaf, and the groups of the earlier run would not be found.
  if (sys::Base(base) == kDaemonLeaf) base = sys::Dir(base);
  auto offered = ReadControl(base + "/cgroup.controllers");
  if (!offered || !hasWord(*offered, "memory") || !hasWord(*offered, "cpu")) {
    why_not_ = base + " does not offer the memory and cpu controllers" +
               " (a service needs Delegate=yes)";
    return false;
  }
  // Memory and cpu are required, pids is not: without it the setup goes on and only tasks stay
  // unlimited.
  bool pids = task_limit > 0 && hasWord(*offered, "pids");
  if (task_limit == 0) {
    tasks_why_not_ = "no task limit is configured";
  } else if (!pids) {
    tasks_why_not_ = base + " does not offer the pids controller";
  }
  // Enables the controllers for dir's children, pids with them while it
  // can be had; a refusal of pids alone leaves tasks unlimited.
  auto enableBelow = [&](const std::string& dir) -> Result<void> {
    const std::string control = dir + "/cgroup.subtree_control";
    if (pids) {
      // The kernel applies one such write as a whole or not at all, so a refusal of pids also
      // leaves memory and cpu disabled, hence the second write. Clearing pids makes the later call
      // for the jobs' parent skip it and keeps task_limit_ at 0.
      auto r = WriteControl(control, "+memory +cpu +pids");
      if (r) return r;
      pids = false;
      tasks_why_not_ = r.error().message();
    }
    return WriteControl(control, "+memory +cpu");
  };
  // No process may stay in a cgroup whose controllers are enabled for its
  // children: the daemon moves to a leaf first.
  const std::string leaf = base + "/" + kDaemonLeaf;
  const std::string jobs = base + "/" + kJobsParent;
  // Each step runs only if the one before succeeded, so r ends up with the first error. The order
  // matters: the daemon must have left base before controllers are enabled below it.
  Result<void> r = makeDir(leaf);
  if (r) r = WriteControl(leaf + "/cgroup.procs", std::to_string(::getpid()));
  if (r) r = enableBelow(base);
  if (r) r = makeDir(jobs);
  // Enabling reaches only one level down, so the jobs' parent must pass the controllers on to the
  // job groups itself. It holds no process of its own, so nothing has to move out first.
  if (r) r = enableBelow(jobs);
  if (!r) {
    why_not_ = r.error().message();
    return false;
  }
  hierarchy_ = Hierarchy::kV2;
  v2_jobs_ = jobs;
  if (pids) task_limit_ = task_limit;
  why_not_.clear();
  return true;
}

// Prepares one jobs' parent per controller. Memory, cpu and cpuacct must all be there; pids and
// freezer are dropped when they cannot be had. Unlike the v2 setup, it does not move the daemon.
bool Controller::SetupV1(uint64_t task_limit) {
  const std::string root = env_.settings.cgroup_root;
  // Where each controller is mounted ("<root>/cpu,cpuacct" or
  // "<root>/cpu"), the daemon's cgroup in it, and the jobs' parent there.
  auto parentOf = [&](std::string_view controller) -> std::string {
    for (const auto& m : ownCgroups(env_)) {
      if (std::find(m.controllers.begin(), m.controllers.end(), controller) ==
          m.controllers.end()) {
        continue;
      }
      // The mount may be named after the whole field or after the single controller. For
      // "cpu,cpuacct" at path "/svc" the first choice gives "<root>/cpu,cpuacct/svc/zavik-jobs".
      for (const std::string& mount : {root + "/" + m.field, root + "/" + std::string(controller)}) {
        if (!IsDirectory(mount)) continue;
        std::string own = m.path == "/" ? mount : sys::JoinPath(mount, m.path);
        while (own.size() > 1 && own.back() == '/') own.pop_back();
        return own + "/" + kJobsParent;
      }
    }
    // Empty stands for "not available" throughout: the checks below, the loop and groupFor all
    // read it so.
    return "";
  };
  v1_memory_ = parentOf("memory");
  v1_cpu_ = parentOf("cpu");
  v1_cpuacct_ = parentOf("cpuacct");
  v1_freezer_ = parentOf("freezer");
  v1_pids_.clear();
  if (task_limit == 0) {
    tasks_why_not_ = "no task limit is configured";
  } else {
    v1_pids_ = parentOf("pids");
    if (v1_pids_.empty()) tasks_why_not_ = "the pids controller is not mounted under " + root;
  }
  if (v1_memory_.empty() || v1_cpu_.empty() || v1_cpuacct_.empty()) {
    why_not_ = "the memory, cpu and cpuacct controllers are not all mounted under " + root;
    return false;
  }
  // Pointers let the loop clear an optional parent that could not be made, so that groupFor leaves
  // that controller out.
  for (std::string* dir : {&v1_memory_, &v1_cpu_, &v1_cpuacct_, &v1_pids_, &v1_freezer_}) {
    if (dir->empty()) continue;
    if (auto r = makeDir(*dir); !r) {
      // Optional: without a freezer the tree is killed without freezing;
      // without pids tasks are not limited.
      if (dir == &v1_freezer_) {
        dir->clear();
        continue;
      }
      if (dir == &v1_pids_) {
        tasks_why_not_ = r.error().message();
        dir->clear();
        continue;
      }
      why_not_ = r.error().message();
      return false;
    }
  }
  hierarchy_ = Hierarchy::kV1;
  // Tested after the loop, which may have cleared v1_pids_; task_limit_ then stays 0.
  if (!v1_pids_.empty()) task_limit_ = task_limit;
  why_not_.clear();
  return true;
}

// Only works out paths and touches no file. Callers must have checked the ID and that a hierarchy
// is in force, since anything but v2 is handled as v1.
JobCgroup Controller::groupFor(const std::string& job_id) const {
  JobCgroup g(hierarchy_, env_);
  auto in = [&](const std::string& parent) { return parent + "/" + job_id; };
  g.task_limit_ = task_limit_;
  if (hierarchy_ == Hierarchy::kV2) {
    g.memory_ = g.cpu_ = g.cpuacct_ = in(v2_jobs_);
    if (task_limit_ > 0) g.pids_ = g.memory_;
  } else {
    g.memory_ = in(v1_memory_);
    g.cpu_ = in(v1_cpu_);
    g.cpuacct_ = in(v1_cpuacct_);
    if (!v1_pids_.empty()) g.pids_ = in(v1_pids_);
    if (!v1_freezer_.empty()) g.freezer_ = in(v1_freezer_);
  }
  // Lists each directory once. In v2 all controllers share one, and in v1 cpu and cpuacct often
  // do; a repeated entry would make the second mkdir in Create fail.
  for (const std::string* dir : {&g.memory_, &g.cpu_, &g.cpuacct_, &g.pids_, &g.freezer_}) {
    if (!dir->empty() && std::find(g.dirs_.begin(), g.dirs_.end(), *dir) == g.dirs_.end()) {
      g.dirs_.push_back(*dir);
    }
  }
  return g;
}

namespace {
// The ID becomes one path component under the jobs' parent. ".." would name the cgroup above it,
// and a slash would name a nested one.
Result<void> checkID(const std::string& job_id) {
  if (job_id.empty() || job_id == "." || job_id == ".." ||
      job_id.find('/') != std::string::npos) {
    return Fail("invalid job ID {} for a control group", Quote(job_id));
  }
  return {};
}
}  // namespace

Result<JobCgroup> Controller::Create(const std::string& job_id, const Limits& limits) const {
  if (auto r = checkID(job_id); !r) return Unexpected(r.error());
  if (!Enforced()) return Fail("job limits are not enforced: {}", why_not_);
  // Has to precede the mkdir calls below, which, unlike makeDir, take an existing directory as an
  // error. A job therefore starts with new directories and not with an earlier group's.
  if (auto left = EndLeftovers(job_id); !left) return Unexpected(left.error());
  JobCgroup g = groupFor(job_id);
  for (const auto& dir : g.dirs_) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
      // The error is built before Remove, whose own system calls could change errno.
      Error e = ErrnoError(errno, "mkdir " + dir);
      (void)g.Remove();
      return Unexpected(std::move(e));
    }
  }
  // The limits are written before the group is handed out, so no process can join through it while
  // it is still unlimited.
  if (auto r = g.Make(limits); !r) {
    (void)g.Remove();
    return Unexpected(r.error());
  }
  return g;
}

Result<bool> Controller::EndLeftovers(const std::string& job_id) const {
  if (auto r = checkID(job_id); !r) return Unexpected(r.error());
  if (!Enforced()) return false;
  JobCgroup g = groupFor(job_id);
  // One directory is enough to count as a leftover, so a group that was only partly made or partly
  // removed is cleared too.
  if (std::none_of(g.dirs_.begin(), g.dirs_.end(), IsDirectory)) return false;
  // Killing comes first because a group cannot be removed while processes remain in it. If either
  // step fails the error is returned, and Create then makes no new group.
  if (auto r = g.KillAll(); !r) return Unexpected(r.error());
  if (auto r = g.Remove(); !r) return Unexpected(r.error());
  return true;
}

}  // namespace zavik::cgroups
