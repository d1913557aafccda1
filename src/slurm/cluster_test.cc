// Jobs handed to a fake cluster: sbatch, squeue/sacct and scancel answer
// from a FakeProcessRunner; the test thread drives the watcher's passes.
// The node's user is uid 1000.
#include "slurm/cluster.h"

#include <signal.h>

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
    ASSERT_TRUE(sys::MkdirAll(tmp_.Sub("jobs/.zavik-node/slurm")));
    job_.status_root = tmp_.Sub("jobs/.zavik-node/slurm");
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
    set("squeue", FakeProcessRunner::Printed("77|1000|job-1\n"));
    set("sacct-owner", FakeProcessRunner::Printed(""));
    set("squeue-name", FakeProcessRunner::Printed(""));
    fake_.programs["sbatch"] = [this](const sys::Command& cmd, std::stop_token) {
      std::lock_guard lock(mu_);
      script_ = testing::ReadFileOrError(cmd.argv.back());
      return Result<sys::ProcessResult>(answers_["sbatch"]);
    };
    for (const char* program : {"sacct", "scancel", "squeue"}) {
      fake_.programs[program] = [this, program](const sys::Command& cmd, std::stop_token) {
        std::lock_guard lock(mu_);
        // sacct is asked whose job one is, or how jobs stand; squeue whose
        // job one is, or which jobs bear a name.
        bool owner = cmd.argv.back() == "JobID,UID,JobName";
        bool byName = cmd.argv.size() > 4 && cmd.argv[4].starts_with("--name=");
        if (byName && nameLookupFailures_ > 0) {
          --nameLookupFailures_;
          return Result<sys::ProcessResult>(FakeProcessRunner::Exited(
              1, "squeue: error: Unable to contact slurm controller (connect failure)"));
        }
        return Result<sys::ProcessResult>(
            answers_[owner ? "sacct-owner" : byName ? "squeue-name" : program]);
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
    // out is written before done is set, so it is complete when the loop ends. Both are declared
    // before the thread, whose destructor joins it while they still exist.
    std::atomic<bool> done = false;
    Outcome out;
    std::jthread job([&] {
      out = body();
      done = true;
    });
    while (!done) {
      // This comes before the pass so that an answer changed by between() is seen by that same
      // pass.
      between();
      watcher_.Pass({});
      std::this_thread::yield();
    }
    return out;
  }

  std::string idFile() const { return tmp_.Sub("data/slurm-jobs/job-1"); }
  std::string statusDir() const { return tmp_.Sub("jobs/.zavik-node/slurm/job-1"); }

  testing::TempDir tmp_{"slurm-cluster"};
  FakeProcessRunner fake_;
  sys::Env env_ = fake_.MakeEnv();
  // A short period: a failed owner query is asked again after it.
  Watcher watcher_{env_, std::chrono::milliseconds(20)};
  const config::Executor executor_{.Kind = "slurm", .Partition = "short", .Account = "lab"};
  Cluster cluster_{executor_, tmp_.Sub("data"), 1000, watcher_, env_};
  BatchJob job_;
  std::mutex mu_;
  std::map<std::string, sys::ProcessResult> answers_;  // guarded by mu_
  std::string script_;                                 // guarded by mu_
  int nameLookupFailures_ = 0;                         // guarded by mu_
};

TEST_F(ClusterTest, SubmitsWaitsAndChecksTheOutputs) {
  ASSERT_TRUE(sys::MkdirAll(statusDir()));
  tmp_.Write("jobs/.zavik-node/slurm/job-1/zavik-exit-status", "1\n");  // from an earlier run
  const std::string jobDir = job_.job_dir->path();
  bool written = false;
  Outcome out = drive([&] { return cluster_.Run({}, {}, job_); }, [&] {
    // The outputs appear (once) while Slurm runs the job.
    if (!written && ran("sacct")) {
      written = true;
      // While the job is in Slurm its ID is kept where no job reaches, a
      // copy beside its files; the stale status is gone.
      EXPECT_EQ(testing::ReadFileOrError(idFile()), "4242\n");
      EXPECT_EQ(testing::FileMode(idFile()), 0640u);
      EXPECT_EQ(testing::FileMode(tmp_.Sub("data/slurm-jobs")), 0750u);
      EXPECT_EQ(testing::FileMode(statusDir()), 0750u);
      EXPECT_EQ(testing::ListDir(statusDir()), std::vector<std::string>{});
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
                          tmp_.Sub("data/slurm-scripts") + "/job-1.sh"}));
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i][5], "4242");
  // The script ran Apptainer as a local run does and leaves its status in
  // the node's directory; sbatch had read it, so it is gone.
  EXPECT_NE(script_.find("'apptainer' 'exec' '--contain' '--cleanenv' '--no-eval' '--net' "
                         "'--network' 'none' '--bind' '" +
                         jobDir + ":/work' '/images/fastp.sif' 'fastp' '--in1' "
                                  "'/work/input.fastq'"),
            std::string::npos)
      << script_;
  EXPECT_NE(script_.find("OMP_NUM_THREADS='2'"), std::string::npos) << script_;
  EXPECT_NE(script_.find("mv -f \"$tmp\" '" + statusDir() + "/zavik-exit-status'"),
            std::string::npos)
      << script_;
  EXPECT_EQ(script_.find(jobDir + "/zavik-exit-status"), std::string::npos) << script_;
  EXPECT_EQ(testing::ListDir(tmp_.Sub("data/slurm-scripts")), std::vector<std::string>{});
  // The end is known: the node's copy and the status directory are gone,
  // the copy for people stays.
  EXPECT_FALSE(sys::Exists(idFile()));
  EXPECT_FALSE(sys::Exists(statusDir()));
  EXPECT_EQ(testing::ReadFileOrError(jobDir + "/zavik-slurm-job-id"), "4242\n");
}

// A task's batch script runs its steps in place of fastp; the step ends it
// recorded are read back before its status directory goes, and no fastp
// output is looked for.
TEST_F(ClusterTest, TaskStepsRunInTheScriptAndTheirEndsAreReadBack) {
  ASSERT_TRUE(sys::MkdirAll(statusDir()));
  tmp_.Write("jobs/.zavik-node/slurm/job-1/zavik-steps", "0 0 1 2\n");  // from an earlier run
  const std::string jobDir = job_.job_dir->path();
  auto step = [&](std::vector<std::string> argv, const std::string& name, bool ignoreError) {
    return ScriptStep{{.argv = std::move(argv),
                       .stdout_file = jobDir + "/" + name + ".out",
                       .stderr_file = jobDir + "/" + name + ".err"},
                      ignoreError};
  };
  job_.steps = {step({"sh", "-c", "exit 3"}, "first", true),
                step({"sh", "-c", "echo second"}, "second", false)};
  bool ran = false;
  Outcome out = drive([&] { return cluster_.Run({}, {}, job_); }, [&] {
    if (ran || !this->ran("sacct")) return;
    ran = true;
    std::string script;
    {
      std::lock_guard lock(mu_);
      script = script_;
    }
    EXPECT_EQ(testing::ListDir(statusDir()), std::vector<std::string>{});
    // Slurm runs the script, here on this machine.
    const std::string path = tmp_.Write("task.sh", script);
    auto r = sys::Run({.argv = {"/bin/sh", path}, .env = {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 0) << r->err << script;
    set("sacct", FakeProcessRunner::Printed("4242|COMPLETED|0:0\n"));
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(out.status, "completed");
  EXPECT_FALSE(out.error) << out.error->message();
  ASSERT_EQ(out.steps.size(), 2u);
  EXPECT_EQ(out.steps[0].index, 0);
  EXPECT_EQ(out.steps[0].exit_code, 3);
  EXPECT_EQ(out.steps[1].index, 1);
  EXPECT_EQ(out.steps[1].exit_code, 0);
  EXPECT_GT(out.steps[1].end_ns, 0);
  EXPECT_EQ(testing::ReadFileOrError(jobDir + "/second.out"), "second\n");
  EXPECT_EQ(script_.find("fastp"), std::string::npos) << script_;
  EXPECT_FALSE(sys::Exists(statusDir()));
  EXPECT_EQ(fake_.calls()[0][5], "--cpus-per-task=2");
}

// No outputs are written, so even exit code 0 ends as failed, on the first file checked. A cancel
// made in Slurm itself gives -1, as the script's exit status is unknown. The cases share one job
// directory, so each later Run also has to replace the ID stored before it.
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
  EXPECT_FALSE(sys::Exists(idFile()));
  EXPECT_FALSE(sys::Exists(statusDir()));
  EXPECT_EQ(testing::ListDir(tmp_.Sub("data/slurm-scripts")), std::vector<std::string>{});

  set("sbatch", FakeProcessRunner::Printed("Submitted batch job 5\n"));
  out = cluster_.Run({}, {}, job_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "sbatch printed no job ID: \"Submitted batch job 5\"");
}

// An sbatch that ran but gave no job ID may have submitted all the same:
// what Slurm holds under the job's name for the node's user decides.
TEST_F(ClusterTest, UnansweredSbatchIsLookedUpByNameAndUser) {
  sys::ProcessResult killed;
  killed.timed_out = true;
  killed.term_signal = SIGKILL;
  const std::vector<std::string> lookup = {"squeue", "-h", "-t", "all", "--name=job-1",
                                           "--user=1000", "-o", "%i|%U|%j"};
  auto since = [&](size_t before) {
    auto all = fake_.calls();
    return std::vector(all.begin() + static_cast<long>(before), all.end());
  };

  // Nothing under its name: failed as sbatch left it.
  set("sbatch", killed);
  Outcome out = cluster_.Run({}, {}, job_);
  EXPECT_EQ(out.status, "failed");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "sbatch: no answer within 120000 ms: signal: killed");
  EXPECT_EQ(fake_.commands()[0].timeout, std::chrono::milliseconds(120'000));
  EXPECT_EQ(since(1), (std::vector<std::vector<std::string>>{lookup}));
  EXPECT_FALSE(sys::Exists(idFile()));

  // Several: every one is cancelled, by name and user, and the run fails.
  // Lines of another user or another name are not the job's.
  set("squeue-name", FakeProcessRunner::Printed("501|1000|job-1\n502|1000|job-1\n"
                                                "503|1001|job-1\n504|1000|job-10\n"));
  size_t before = fake_.calls().size();
  out = cluster_.Run({}, {}, job_);
  EXPECT_EQ(out.status, "failed");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(),
            "sbatch: no answer within 120000 ms: signal: killed; Slurm holds 2 jobs named job-1 "
            "(501, 502): all cancelled");
  EXPECT_EQ(since(before + 1), (std::vector<std::vector<std::string>>{
                                   lookup, {"scancel", "--name=job-1", "--user=1000"}}));
  EXPECT_FALSE(sys::Exists(idFile()));

  // One: it is the job's, stored and followed as if sbatch had answered,
  // once the lookup, failing at first, is answered.
  set("sbatch", FakeProcessRunner::Exited(
                    1, "sbatch: error: Batch job submission failed: Socket timed out on send/recv"));
  set("squeue-name", FakeProcessRunner::Printed("601|1000|job-1\n"));
  set("sacct", FakeProcessRunner::Printed("601|RUNNING|0:0\n"));
  {
    std::lock_guard lock(mu_);
    nameLookupFailures_ = 2;
  }
  before = fake_.calls().size();
  bool seen = false;
  out = drive([&] { return cluster_.Run({}, {}, job_); }, [&] {
    if (!seen && ran("sacct") && watcher_.health().watched == 1) {
      seen = true;
      EXPECT_EQ(testing::ReadFileOrError(idFile()), "601\n");
      writeOutputs();
      set("sacct", FakeProcessRunner::Printed("601|COMPLETED|0:0\n"));
    }
  });
  EXPECT_EQ(out.status, "completed");
  EXPECT_FALSE(out.error) << out.error->message();
  auto calls = since(before);
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[1], lookup);
  EXPECT_EQ(calls[3], lookup);
  EXPECT_EQ(calls[4][0], "sacct");
  EXPECT_EQ(calls[4][5], "601");
  for (const auto& call : calls) EXPECT_NE(call[0], "scancel");
  EXPECT_EQ(testing::ReadFileOrError(job_.job_dir->PathOf(kSlurmJobIDFile)), "601\n");
  EXPECT_FALSE(sys::Exists(idFile()));  // its end is known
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
  EXPECT_FALSE(sys::Exists(idFile()));  // cancelled for good
  EXPECT_FALSE(sys::Exists(statusDir()));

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
  // Kept for the next start.
  EXPECT_EQ(testing::ReadFileOrError(idFile()), "4242\n");
  EXPECT_TRUE(sys::Exists(statusDir()));
}

// A later start follows the Slurm job whose ID the node stored, once
// Slurm says it is this job's and the node's user's. The copy in the job
// directory, which the job can write, is never read.
TEST_F(ClusterTest, ResumeFollowsOnlyTheNodesOwnSlurmJob) {
  const std::string refused = "; it is neither followed nor cancelled";
  const sys::ProcessResult forgotten =
      FakeProcessRunner::Exited(1, "slurm_load_jobs error: Invalid job id specified");
  struct Case {
    const char* name;
    sys::ProcessResult squeue, sacct;  // the owner query's answers
    const char* error;                 // nullptr: followed to its end
  } cases[] = {
      {"its own", FakeProcessRunner::Printed("77|1000|job-1\n"), FakeProcessRunner::Printed(""),
       nullptr},
      {"forgotten by the controller, kept by accounting", forgotten,
       FakeProcessRunner::Printed("77|1000|job-1\n"), nullptr},
      {"another name", FakeProcessRunner::Printed("77|1000|job-1|x\n"),
       FakeProcessRunner::Printed(""),
       "slurm job 77 is not job job-1's: its name is \"job-1|x\", not \"job-1\""},
      {"another user", FakeProcessRunner::Printed("77|1001|job-1\n"),
       FakeProcessRunner::Printed(""),
       "slurm job 77 is not job job-1's: it runs as user 1001, not as 1000"},
      {"neither", FakeProcessRunner::Printed("77|0|other\n"), FakeProcessRunner::Printed(""),
       "slurm job 77 is not job job-1's: its name is \"other\", not \"job-1\", and it runs as "
       "user 0, not as 1000"},
      {"unknown", forgotten, FakeProcessRunner::Printed(""),
       "slurm job 77 of job job-1 cannot be checked: Slurm does not know it"},
      {"unknown, no accounting", forgotten,
       FakeProcessRunner::Exited(1, "sacct: error: Slurm accounting storage is disabled"),
       "slurm job 77 of job job-1 cannot be checked: Slurm does not know it"},
  };
  writeOutputs();
  for (const auto& c : cases) {
    tmp_.Write("data/slurm-jobs/job-1", "77\n");
    tmp_.Write("jobs/job-1/zavik-slurm-job-id", "4242\n");  // written by the job
    set("squeue", c.squeue);
    set("sacct-owner", c.sacct);
    set("sacct", FakeProcessRunner::Printed("77|COMPLETED|0:0\n4242|RUNNING|0:0\n"));
    const size_t before = fake_.calls().size();
    Outcome out = drive([&] { return cluster_.Resume({}, {}, job_); });
    if (c.error == nullptr) {
      EXPECT_EQ(out.status, "completed") << c.name << (out.error ? out.error->message() : "");
    } else {
      EXPECT_EQ(out.status, "failed") << c.name;
      ASSERT_TRUE(out.error) << c.name;
      EXPECT_EQ(out.error->message(), c.error + refused) << c.name;
    }
    const auto calls = fake_.calls();
    for (size_t i = before; i < calls.size(); ++i) {
      const auto& call = calls[i];
      EXPECT_NE(call[0], "sbatch") << c.name;
      EXPECT_NE(call[0], "scancel") << c.name;
      EXPECT_EQ(std::find(call.begin(), call.end(), "4242"), call.end()) << c.name;
      // Only the followed job's state is asked for.
      if (c.error != nullptr) {
        EXPECT_NE(call.back(), "JobID,State,ExitCode") << c.name;
      }
    }
    EXPECT_FALSE(sys::Exists(idFile())) << c.name;
  }
}

// A stored ID that is no Slurm job ID, or none, fails the job unasked.
TEST_F(ClusterTest, ResumeWithoutAStoredSlurmJobID) {
  tmp_.Write("data/slurm-jobs/job-1", "77; rm -rf /\n");
  Outcome out = cluster_.Resume({}, {}, job_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), idFile() + " holds no Slurm job ID: \"77; rm -rf /\"");

  tmp_.Write("jobs/job-1/zavik-slurm-job-id", "77\n");  // not the node's copy
  out = cluster_.Resume({}, {}, job_);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->IsNotFound()) << out.error->message();
  EXPECT_EQ(out.status, "failed");
  EXPECT_TRUE(fake_.calls().empty());
}

// While Slurm cannot say whose job it is, the job is neither followed nor
// failed: the question is asked again, a cancel waits for the answer, and
// the daemon's stop leaves everything for the next start.
TEST_F(ClusterTest, ResumeAsksAgainWhileSlurmCannotAnswer) {
  const auto down = FakeProcessRunner::Exited(
      1, "slurm_load_jobs error: Unable to contact slurm controller (connect failure)");
  auto ownerQueries = [&] {
    size_t n = 0;
    for (const auto& call : fake_.calls()) n += call[0] == "squeue";
    return n;
  };
  tmp_.Write("data/slurm-jobs/job-1", "77\n");
  set("squeue", down);
  std::stop_source daemon, job;
  Outcome out = drive([&] { return cluster_.Resume(job.get_token(), daemon.get_token(), job_); },
                      [&] {
                        if (ownerQueries() >= 2) {
                          daemon.request_stop();
                          job.request_stop();
                        }
                      });
  EXPECT_EQ(out.status, "");
  EXPECT_FALSE(ran("scancel"));
  EXPECT_FALSE(ran("sacct"));
  EXPECT_EQ(testing::ReadFileOrError(idFile()), "77\n");

  // The administrator cancels while the controller is down: scancel runs
  // once Slurm says the job is this one's.
  std::stop_source cancel;
  out = drive([&] { return cluster_.Resume(cancel.get_token(), {}, job_); }, [&] {
    const size_t n = ownerQueries();
    if (n >= 3) cancel.request_stop();
    if (n >= 5) set("squeue", FakeProcessRunner::Printed("77|1000|job-1\n"));
    if (ran("scancel")) set("sacct", FakeProcessRunner::Printed("77|CANCELLED by 0|0:15\n"));
  });
  EXPECT_EQ(out.status, "cancelled");
  EXPECT_EQ(fake_.calls().back()[0], "sacct");
  EXPECT_TRUE(ran("scancel"));
  EXPECT_FALSE(sys::Exists(idFile()));
}

TEST_F(ClusterTest, LeftoversAreCancelledByNameForTheNodesUserOnly) {
  ASSERT_TRUE(cluster_.CancelByName("job-1"));
  EXPECT_EQ(fake_.calls().back(),
            (std::vector<std::string>{"scancel", "--name=job-1", "--user=1000"}));
  tmp_.Write("data/slurm-jobs/job-1", "77\n");
  tmp_.Write("jobs/.zavik-node/slurm/job-1/zavik-exit-status.tmp123", "0\n");
  cluster_.Discard("job-1", job_.status_root);
  EXPECT_FALSE(sys::Exists(idFile()));
  EXPECT_FALSE(sys::Exists(statusDir()));
  cluster_.Discard("job-1", job_.status_root);  // nothing left: fine
}

}  // namespace
}  // namespace zavik::slurm
