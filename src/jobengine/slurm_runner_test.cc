// An admitted job handed to a fake Slurm cluster by the runner the engine
// would use.
#include "jobengine/slurm_runner.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "jobengine/testing/engine_fixture.h"
#include "sys/link.h"
#include "testing/files.h"

namespace zavik::jobengine {
namespace {

using testing::FakeSystemEngineTest;
using testing::kGiB;
using testing::kMiB;
using testing::makeRequest;
using zavik::testing::FakeProcessRunner;

// One job passes through the stages of its life in turn: refused for want of sbatch, run to
// completion, followed again after a stop at its time limit, and cancelled by name. The stages
// build on each other, so their order matters.
TEST_F(FakeSystemEngineTest, SlurmRunnerSubmitsTheJobAndChecksItsFiles) {
  const std::string id = submit(*offline(), makeRequest(2, kGiB, 64 * kMiB));
  ASSERT_FALSE(id.empty());
  Metadata m = status(id);
  slurm::Watcher watcher(env());
  slurm::Cluster cluster(config::Executor{.Kind = "slurm", .Partition = "short"},
                         tmp_.Sub("scripts"), watcher, env());
  SlurmRunner runner(dataDir(), manifestPath(), cluster, daemon_.get_token(), env());

  // Without sbatch nothing is submitted.
  RunOutcome missing = runner.Run({}, m);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "sbatch is not installed");

  // With an answer for sbatch the check that failed above passes. The result files are written by
  // hand because no container runs here, and the runner looks for them once sacct reports
  // COMPLETED.
  programs_.results["sbatch"] = FakeProcessRunner::Printed("9\n");
  programs_.results["sacct"] = FakeProcessRunner::Printed("9|COMPLETED|0:0\n");
  for (const char* name : {"output.fastq", "fastp.json", "fastp.html"}) {
    zavik::testing::WriteFile(jobDir(id) + "/" + name, "{}");
  }
  // Run returns only after a watcher pass has brought news of the job, so it gets its own thread
  // while this one makes the passes. out is read only after the jthread has joined at the end of
  // its block.
  std::atomic<bool> done = false;
  RunOutcome out;
  {
    std::jthread job([&] {
      out = runner.Run({}, m);
      done = true;
    });
    while (!done) {
      watcher.Pass({});
      std::this_thread::yield();
    }
  }
  EXPECT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.exit_code, 0);
  // sacct calls are recorded too, so the sbatch one is picked out.
  std::vector<std::string> sbatch;
  for (const auto& call : programs_.calls()) {
    if (call[0] == "sbatch") sbatch = call;
  }
  // The request's 2 threads and 1 GiB become 2 CPUs and 1024M.
  EXPECT_EQ(sbatch, (std::vector<std::string>{
                        "sbatch", "--parsable", "--job-name=" + id, "--partition=short",
                        "--cpus-per-task=2", "--mem=1024M", "--output=" + jobDir(id) + "/fastp.log",
                        "--open-mode=append", tmp_.Sub("scripts") + "/" + id + ".sh"}));
  EXPECT_EQ(zavik::testing::ReadFileOrError(jobDir(id) + "/zavik-slurm-job-id"), "9\n");

  // A later start follows the stored Slurm job.
  programs_.results["sacct"] = FakeProcessRunner::Printed("9|TIMEOUT|0:0\n");
  done = false;
  {
    std::jthread job([&] {
      out = runner.Resume({}, m);
      done = true;
    });
    while (!done) {
      watcher.Pass({});
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "slurm job 9: time limit reached");

  // A job whose Slurm job ID was never stored is cancelled by its name.
  programs_.results["scancel"] = FakeProcessRunner::Printed("");
  // Without the stored ID only the job name is left to find it by, the same one that sbatch was
  // given above.
  ASSERT_TRUE(sys::RemoveFile(jobDir(id) + "/zavik-slurm-job-id"));
  EXPECT_FALSE(runner.Resumable(m));
  runner.EndLeftovers(m);
  EXPECT_EQ(programs_.calls().back(),
            (std::vector<std::string>{"scancel", "--name=" + id}));
}

}  // namespace
}  // namespace zavik::jobengine
