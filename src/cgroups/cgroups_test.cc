/*
 * Exercises the cgroup controller and the job groups it creates, first against plain files in a
 * temporary directory, then against the machine's own v1 hierarchy. The fake-tree tests seed the
 * files that Controller::Setup looks at, check what was written, and feed usage figures back as
 * text. No kernel stands behind those files, so they prove paths and contents, not enforcement.
 * The tests on the real hierarchy skip unless they run as root with v1 in use; they start
 * processes that must be gone before their groups can be removed.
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
  explicit FakeTree(const std::string& self_cgroup) {
    // The text has the kernel's format: "0::/path" is the v2 entry, while a line such as
    // "4:memory:/" names a v1 hierarchy by its controllers.
    dir_.Write("proc/self/cgroup", self_cgroup);
    // Created even when a test writes nothing below it, so "nothing mounted" means an empty
    // directory, not a missing one.
    std::filesystem::create_directories(CgroupRoot());
  }
  std::string CgroupRoot() const { return dir_.Sub("cgroup"); }
  std::string Write(const std::string& name, const std::string& text) const {
    return dir_.Write("cgroup/" + name, text);
  }
  std::string Read(const std::string& name) const {
    return ReadFileOrEmpty(dir_.Sub("cgroup/" + name));
  }
  // The Env points at clock_, so the tree must outlive the Env and whatever is set up from it.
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
  tree.Write("cgroup.controllers", "cpuset cpu io memory pids\n");
  const std::string unit = "system.slice/zavik-server.service";
  // The service's cgroup offers less than the root does, but still has the two controllers the
  // jobs need.
  tree.Write(unit + "/cgroup.controllers", "cpu memory pids\n");
  auto c = Controller::Setup(tree.MakeEnv());
  ASSERT_EQ(c->hierarchy(), Hierarchy::kV2) << c->WhyNot();

  // The daemon left its cgroup for a leaf before the controllers were
  // enabled below it.
  EXPECT_EQ(tree.Read(unit + "/zavik-server/cgroup.procs"), std::to_string(::getpid()));
  // A plain file keeps the text as written, plus signs included; a real kernel would list the bare
  // names.
  EXPECT_EQ(tree.Read(unit + "/cgroup.subtree_control"), "+memory +cpu");
  EXPECT_EQ(tree.Read(unit + "/zavik-jobs/cgroup.subtree_control"), "+memory +cpu");

  auto g = c->Create("job-fastp-1", Limits{.threads = 3, .memory_bytes = 1 << 30});
  ASSERT_TRUE(g) << g.error().message();
  const std::string job = unit + "/zavik-jobs/job-fastp-1";
  EXPECT_EQ(g->ProcsFiles(), std::vector<std::string>{tree.CgroupRoot() + "/" + job + "/cgroup.procs"});
  EXPECT_EQ(tree.Read(job + "/memory.max"), "1073741824");
  // The soft limit is the hard one less a sixteenth, and a sixteenth of 1 << 30 is 1 << 26.
  EXPECT_EQ(tree.Read(job + "/memory.high"), std::to_string((1 << 30) - (1 << 26)));
  // Three threads get 3 * 100000 microseconds of CPU time in each period of 100000.
  EXPECT_EQ(tree.Read(job + "/cpu.max"), "300000 100000");

  tree.Write(job + "/memory.peak", "123456\n");
  tree.Write(job + "/cpu.stat", "usage_usec 2500000\nuser_usec 2000000\nsystem_usec 500000\n");
  // The high and max lines carry other counts, so reading one of them by mistake would show in the
  // expected 1.
  tree.Write(job + "/memory.events", "low 0\nhigh 4\nmax 9\noom 1\noom_kill 1\noom_group_kill 1\n");
  auto used = g->ReadUsage();
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(used->peak_memory_bytes, 123456u);
  // usage_usec is in microseconds: 2500000 / 1e6 = 2.5.
  EXPECT_DOUBLE_EQ(used->cpu_seconds, 2.5);
  EXPECT_EQ(used->oom_kills, 1u);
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
      // This root file stands for a mounted v2. The root offers cpu and memory, so the refusal has
      // to come from user.slice, which lists pids alone.
      tree.Write("cgroup.controllers", "cpu memory pids\n");
      tree.Write("user.slice/cgroup.controllers", tc.offered);
    }
    auto c = Controller::Setup(tree.MakeEnv());
    EXPECT_EQ(c->hierarchy(), Hierarchy::kNone);
    // Just a fragment is compared, so the reason may hold more text around it.
    EXPECT_NE(c->WhyNot().find(tc.why), std::string::npos) << c->WhyNot();
    // Without a hierarchy Create must fail, not hand out a group that limits nothing.
    EXPECT_FALSE(c->Create("job-1", Limits{}));
  }
}

// The machine's own v1 hierarchy, where it has one (these test machines do).
class RealV1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !IsDirectory("/sys/fs/cgroup/memory")) {
      GTEST_SKIP() << "needs root and the cgroup v1 memory controller";
    }
    // A default Env reaches the real system. The directory checked above is not proof enough, so
    // the hierarchy that Setup chose is checked as well.
    controller_ = Controller::Setup(sys::Env{});
    if (controller_->hierarchy() != Hierarchy::kV1) {
      GTEST_SKIP() << "this machine holds jobs with " << Describe(controller_->hierarchy())
                   << ": " << controller_->WhyNot();
    }
  }
  // The process id keeps concurrent runs apart. Both tests of one run share the id, so each
  // removes its group at the end.
  std::string JobID() const { return "job-cgroups-test-" + std::to_string(::getpid()); }

  std::unique_ptr<Controller> controller_;
};

TEST_F(RealV1Test, ChildJoinsBeforeExecAndTheWholeTreeIsKilled) {
  auto g = controller_->Create(JobID(), Limits{.threads = 1, .memory_bytes = 64 << 20});
  ASSERT_TRUE(g) << g.error().message();
  // 64 << 20 is 67108864; the kernel ends the line with a newline, unlike the fake tree's files.
  EXPECT_EQ(ReadFileOrEmpty(g->Dirs()[0] + "/memory.limit_in_bytes"), "67108864\n");

  sys::Command where;
  where.argv = {"cat", "/proc/self/cgroup"};
  where.cgroups = g->ProcsFiles();
  // cat prints its own membership, so finding the job's path shows that the process was in the
  // group by the time cat ran.
  auto ran = sys::RunChecked(where);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_NE(ran->out.find("memory:/"), std::string::npos);
  EXPECT_NE(ran->out.find("zavik-jobs/" + JobID()), std::string::npos) << ran->out;

  // A grandchild in its own session escapes a kill of the process group,
  // not the cgroup.
  sys::Command tree;
  // The shell replaces itself with the second sleep, which leaves exactly two processes: that one
  // and the sleep in its own session.
  tree.argv = {"sh", "-c", "setsid sleep 300 & exec sleep 300"};
  tree.stdout_to = tree.stderr_to = sys::Output::kDiscard;
  tree.cgroups = g->ProcsFiles();
  auto child = sys::Subprocess::Start(tree);
  ASSERT_TRUE(child) << child.error().message();
  auto listed = [&] { return Fields(ReadFileOrEmpty(g->Dirs()[0] + "/cgroup.procs")).size(); };
  // The shell needs a moment to start the background sleep; this waits up to 200 * 10 ms, or two
  // seconds.
  for (int i = 0; i < 200 && listed() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(listed(), 2u);
  ASSERT_TRUE(g->KillAll());
  // No polling is needed here, because KillAll returns success only after it has seen the group
  // empty.
  EXPECT_EQ(listed(), 0u);
  EXPECT_EQ((*child)->Wait().term_signal, SIGKILL);
  ASSERT_TRUE(g->Remove());
  for (const auto& dir : g->Dirs()) EXPECT_FALSE(IsDirectory(dir)) << dir;
}

TEST_F(RealV1Test, MemoryLimitKillsAndIsCountedAsOutOfMemory) {
  auto g = controller_->Create(JobID(), Limits{.threads = 1, .memory_bytes = 32 << 20});
  ASSERT_TRUE(g) << g.error().message();
  sys::Command hog;  // tail keeps its last lines, here one without an end, in memory
  // The 200000000 zero bytes hold no newline, so tail has to buffer them all, about six times the
  // limit of 33554432. The shell's status is that of tail, the last command of the pipeline.
  hog.argv = {"sh", "-c", "head -c 200000000 /dev/zero | tail"};
  hog.cgroups = g->ProcsFiles();
  // Run, not RunChecked: the command is meant to fail, and that must not count as an error of
  // running it.
  auto ran = sys::Run(hog);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_FALSE(ran->Success());
  auto used = g->ReadUsage();
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_GE(used->oom_kills, 1u);
  // A missing peak becomes 0 and fails the check; the bound is half the limit.
  EXPECT_GT(used->peak_memory_bytes.value_or(0), 16u << 20);
  ASSERT_TRUE(g->KillAll());
  ASSERT_TRUE(g->Remove());
  // Nothing is left to end for the same job afterwards.
  auto again = controller_->EndLeftovers(JobID());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace zavik::cgroups
