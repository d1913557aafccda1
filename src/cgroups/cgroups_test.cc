/*
 * Checks the limits, paths and figures of job cgroups in two ways. The first tests run on a
 * directory of plain files: the test lays out what a host would offer, Setup and Create write into
 * it, and the test then plays the kernel by writing the counters that ReadUsage and TaskLimitHits
 * parse. The later ones use the machine's own v1 hierarchy with real processes, and are skipped
 * without root or a usable v1 setup. There the order matters: a group is created, joined, read,
 * killed empty and then removed, since its counters go with its directory and rmdir fails while it
 * has members.
 */
#include "cgroups/cgroups.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cgroups/files.h"
#include "sys/file.h"
#include "sys/subprocess.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::cgroups {
namespace {

using testing::ReadFileOrEmpty;

// A machine of the test's making: /proc/self/cgroup and a cgroup
// filesystem under one directory.
class FakeTree {
 public:
  // The cgroup root exists even when the test puts nothing in it, so a case with no controllers
  // meets an empty directory and not a missing one.
  explicit FakeTree(const std::string& self_cgroup) {
    dir_.Write("proc/self/cgroup", self_cgroup);
    std::filesystem::create_directories(CgroupRoot());
  }
  std::string CgroupRoot() const { return dir_.Sub("cgroup"); }
  std::string Write(const std::string& name, const std::string& text) const {
    return dir_.Write("cgroup/" + name, text);
  }
  std::string Read(const std::string& name) const {
    return ReadFileOrEmpty(dir_.Sub("cgroup/" + name));
  }
  // The Env points at this tree's clock, so the tree must outlive any Controller or job group made
  // from it. ProcFs gets the directory above "proc", not "proc" itself.
  sys::Env MakeEnv() {
    sys::Env env;
    env.proc = sys::ProcFs(dir_.path());
    env.settings.cgroup_root = CgroupRoot();
    env.clock = &clock_;
    return env;
  }

 private:
  testing::TempDir dir_{"cgroup-tree"};
  testing::FakeClock clock_;
};

TEST(CgroupsTest, V2DelegatedSubtreeHoldsJobsBesideTheDaemonsLeaf) {
  FakeTree tree("0::/system.slice/zavik-server.service\n");
  // The root offers more than the unit's own file does below. What the daemon may enable follows
  // the unit's list, so cpuset and io must not turn up in cgroup.subtree_control.
  tree.Write("cgroup.controllers", "cpuset cpu io memory pids\n");
  const std::string unit = "system.slice/zavik-server.service";
  tree.Write(unit + "/cgroup.controllers", "cpu memory pids\n");
  auto c = Controller::Setup(tree.MakeEnv(), 512);
  ASSERT_EQ(c->hierarchy(), Hierarchy::kV2) << c->WhyNot();
  EXPECT_EQ(c->TaskLimit(), 512u);
  EXPECT_EQ(c->Summary(), "cgroup v2, at most 512 tasks per job");

  // The daemon left its cgroup for a leaf before the controllers were
  // enabled below it.
  EXPECT_EQ(tree.Read(unit + "/zavik-server/cgroup.procs"), std::to_string(::getpid()));
  EXPECT_EQ(tree.Read(unit + "/cgroup.subtree_control"), "+memory +cpu +pids");
  // In v2 a cgroup has a controller's files only if its parent enabled that controller, so the
  // parent of the jobs needs the same line as the unit above it.
  EXPECT_EQ(tree.Read(unit + "/zavik-jobs/cgroup.subtree_control"), "+memory +cpu +pids");

  auto g = c->Create("job-fastp-1", Limits{.threads = 3, .memory_bytes = 1 << 30});
  ASSERT_TRUE(g) << g.error().message();
  const std::string job = unit + "/zavik-jobs/job-fastp-1";
  // In v2 one directory carries memory, cpu and pids, so a process joins the job through a single
  // cgroup.procs. On v1 there is one for each mounted hierarchy.
  EXPECT_EQ(g->ProcsFiles(), std::vector<std::string>{tree.CgroupRoot() + "/" + job + "/cgroup.procs"});
  EXPECT_EQ(tree.Read(job + "/memory.max"), "1073741824");
  // The soft limit is the hard one less a sixteenth: 1073741824 - 67108864 = 1006632960, where
  // 67108864 is 1 << 26.
  EXPECT_EQ(tree.Read(job + "/memory.high"), std::to_string((1 << 30) - (1 << 26)));
  // Quota, then period, in microseconds: 3 threads * 100000 = 300000 in each 100000.
  EXPECT_EQ(tree.Read(job + "/cpu.max"), "300000 100000");
  EXPECT_EQ(tree.Read(job + "/pids.max"), "512");

  tree.Write(job + "/memory.peak", "123456\n");
  // Two files here have a "max" key. The task limit's hits must come from this one, 37, and not
  // from memory.events, whose max is 9.
  tree.Write(job + "/pids.events", "max 37\n");
  // CPU time is usage_usec alone, 2500000 / 1e6 = 2.5 seconds. It already holds the user and
  // system parts, so adding them would count the time twice.
  tree.Write(job + "/cpu.stat", "usage_usec 2500000\nuser_usec 2000000\nsystem_usec 500000\n");
  tree.Write(job + "/memory.events", "low 0\nhigh 4\nmax 9\noom 1\noom_kill 1\noom_group_kill 1\n");
  auto used = g->ReadUsage();
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(used->peak_memory_bytes, 123456u);
  EXPECT_DOUBLE_EQ(used->cpu_seconds, 2.5);
  EXPECT_EQ(used->oom_kills, 1u);
  EXPECT_EQ(used->task_limit_hits, 37u);
}

// A service's cgroup on a v1 host: jobs go under it in every controller,
// cpu and cpuacct mounted together, pids and the freezer on their own.
TEST(CgroupsTest, V1JobsGoUnderTheDaemonsOwnCgroupInEachController) {
  const std::string unit = "system.slice/zavik-server.service";
  // The list also has a "0::" entry, as hosts with both versions do. With no cgroup.controllers at
  // the root of the tree, that entry must not make Setup choose v2.
  FakeTree tree("8:pids:/" + unit + "\n6:freezer:/" + unit + "\n4:memory:/" + unit +
                "\n2:cpu,cpuacct:/" + unit + "\n1:name=systemd:/" + unit + "\n0::/" + unit + "\n");
  // Writing an empty cgroup.procs makes the daemon's own directory under each mount, which is
  // where the jobs' directories have to go.
  for (const char* mount : {"memory", "cpu,cpuacct", "pids", "freezer"}) {
    tree.Write(std::string(mount) + "/" + unit + "/cgroup.procs", "");
  }
  auto c = Controller::Setup(tree.MakeEnv(), 64);
  ASSERT_EQ(c->hierarchy(), Hierarchy::kV1) << c->WhyNot();
  EXPECT_EQ(c->Summary(), "cgroup v1, at most 64 tasks per job");

  auto g = c->Create("job-1", Limits{.threads = 2, .memory_bytes = 1 << 30});
  ASSERT_TRUE(g) << g.error().message();
  const std::string root = tree.CgroupRoot();
  auto in = [&](const std::string& mount) { return root + "/" + mount + "/" + unit + "/zavik-jobs/job-1"; };
  // The order is part of what is checked: memory, cpu, cpuacct, pids, freezer. A directory shared
  // by cpu and cpuacct is listed once, which gives four here.
  EXPECT_EQ(g->Dirs(), (std::vector<std::string>{in("memory"), in("cpu,cpuacct"), in("pids"), in("freezer")}));
  for (const char* mount : {"memory", "cpu,cpuacct", "pids", "freezer"}) {
    // A path joined without its slash would give a sibling named "zavik-server.servicezavik-jobs",
    // outside the daemon's cgroup.
    EXPECT_FALSE(IsDirectory(root + "/" + mount + "/" + unit + "zavik-jobs")) << mount;
  }
  EXPECT_EQ(tree.Read("memory/" + unit + "/zavik-jobs/job-1/memory.limit_in_bytes"), "1073741824");
  EXPECT_EQ(tree.Read("cpu,cpuacct/" + unit + "/zavik-jobs/job-1/cpu.cfs_quota_us"), "200000");
  EXPECT_EQ(tree.Read("pids/" + unit + "/zavik-jobs/job-1/pids.max"), "64");

  tree.Write("pids/" + unit + "/zavik-jobs/job-1/pids.events", "max 1484\n");
  tree.Write("memory/" + unit + "/zavik-jobs/job-1/memory.max_usage_in_bytes", "4096\n");
  // ReadUsage fails when this file is missing, so it has to be there although the kills are not
  // checked below. A missing peak file would just leave the peak unset.
  tree.Write("memory/" + unit + "/zavik-jobs/job-1/memory.oom_control", "oom_kill_disable 0\noom_kill 0\n");
  // v1 counts CPU time in nanoseconds, v2 in microseconds: 1000000000 / 1e9 = 1.0 second.
  tree.Write("cpu,cpuacct/" + unit + "/zavik-jobs/job-1/cpuacct.usage", "1000000000\n");
  auto hits = g->TaskLimitHits();
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(*hits, 1484u);
  auto used = g->ReadUsage();
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(used->task_limit_hits, 1484u);
  EXPECT_DOUBLE_EQ(used->cpu_seconds, 1.0);
}

TEST(CgroupsTest, WithoutPidsMemoryAndCpuStayEnforcedAndTheSummarySaysWhy) {
  struct Case {
    const char* name;
    const char* self;
    bool v2;                // the v2 fixture, else v1
    const char* offered;    // v2: by the daemon's cgroup
    // What Setup is asked for; 0 asks for no limit.
    uint64_t task_limit;
    const char* why;        // in the summary
  } cases[] = {
      {"v1 without pids mounted", "4:memory:/\n2:cpu,cpuacct:/\n1:pids:/\n0::/\n", false, "", 64,
       "cgroup v1, tasks not limited (the pids controller is not mounted under /"},
      {"v2 without pids delegated", "0::/svc\n", true, "cpu memory\n", 64,
       "/svc does not offer the pids controller)"},
      {"no limit asked", "0::/svc\n", true, "cpu memory pids\n", 0,
       "cgroup v2, tasks not limited (no task limit is configured)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeTree tree(tc.self);
    if (tc.v2) {
      tree.Write("cgroup.controllers", "cpu memory pids\n");
      tree.Write("svc/cgroup.controllers", tc.offered);
    } else {
      // The cases' v1 paths are "/", so the daemon's cgroup is the mount itself. The freezer is
      // absent too, and the limits must still count as enforced.
      tree.Write("memory/cgroup.procs", "");
      tree.Write("cpu,cpuacct/cgroup.procs", "");
    }
    auto c = Controller::Setup(tree.MakeEnv(), tc.task_limit);
    ASSERT_TRUE(c->Enforced()) << c->WhyNot();
    // TaskLimit tells the limit in force, not the one asked for: the first two cases ask for 64
    // and get 0.
    EXPECT_EQ(c->TaskLimit(), 0u);
    EXPECT_NE(c->Summary().find(tc.why), std::string::npos) << c->Summary();
    if (tc.v2) {
      // In the last case pids is offered but no limit is asked, so it must stay out of this line
      // as well.
      EXPECT_EQ(tree.Read("svc/cgroup.subtree_control"), "+memory +cpu");
    }
    auto g = c->Create("job-1", Limits{.threads = 1, .memory_bytes = 1 << 20});
    ASSERT_TRUE(g) << g.error().message();
    for (const auto& dir : g->Dirs()) EXPECT_FALSE(sys::Exists(dir + "/pids.max")) << dir;
    // Without a pids directory the count is 0 and no file is read, so a job without a task limit
    // does not fail here.
    auto hits = g->TaskLimitHits();
    ASSERT_TRUE(hits);
    EXPECT_EQ(*hits, 0u);
  }
}

TEST(CgroupsTest, NoUsableHierarchyIsNotEnforcedAndSaysWhyForEach) {
  struct Case {
    const char* name;
    const char* self;
    bool v2_mounted;
    const char* offered;  // by the daemon's v2 cgroup
    const char* why;
  } cases[] = {
      {"nothing mounted", "0::/\n", false, "", "cgroup v2: not mounted at"},
      {"controllers not delegated", "0::/user.slice\n", true, "pids\n",
       "does not offer the memory and cpu controllers (a service needs Delegate=yes)"},
      {"v1 controllers missing", "4:memory:/\n0::/\n", false, "",
       "cgroup v1: the memory, cpu and cpuacct controllers are not all mounted under"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeTree tree(tc.self);
    if (tc.v2_mounted) {
      tree.Write("cgroup.controllers", "cpu memory pids\n");
      tree.Write("user.slice/cgroup.controllers", tc.offered);
    }
    auto c = Controller::Setup(tree.MakeEnv(), 64);
    EXPECT_EQ(c->hierarchy(), Hierarchy::kNone);
    EXPECT_EQ(c->TaskLimit(), 0u);
    EXPECT_NE(c->WhyNot().find(tc.why), std::string::npos) << c->WhyNot();
    // Without a hierarchy Create returns an error, not a group that holds nothing.
    EXPECT_FALSE(c->Create("job-1", Limits{}));
  }
}

constexpr uint64_t kRealTaskLimit = 64;

// The machine's own v1 hierarchy, where it has one (these test machines do).
class RealV1Test : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies can use
  // controller_ without a null check.
  void SetUp() override {
    if (::geteuid() != 0 || !IsDirectory("/sys/fs/cgroup/memory")) {
      GTEST_SKIP() << "needs root and the cgroup v1 memory controller";
    }
    controller_ = Controller::Setup(sys::Env{}, kRealTaskLimit);
    if (controller_->hierarchy() != Hierarchy::kV1) {
      GTEST_SKIP() << "this machine holds jobs with " << Describe(controller_->hierarchy())
                   << ": " << controller_->WhyNot();
    }
  }
  // The pid keeps test processes running side by side apart. Within one process the name is
  // reused, so a test must remove its group before the next Create.
  std::string JobID() const { return "job-cgroups-test-" + std::to_string(::getpid()); }

  std::unique_ptr<Controller> controller_;
};

TEST_F(RealV1Test, ChildJoinsBeforeExecAndTheWholeTreeIsKilled) {
  auto g = controller_->Create(JobID(), Limits{.threads = 1, .memory_bytes = 64 << 20});
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(ReadFileOrEmpty(g->Dirs()[0] + "/memory.limit_in_bytes"), "67108864\n");

  // The child prints its own membership, so its output shows it was in the group by the time cat
  // ran.
  sys::Command where;
  where.argv = {"cat", "/proc/self/cgroup"};
  where.cgroups = g->ProcsFiles();
  auto ran = sys::RunChecked(where);
  ASSERT_TRUE(ran) << ran.error().message();
  // Under this process's own memory cgroup, which is not the root here.
  std::string own = ReadFileOrEmpty("/proc/self/cgroup");
  // ":memory:" is 8 characters long. In "4:memory:/user\n" it is found at 1 and the newline at 14,
  // so the path starts at 9 and is 14 - 1 - 8 = 5 long: "/user".
  size_t at = own.find(":memory:");
  ASSERT_NE(at, std::string::npos) << own;
  std::string memory = own.substr(at + 8, own.find('\n', at) - at - 8);
  // For the root cgroup the path would otherwise come out as "//zavik-jobs".
  if (memory == "/") memory.clear();
  EXPECT_NE(ran->out.find(":memory:" + memory + "/zavik-jobs/" + JobID() + "\n"), std::string::npos)
      << ran->out;
  EXPECT_EQ(g->Dirs()[0], "/sys/fs/cgroup/memory" + memory + "/zavik-jobs/" + JobID());

  // A grandchild in its own session escapes a kill of the process group,
  // not the cgroup.
  sys::Command tree;
  // The shell replaces itself with the second sleep, so exactly two processes remain: the direct
  // child and the one in its own session.
  tree.argv = {"sh", "-c", "setsid sleep 300 & exec sleep 300"};
  tree.stdout_to = tree.stderr_to = sys::Output::kDiscard;
  tree.cgroups = g->ProcsFiles();
  auto child = sys::Subprocess::Start(tree);
  ASSERT_TRUE(child) << child.error().message();
  auto listed = [&] { return Fields(ReadFileOrEmpty(g->Dirs()[0] + "/cgroup.procs")).size(); };
  // Start returns before the shell has forked, so wait up to about 2 seconds (200 * 10 ms) for
  // both to be listed.
  for (int i = 0; i < 200 && listed() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(listed(), 2u);
  ASSERT_TRUE(g->KillAll());
  EXPECT_EQ(listed(), 0u);
  EXPECT_EQ((*child)->Wait().term_signal, SIGKILL);
  ASSERT_TRUE(g->Remove());
  for (const auto& dir : g->Dirs()) EXPECT_FALSE(IsDirectory(dir)) << dir;
}

TEST_F(RealV1Test, MemoryLimitKillsAndIsCountedAsOutOfMemory) {
  auto g = controller_->Create(JobID(), Limits{.threads = 1, .memory_bytes = 32 << 20});
  ASSERT_TRUE(g) << g.error().message();
  sys::Command hog;  // tail keeps its last lines, here one without an end, in memory
  hog.argv = {"sh", "-c", "head -c 200000000 /dev/zero | tail"};
  hog.cgroups = g->ProcsFiles();
  // Run, not RunChecked, because the command is meant to fail: the pipeline's status is that of
  // tail, which cannot hold 200000000 bytes within 33554432.
  auto ran = sys::Run(hog);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_FALSE(ran->Success());
  auto used = g->ReadUsage();
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_GE(used->oom_kills, 1u);
  // Half the limit is a floor the job must have passed on its way to being killed; an unset peak
  // counts as 0 and fails.
  EXPECT_GT(used->peak_memory_bytes.value_or(0), 16u << 20);
  ASSERT_TRUE(g->KillAll());
  ASSERT_TRUE(g->Remove());
  // Nothing is left to end for the same job afterwards.
  auto again = controller_->EndLeftovers(JobID());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// A view of the machine's v1 hierarchy without its freezer: the named
// controllers bound under a directory of the test's own.
class HierarchyWithout {
 public:
  HierarchyWithout() {
    for (const char* c : {"memory", "cpu", "cpuacct", "pids"}) {
      std::string at = dir_.Sub(c);
      std::filesystem::create_directories(at);
      sys::Command bind;
      bind.argv = {"mount", "--bind", std::string("/sys/fs/cgroup/") + c, at};
      // A failed mount is not recorded, so the destructor undoes just what was bound and
      // Complete() tells the test that the view is short.
      if (auto r = sys::RunChecked(bind); r) mounted_.push_back(at);
    }
  }
  // The body runs before dir_ is destroyed, so the binds are taken down ahead of their directory.
  ~HierarchyWithout() {
    for (const auto& at : mounted_) {
      sys::Command unbind;
      unbind.argv = {"umount", at};
      (void)sys::RunChecked(unbind);
    }
  }
  // The 4 is the length of the constructor's list of controllers; change them together.
  bool Complete() const { return mounted_.size() == 4; }
  std::string Root() const { return dir_.path(); }

 private:
  testing::TempDir dir_{"cgroup-view"};
  std::vector<std::string> mounted_;
};

// Every process of the bomb forks without end; at its limit each one spins
// on refused forks.
TEST_F(RealV1Test, AForkBombIsHeldToTheTaskLimitAndEndedWithOrWithoutTheFreezer) {
  if (!IsDirectory("/sys/fs/cgroup/pids") || controller_->TaskLimit() != kRealTaskLimit) {
    GTEST_SKIP() << "no pids controller: " << controller_->Summary();
  }
  HierarchyWithout view;
  for (bool freezer : {true, false}) {
    SCOPED_TRACE(freezer ? "with the freezer" : "without the freezer");
    // Owns the second round's controller, while c merely points at the one in use. Declared before
    // the group, it is destroyed after it.
    std::unique_ptr<Controller> without;
    const Controller* c = controller_.get();
    if (!freezer) {
      ASSERT_TRUE(view.Complete());
      sys::Env env;
      env.settings.cgroup_root = view.Root();
      without = Controller::Setup(env, kRealTaskLimit);
      ASSERT_EQ(without->hierarchy(), Hierarchy::kV1) << without->WhyNot();
      c = without.get();
    }
    auto g = c->Create(JobID(), Limits{.threads = 1, .memory_bytes = 256 << 20});
    ASSERT_TRUE(g) << g.error().message();
    ASSERT_EQ(g->Dirs().size(), freezer ? 5u : 4u);
    // Index 3 relies on cpu and cpuacct being separate directories here: memory, cpu, cpuacct,
    // pids, then the freezer if there is one. The size check above guards this.
    const std::string pids = g->Dirs()[3];
    EXPECT_EQ(ReadFileOrEmpty(pids + "/pids.max"), "64\n");

    sys::Command bomb;
    bomb.argv = {"perl", "-e", "while (1) { fork }"};
    bomb.stdout_to = bomb.stderr_to = sys::Output::kDiscard;
    bomb.cgroups = g->ProcsFiles();
    auto child = sys::Subprocess::Start(bomb);
    ASSERT_TRUE(child) << child.error().message();
    auto hits = [&] { return g->TaskLimitHits().value_or(0); };
    // Waits up to about 5 seconds for 100 refused forks, so the bomb is pressing on its limit when
    // the kill comes. A failed read counts as 0 and the wait goes on.
    for (int i = 0; i < 500 && hits() < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(hits(), 100u);
    for (int i = 0; i < 10; ++i) {
      // The leading "0" turns an empty read into 0 where stoull would throw; "64\n" becomes
      // "064\n" and still parses as decimal 64.
      uint64_t current = std::stoull("0" + ReadFileOrEmpty(pids + "/pids.current"));
      EXPECT_LE(current, kRealTaskLimit);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(g->ReadUsage().value_or(Usage{}).task_limit_hits, 0u);

    // With the freezer the members are stopped, listed and killed before they can fork. Without it
    // KillAll lists and kills again every 10 ms until the group is empty, failing after 5 seconds.
    auto killed = g->KillAll();
    EXPECT_TRUE(killed) << killed.error().message();
    for (const auto& dir : g->Dirs()) EXPECT_EQ(ReadFileOrEmpty(dir + "/cgroup.procs"), "") << dir;
    EXPECT_EQ((*child)->Wait().term_signal, SIGKILL);
    // The next round creates the same job name in the same kernel hierarchy, seen through the
    // binds, so the group has to be gone by then.
    auto removed = g->Remove();
    EXPECT_TRUE(removed) << removed.error().message();
    for (const auto& dir : g->Dirs()) EXPECT_FALSE(IsDirectory(dir)) << dir;
  }
}

}  // namespace
}  // namespace zavik::cgroups
