// The private Slurm cluster that tests of the Slurm hand-over run against:
// it takes jobs, confines them where the machine allows, survives a
// restart of its controller and leaves no process behind.
#include "testing/slurm_cluster.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "sys/file.h"
#include "testing/files.h"
#include "testing/processes.h"

namespace zavik::testing {
namespace {

constexpr auto kJobLimit = std::chrono::seconds(60);

// The job ID sbatch --parsable printed ("123" or "123;cluster").
std::string jobId(const ProgramResult& r) {
  std::string out(TrimSpace(r.out));
  return out.substr(0, out.find(';'));
}

std::string submit(const SlurmCluster& c, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sbatch", "--parsable", "--output=/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = c.Run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return jobId(r);
}

bool finished(const std::string& state) {
  static const std::set<std::string> active = {"", "PENDING", "CONFIGURING", "RUNNING",
                                               "COMPLETING"};
  return !active.contains(state);
}

// A process that has ended, even when nobody has reaped it yet.
bool alive(pid_t pid) {
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class SlurmClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a Slurm cluster needs root";
    auto c = SlurmCluster::Start();
    ASSERT_TRUE(c) << c.error().message();
    cluster_ = std::move(*c);
  }

  std::unique_ptr<SlurmCluster> cluster_;
};

TEST_F(SlurmClusterTest, RunsJobToCompletion) {
  TempDir work("slurm-job");
  std::string file = work.Sub("hi");
  std::string id = submit(*cluster_, {"--chdir=" + work.path(), "--wrap", "echo hi > " + file});
  ASSERT_FALSE(id.empty());
  std::string state;
  EXPECT_TRUE(Eventually([&] { return finished(state = cluster_->JobState(id)); }, kJobLimit))
      << state;
  EXPECT_EQ(state, "COMPLETED") << cluster_->LogTails();
  EXPECT_EQ(ReadFileOrError(file), "hi\n");
}

TEST_F(SlurmClusterTest, JobOverItsMemoryEndsOutOfMemory) {
  if (!cluster_->EnforcesMemory()) {
    std::printf("memory is not confined here: %s\n", cluster_->ConfinementError().c_str());
    GTEST_SKIP() << "Slurm's cgroup plugins do not work on this machine";
  }
  std::string id = submit(*cluster_, {"--mem=50M", "--wrap",
                                      "python3 -c 'b = bytearray(300 << 20); print(len(b))'"});
  ASSERT_FALSE(id.empty());
  std::string state;
  EXPECT_TRUE(Eventually([&] { return finished(state = cluster_->JobState(id)); }, kJobLimit))
      << state;
  EXPECT_EQ(state, "OUT_OF_MEMORY") << cluster_->LogTails();
}

// Jobs go on while the controller is away and are known again once it is
// back; only client commands fail meanwhile, with a message.
TEST_F(SlurmClusterTest, JobOutlivesControllerRestart) {
  TempDir work("slurm-job");
  std::string go = work.Sub("go"), out = work.Sub("out");
  std::string id = submit(*cluster_, {"--wrap", "while [ ! -e " + go +
                                                    " ]; do sleep 0.1; done; echo done > " + out});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return cluster_->JobState(id) == "RUNNING"; }, kJobLimit));

  cluster_->StopController();
  EXPECT_EQ(cluster_->SlurmctldPid(), -1);
  auto refused = cluster_->Run({"sbatch", "--wrap", "true"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err, "");

  auto started = cluster_->StartController();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(cluster_->JobState(id), "RUNNING");
  WriteFile(go, "");
  std::string state;
  EXPECT_TRUE(Eventually([&] { return finished(state = cluster_->JobState(id)); }, kJobLimit))
      << state;
  EXPECT_EQ(state, "COMPLETED") << cluster_->LogTails();
  EXPECT_EQ(ReadFileOrError(out), "done\n");
}

TEST_F(SlurmClusterTest, LeavesNoProcessBehind) {
  std::string id = submit(*cluster_, {"--wrap", "sleep 300"});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return cluster_->JobState(id) == "RUNNING"; }, kJobLimit));
  // The daemons, and slurmstepd with the job's shell and sleep.
  std::vector<pid_t> pids = cluster_->Pids();
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t p : cluster_->Processes()) pids.push_back(p);
  EXPECT_GE(pids.size(), 6u) << Describe(pids);
  std::string dir = cluster_->Dir();

  cluster_.reset();
  std::vector<pid_t> left;
  for (pid_t p : pids) {
    if (alive(p)) left.push_back(p);
  }
  EXPECT_TRUE(left.empty()) << Describe(left);
  EXPECT_FALSE(sys::Exists(dir));
}

}  // namespace
}  // namespace zavik::testing
