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

TEST_F(FakeSystemEngineTest, SlurmRunnerSubmitsTheJobAndChecksItsFiles) {
  const std::string id = submit(*offline(), makeRequest(2, kGiB, 64 * kMiB));
  ASSERT_FALSE(id.empty());
  Metadata m = status(id);
  slurm::Watcher watcher(env());
  slurm::Cluster cluster(config::Executor{.Kind = "slurm", .Partition = "short"}, dataDir(), 1000,
                         watcher, env());
  SlurmRunner runner(dataDir(), manifestPath(), cluster, daemon_.get_token(), env());

  // Without sbatch nothing is submitted.
  RunOutcome missing = runner.Run({}, m);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "sbatch is not installed");

  programs_.results["sbatch"] = FakeProcessRunner::Printed("9\n");
  programs_.results["sacct"] = FakeProcessRunner::Printed("9|COMPLETED|0:0\n");
  for (const char* name : {"output.fastq", "fastp.json", "fastp.html"}) {
    zavik::testing::WriteFile(jobDir(id) + "/" + name, "{}");
  }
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
  std::vector<std::string> sbatch;
  for (const auto& call : programs_.calls()) {
    if (call[0] == "sbatch") sbatch = call;
  }
  EXPECT_EQ(sbatch, (std::vector<std::string>{
                        "sbatch", "--parsable", "--job-name=" + id, "--partition=short",
                        "--cpus-per-task=2", "--mem=1024M", "--output=" + jobDir(id) + "/fastp.log",
                        "--open-mode=append", dataDir() + "/slurm-scripts/" + id + ".sh"}));
  EXPECT_EQ(zavik::testing::ReadFileOrError(jobDir(id) + "/zavik-slurm-job-id"), "9\n");
  // The node's directory on the jobs storage holds the exit statuses, out
  // of the jobs' reach; this job's, and the node's copy of its Slurm job
  // ID, went with its end.
  const std::string statusRoot = jobsDir() + "/.zavik-node/slurm";
  EXPECT_EQ(zavik::testing::FileMode(statusRoot), 0750u);
  EXPECT_FALSE(sys::Exists(statusRoot + "/" + id));
  EXPECT_FALSE(sys::Exists(dataDir() + "/slurm-jobs/" + id));
  // The copy in the job directory, which the job can write, is no reason
  // to follow anything.
  EXPECT_FALSE(runner.Resumable(m));

  // A later start follows the Slurm job the node stored, once Slurm says
  // it is this job's.
  zavik::testing::WriteFile(dataDir() + "/slurm-jobs/" + id, "9\n");
  EXPECT_TRUE(runner.Resumable(m));
  programs_.results["squeue"] = FakeProcessRunner::Printed("9|1000|" + id + "\n");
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

  EXPECT_FALSE(runner.Resumable(m));

  // A job whose Slurm job ID was never stored is cancelled by its name,
  // among the node's user's jobs alone.
  programs_.results["scancel"] = FakeProcessRunner::Printed("");
  runner.EndLeftovers(m);
  std::vector<std::string> scancel;
  for (const auto& call : programs_.calls()) {
    if (call[0] == "scancel") scancel = call;
  }
  EXPECT_EQ(scancel, (std::vector<std::string>{"scancel", "--name=" + id, "--user=1000"}));
}

}  // namespace
}  // namespace zavik::jobengine
