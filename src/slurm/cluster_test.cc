// Jobs handed to a fake cluster: sbatch, squeue/sacct and scancel answer
// from a FakeProcessRunner; the test thread drives the watcher's passes.
#include "slurm/cluster.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "sys/link.h"
#include "testing/fake_processes.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::slurm {
namespace {

using testing::FakeProcessRunner;

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = sys::Directory::Open(tmp_.path(), "jobs/job-1", true);
    ASSERT_TRUE(dir) << dir.error().message();
    job_.id = "job-1";
    job_.job_dir = std::make_shared<const sys::Directory>(std::move(*dir));
    job_.log_file = "fastp.log";
    job_.cache_role_dir = tmp_.Sub("cache");
    job_.fastp.image = "/images/fastp.sif";
    job_.fastp.input_file = "input.fastq";
    job_.fastp.output_file = "output.fastq";
    job_.fastp.json_report = "fastp.json";
    job_.fastp.html_report = "fastp.html";
    job_.fastp.threads = 2;
    job_.memory_bytes = 3ull << 30;
    set("sbatch", FakeProcessRunner::Printed("4242;lab\n"));
    set("sacct", FakeProcessRunner::Printed("4242|RUNNING|0:0\n"));
    set("scancel", FakeProcessRunner::Printed(""));
    fake_.programs["sbatch"] = [this](const sys::Command& cmd, std::stop_token) {
      std::lock_guard lock(mu_);
      script_ = testing::ReadFileOrError(cmd.argv.back());
      return Result<sys::ProcessResult>(answers_["sbatch"]);
    };
    for (const char* program : {"sacct", "scancel"}) {
      fake_.programs[program] = [this, program](const sys::Command&, std::stop_token) {
        std::lock_guard lock(mu_);
        return Result<sys::ProcessResult>(answers_[program]);
      };
    }
  }

  void set(const std::string& program, sys::ProcessResult r) {
    std::lock_guard lock(mu_);
    answers_[program] = std::move(r);
  }
  bool ran(const std::string& program) {
    for (const auto& call : fake_.calls()) {
      if (call[0] == program) return true;
    }
    return false;
  }
  void writeOutputs() {
    tmp_.Write("jobs/job-1/output.fastq", "@r\nACGT\n+\nIIII\n");
    tmp_.Write("jobs/job-1/fastp.json", "{\"summary\": {}}");
    tmp_.Write("jobs/job-1/fastp.html", "<html></html>");
  }

  // Runs body on a job thread while this one drives passes, calling
  // between(), until body returns.
  Outcome drive(std::function<Outcome()> body, std::function<void()> between = [] {}) {
    std::atomic<bool> done = false;
    Outcome out;
    std::jthread job([&] {
      out = body();
      done = true;
    });
    while (!done) {
      between();
      watcher_.Pass({});
      std::this_thread::yield();
    }
    return out;
  }

  testing::TempDir tmp_{"slurm-cluster"};
  FakeProcessRunner fake_;
  sys::Env env_ = fake_.MakeEnv();
  Watcher watcher_{env_};
  const config::Executor executor_{.Kind = "slurm", .Partition = "short", .Account = "lab"};
  Cluster cluster_{executor_, tmp_.Sub("scripts"), watcher_, env_};
  BatchJob job_;
  std::mutex mu_;
  std::map<std::string, sys::ProcessResult> answers_;  // guarded by mu_
  std::string script_;                                 // guarded by mu_
};

TEST_F(ClusterTest, SubmitsWaitsAndChecksTheOutputs) {
  tmp_.Write("jobs/job-1/zavik-exit-status", "1\n");  // from an earlier run
  const std::string jobDir = job_.job_dir->path();
  bool written = false;
  Outcome out = drive([&] { return cluster_.Run({}, {}, job_); }, [&] {
    // The outputs appear (once) while Slurm runs the job.
    if (!written && ran("sacct")) {
      written = true;
      writeOutputs();
      set("sacct", FakeProcessRunner::Printed("4242|COMPLETED|0:0\n"));
    }
  });
  EXPECT_EQ(out.status, "completed");
  EXPECT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.exit_code, 0);

  auto calls = fake_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], (std::vector<std::string>{
                          "sbatch", "--parsable", "--job-name=job-1", "--partition=short",
                          "--account=lab", "--cpus-per-task=2", "--mem=3072M",
                          "--output=" + jobDir + "/fastp.log", "--open-mode=append",
                          tmp_.Sub("scripts") + "/job-1.sh"}));
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i][5], "4242");
  EXPECT_EQ(testing::ReadFileOrError(jobDir + "/zavik-slurm-job-id"), "4242\n");
  // The script ran Apptainer as a local run does; sbatch had read it, so it is gone.
  EXPECT_NE(script_.find("'apptainer' 'exec' '--contain' '--cleanenv' '--no-eval' '--net' "
                         "'--network' 'none' '--bind' '" +
                         jobDir + ":/work' '/images/fastp.sif' 'fastp' '--in1' "
                                  "'/work/input.fastq'"),
            std::string::npos)
      << script_;
  EXPECT_NE(script_.find("OMP_NUM_THREADS='2'"), std::string::npos) << script_;
  EXPECT_EQ(testing::ListDir(tmp_.Sub("scripts")), std::vector<std::string>{});
  EXPECT_FALSE(sys::Exists(jobDir + "/zavik-exit-status"));  // the stale status was removed
}

TEST_F(ClusterTest, EndsThatAreNoSuccess) {
  struct Case {
    const char* sacct;  // the final answer
    Outcome want;
  } cases[] = {
      {"4242|COMPLETED|0:0\n",
       {"failed", 0, Error("required output missing/empty: output.fastq")}},
      {"4242|FAILED|255:0\n",
       {"failed", 255, Error("slurm job 4242: failed with exit code 255")}},
      {"4242|CANCELLED by 0|0:15\n",
       {"cancelled", -1, Error("slurm job 4242: cancelled in Slurm by user 0")}},
  };
  for (const auto& c : cases) {
    set("sacct", FakeProcessRunner::Printed(c.sacct));
    Outcome out = drive([&] { return cluster_.Run({}, {}, job_); });
    EXPECT_EQ(out.status, c.want.status) << c.sacct;
    EXPECT_EQ(out.exit_code, c.want.exit_code) << c.sacct;
    ASSERT_TRUE(out.error) << c.sacct;
    EXPECT_EQ(out.error->message(), c.want.error->message());
  }
}

TEST_F(ClusterTest, RefusedSubmissionFailsTheRunAndStoresNoID) {
  set("sbatch", FakeProcessRunner::Exited(
                    1, "sbatch: error: Batch job submission failed: Invalid partition name specified"));
  Outcome out = cluster_.Run({}, {}, job_);
  EXPECT_EQ(out.status, "failed");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(),
            "sbatch: exit status 1: sbatch: error: Batch job submission failed: Invalid partition "
            "name specified");
  EXPECT_FALSE(sys::Exists(job_.job_dir->PathOf(kSlurmJobIDFile)));
  EXPECT_EQ(testing::ListDir(tmp_.Sub("scripts")), std::vector<std::string>{});

  set("sbatch", FakeProcessRunner::Printed("Submitted batch job 5\n"));
  out = cluster_.Run({}, {}, job_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "sbatch printed no job ID: \"Submitted batch job 5\"");
}

TEST_F(ClusterTest, StoppedJobIsCancelledInSlurmUnlessTheDaemonStops) {
  std::stop_source job;
  Outcome out = drive([&] { return cluster_.Run(job.get_token(), {}, job_); }, [&] {
    if (watcher_.health().watched == 1) job.request_stop();
    if (ran("scancel")) set("sacct", FakeProcessRunner::Printed("4242|CANCELLED by 0|0:15\n"));
  });
  EXPECT_EQ(out.status, "cancelled");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "context canceled");
  EXPECT_EQ(fake_.calls().back()[0], "sacct");
  EXPECT_TRUE(ran("scancel"));

  // The daemon's stop leaves the job to Slurm, for a later start to resume.
  set("sacct", FakeProcessRunner::Printed("4242|RUNNING|0:0\n"));
  std::stop_source daemon, job2;
  const size_t before = fake_.calls().size();
  out = drive([&] { return cluster_.Run(job2.get_token(), daemon.get_token(), job_); }, [&] {
    if (watcher_.health().watched == 1) {
      daemon.request_stop();
      job2.request_stop();
    }
  });
  EXPECT_EQ(out.status, "");
  for (size_t i = before; i < fake_.calls().size(); ++i) EXPECT_NE(fake_.calls()[i][0], "scancel");
  EXPECT_EQ(watcher_.health().watched, 0u);
}

TEST_F(ClusterTest, ResumeFollowsTheStoredSlurmJob) {
  tmp_.Write("jobs/job-1/zavik-slurm-job-id", "77\n");
  writeOutputs();
  set("sacct", FakeProcessRunner::Printed("77|COMPLETED|0:0\n"));
  Outcome out = drive([&] { return cluster_.Resume({}, {}, job_); });
  EXPECT_EQ(out.status, "completed");
  EXPECT_FALSE(ran("sbatch"));
  EXPECT_EQ(fake_.calls()[0][5], "77");

  const std::string idFile = job_.job_dir->PathOf(kSlurmJobIDFile);
  tmp_.Write("jobs/job-1/zavik-slurm-job-id", "77; rm -rf /\n");
  out = cluster_.Resume({}, {}, job_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), idFile + " holds no Slurm job ID: \"77; rm -rf /\"");

  ASSERT_TRUE(sys::RemoveFile(idFile));
  out = cluster_.Resume({}, {}, job_);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->IsNotFound()) << out.error->message();
  EXPECT_EQ(out.status, "failed");
}

}  // namespace
}  // namespace zavik::slurm
