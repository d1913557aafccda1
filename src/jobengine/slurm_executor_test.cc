// The Slurm executor's gate on an engine with a fake Slurm: nothing is
// admitted before the storage probe passes, a failed probe refuses
// submissions and keeps the queue, and the partition's figures bound
// policies and jobs.
#include "jobengine/slurm_executor.h"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "jobengine/testing/engine_fixture.h"
#include "sys/process.h"
#include "testing/files.h"

namespace zavik::jobengine {
namespace {

using testing::kGiB;
using testing::makePolicy;
using testing::makeRequest;
using zavik::testing::FakeProcessRunner;

// Never calls Start on the executor, so no probe thread runs and each test decides with ProbeOnce
// when the probe happens. The fake commands answer with fixed text, except sbatch, which really
// runs the script it is given.
class SlurmExecutorTest : public testing::FakeSystemEngineTest {
 protected:
  void SetUp() override {
    FakeSystemEngineTest::SetUp();
    // Two nodes: 16 CPUs and 64 GiB, 8 CPUs and 32 GiB.
    programs_.results["sinfo"] = FakeProcessRunner::Printed(
        "n1|16|65536|(null)|idle\nn2|8|32768|(null)|mixed\n");
    programs_.results["squeue"] = FakeProcessRunner::Printed("");
    programs_.results["scancel"] = FakeProcessRunner::Printed("");
    // The batch job runs at once, here, unless a compute node is to see
    // another "containers" directory.
    programs_.programs["sbatch"] = [this](const sys::Command& cmd, std::stop_token) {
      // Overwriting the probe's files just before the script reads them makes it find other
      // contents than were written, as it would on a node with a different directory mounted
      // there.
      if (otherContainers_) {
        for (const auto& e : std::filesystem::directory_iterator(volume() + "/containers")) {
          if (e.path().filename().string().starts_with(".zavik-storage-probe-")) {
            zavik::testing::WriteFile(e.path(), "elsewhere\n");
          }
        }
      }
      sys::Command sh;
      // The last argument of the command is the script's path. The script has ended before the
      // fake answers, so its results are already in place when the submission returns.
      sh.argv = {"/bin/sh", cmd.argv.back()};
      auto ran = sys::Run(sh, {});
      EXPECT_TRUE(ran && ran->Success());
      return Result<sys::ProcessResult>(FakeProcessRunner::Printed("7\n"));
    };
    executor_ = std::make_unique<SlurmExecutor>(
        config::Executor{.Kind = "slurm", .Partition = "short"}, dataDir(), env(true));
  }

  std::atomic<bool> otherContainers_ = false;
  std::unique_ptr<SlurmExecutor> executor_;
};

// The same queued job is seen on both sides of the gate: a scheduling pass before the probe starts
// nothing, one after it starts exactly this job.
TEST_F(SlurmExecutorTest, AdmitsOnlyOnceTheProbePassed) {
  Engine& engine = startFake({}, executor_.get());
  EXPECT_EQ(executor_->Describe()["probe"], "pending");
  std::string id = submit(engine, makeRequest(2, kGiB, kGiB));
  ASSERT_FALSE(id.empty());
  tick();
  EXPECT_TRUE(runner_->Started().empty());

  EXPECT_TRUE(executor_->ProbeOnce({}));
  tick();
  runner_->WaitStarted(1);
  EXPECT_EQ(runner_->Started(), std::vector<std::string>{id});
  // The totals add up both nodes of the fake output: 16 + 8 = 24 CPUs, and 65536 + 32768 = 98304
  // MiB, which is 103079215104 bytes.
  EXPECT_EQ(executor_->Describe(), Json::parse(R"({"kind": "slurm", "partition": "short",
      "nodes": 2, "cpus": 24, "memory_bytes": 103079215104, "gpus": 0, "probe": "passed"})"));
  runner_->Finish(id);
}

// The job is queued before the probe fails and must survive that, while a second submission made
// afterwards is turned away.
TEST_F(SlurmExecutorTest, FailedProbeRefusesSubmissionsAndKeepsTheQueue) {
  Engine& engine = startFake({}, executor_.get());
  std::string id = submit(engine, makeRequest(2, kGiB, kGiB));
  ASSERT_FALSE(id.empty());
  otherContainers_ = true;
  EXPECT_TRUE(executor_->ProbeOnce({}));  // final: no second try
  // Only the containers directory was altered, so the message must name that path and not the
  // other three.
  const std::string why = "the Slurm compute nodes cannot read " + volume() +
                          "/containers at the same path: mount the jobs, workspace, containers "
                          "and cache storage at the same paths on every node of partition short";
  EXPECT_EQ(executor_->Describe()["probe"], "failed: " + why);

  testing::StringInput input(testing::fastqReads(8));
  auto refused = engine.SubmitFastp(input, makeRequest(2, kGiB, kGiB));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "jobs cannot run on the Slurm cluster: " + why);
  // The refusal kind is checked apart from the text, because callers tell an unavailable cluster
  // from a bad request by it.
  EXPECT_EQ(RefusalOf(refused.error()), Refusal::kUnavailable);
  tick();
  EXPECT_TRUE(runner_->Started().empty());
  EXPECT_EQ(status(id).Status, kQueued);
  // The probe's files are gone from every role.
  for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
    for (const auto& e : std::filesystem::directory_iterator(volume() + "/" + role)) {
      // A failed probe must clean up as well, even the files whose contents were changed under it.
      EXPECT_FALSE(e.path().filename().string().starts_with(".zavik-storage-probe"))
          << e.path();
    }
  }
}

// Checks both bounds at their edges: a single job against the largest node, a policy against the
// whole partition.
TEST_F(SlurmExecutorTest, JobsFitOneNodeAndPoliciesThePartition) {
  struct Case {
    int64_t threads;
    uint64_t memory;
    std::string want;  // "" when accepted
  };
  const Case cases[] = {
      {16, 64 * kGiB, ""},
      {17, kGiB, "threads (17) exceed the CPUs of the largest node of Slurm partition short (16)"},
      {2, 64 * kGiB + 1,
       "memory request (68719476737 bytes) exceeds the memory of the largest node of Slurm "
       "partition short (68719476736 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = executor_->CheckSubmission(c.threads, c.memory);
    // The first case equals the largest node, 16 CPUs and 64 GiB, and is accepted; one thread or
    // one byte more is refused.
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
  }

  // A head node far smaller than the partition, with 4 logical CPUs and 8 GiB. That a policy of 24
  // CPUs and 96 GiB passes on it shows that the limits come from the partition.
  hardware::Info head{.PhysicalCores = 2, .LogicalCPUs = 4, .MemoryBytes = 8 * kGiB};
  EXPECT_TRUE(executor_->ValidatePolicy(makePolicy(24, 96 * kGiB, 0, 2), head));
  // One CPU over the total of 24. The same figure would be over the largest node's 16 as well, so
  // the message is compared to show which bound was used.
  auto over = executor_->ValidatePolicy(makePolicy(25, 96 * kGiB, 0, 2), head);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "cpu_threads must be between 0 and 24 (the CPUs of Slurm partition short): 25 asked");
}

// With the query failing, the three callers behave differently: the policy check reports the
// error, the submission check lets the job through, and the description shows null figures.
TEST(SlurmExecutor, PolicyCannotBeCheckedWithoutThePartition) {
  FakeProcessRunner fake;
  fake.results["sinfo"] = FakeProcessRunner::Exited(1, "sinfo: error: Unable to contact slurm controller\n");
  // The data directory need not exist, because none of the calls below looks up a storage role.
  SlurmExecutor executor(config::Executor{.Kind = "slurm", .Partition = "short"}, "/nonexistent",
                         fake.MakeEnv());
  auto r = executor.ValidatePolicy(makePolicy(1, kGiB, 0, 1), hardware::Info{});
  ASSERT_FALSE(r);
  // 503 marks a check that could not be made, as distinct from a policy that was checked and found
  // too large.
  EXPECT_EQ(r.error().HttpStatus(), 503);
  EXPECT_EQ(r.error().message(),
            "cannot check the policy against the Slurm partition: sinfo -p short: exit status 1: "
            "sinfo: error: Unable to contact slurm controller");
  // Jobs are not refused for it: sbatch has the last word.
  EXPECT_TRUE(executor.CheckSubmission(64, 1ull << 40));
  EXPECT_EQ(executor.Describe(), Json::parse(R"({"kind": "slurm", "partition": "short",
      "nodes": null, "cpus": null, "memory_bytes": null, "gpus": null, "probe": "pending"})"));
}

}  // namespace
}  // namespace zavik::jobengine
