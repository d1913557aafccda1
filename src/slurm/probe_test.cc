// The storage probe on a fake Slurm: sbatch runs the batch script at once
// on this machine (the same paths, as on a well-mounted cluster), or
// changes what a compute node would see first.
#include "slurm/probe.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "sys/process.h"
#include "testing/fake_processes.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::slurm {
namespace {

using testing::FakeProcessRunner;

// The names left in dir.
std::vector<std::string> left(const std::string& dir) {
  // Throws when dir does not exist, so callers check for that or pass only directories that were
  // made.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  return names;
}

// Gives each test four real target directories and a fake process runner. A test scripts what
// sbatch and squeue answer, calls probe, then checks the result, the recorded calls and that no
// file stayed behind.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
      std::filesystem::create_directories(tmp_.Sub(role));
      targets_.push_back({role, tmp_.Sub(role)});
    }
    // Not created here, so the probe has to make both levels itself.
    options_.script_dir = tmp_.Sub("private/slurm-scripts");
    options_.answer_dir = tmp_.Sub("jobs");
    // A short poll and no settle time keep the tests fast: a job seen ended without an answer is
    // judged in the same look.
    options_.poll = std::chrono::milliseconds(1);
    options_.settle = std::chrono::milliseconds(0);
    // Lets a cancel succeed in any test; whether one happened is read from the recorded calls.
    fake_.results["scancel"] = FakeProcessRunner::Printed("");
  }

  // sbatch that first calls change(script) (a compute node seeing other
  // files), then runs the script, then answers with job 42.
  void sbatchRuns(std::function<void(const std::string&)> change = {}) {
    fake_.programs["sbatch"] = [change](const sys::Command& cmd, std::stop_token) {
      // SbatchArgs puts the script path last.
      const std::string script = cmd.argv.back();
      // Runs after the probe wrote its tokens and before the script reads them, the one moment at
      // which a changed file shows up in the answer.
      if (change) change(script);
      sys::Command sh;
      sh.argv = {"/bin/sh", script};
      // Runs the real script text, so its quoting, loop and rename are tested too. It finishes
      // before sbatch returns, so the answer exists before the first look.
      auto ran = sys::Run(sh, {});
      EXPECT_TRUE(ran && ran->Success());
      return Result<sys::ProcessResult>(FakeProcessRunner::Printed("42\n"));
    };
  }

  ProbeResult probe() {
    auto env = fake_.MakeEnv();
    return ProbeStorage(env, {}, executor_, targets_, options_);
  }

  // Call it after the probe has returned. The script directory is checked only if it exists,
  // because a probe that fails while writing tokens never creates it.
  void expectCleanedUp() {
    for (const auto& t : targets_) EXPECT_EQ(left(t.dir), std::vector<std::string>{}) << t.role;
    if (std::filesystem::exists(options_.script_dir)) {
      EXPECT_EQ(left(options_.script_dir), std::vector<std::string>{});
    }
  }

  testing::TempDir tmp_{"slurm-probe"};
  FakeProcessRunner fake_;
  config::Executor executor_{.Kind = "slurm", .Partition = "short", .Account = "lab"};
  std::vector<ProbeTarget> targets_;
  ProbeOptions options_;
};

TEST_F(ProbeTest, PassesWhenTheJobReadsEveryToken) {
  sbatchRuns();
  // Would keep the probe waiting if it were asked; the call count below shows that it is not.
  fake_.results["squeue"] = FakeProcessRunner::Printed("42|RUNNING\n");
  ProbeResult r = probe();
  EXPECT_TRUE(r.Passed()) << r.error->message();
  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);  // the answer was there at the first look
  const auto& sbatch = calls[0];
  // The first seven arguments are fixed and compared whole. The eighth, --output, and the script
  // path hold a random part, so only their beginnings are checked.
  EXPECT_EQ(std::vector<std::string>(sbatch.begin(), sbatch.begin() + 7),
            (std::vector<std::string>{"sbatch", "--parsable", "--job-name=zavik-storage-probe",
                                      "--partition=short", "--account=lab", "--cpus-per-task=1",
                                      "--mem=64M"}));
  EXPECT_TRUE(sbatch[7].starts_with("--output=" + tmp_.Sub("jobs") + "/.zavik-storage-probe-"))
      << sbatch[7];
  EXPECT_TRUE(sbatch.back().starts_with(options_.script_dir + "/")) << sbatch.back();
  expectCleanedUp();
}

TEST_F(ProbeTest, FailsNamingTheDirectoryANodeSeesOtherwise) {
  // The compute node has its own, different "containers" directory.
  sbatchRuns([this](const std::string&) {
    // Overwrites the token already in "containers". The answer's first two lines still match, the
    // third reads 0123, and so the third target is the one named.
    for (const auto& e : std::filesystem::directory_iterator(tmp_.Sub("containers"))) {
      testing::WriteFile(e.path(), "0123\n");
    }
  });
  ProbeResult r = probe();
  ASSERT_FALSE(r.Passed());
  // A wrong token is a final verdict, unlike a job that could not run.
  EXPECT_TRUE(r.conclusive);
  EXPECT_EQ(r.error->message(),
            "the Slurm compute nodes cannot read " + tmp_.Sub("containers") +
                " at the same path: mount the jobs, workspace, containers and cache storage at "
                "the same paths on every node of partition short");
  expectCleanedUp();
}

// Each case fixes what sbatch and squeue print and never runs the script, so no answer appears and
// the outcome depends on the job's state alone.
TEST_F(ProbeTest, OutcomesWithoutAnAnswer) {
  struct Case {
    const char* name;
    sys::ProcessResult sbatch;
    sys::ProcessResult squeue;
    // True only for the job that completed and the job that vanished; the other ends leave the
    // storage unjudged.
    bool conclusive;
    std::string want;
    // Whether scancel must have been called: only for the job still pending at the timeout.
    bool cancelled;
  };
  const Case cases[] = {
      {"sbatch refuses the job",
       FakeProcessRunner::Exited(1, "sbatch: error: invalid partition specified: short\n"), {},
       false,
       "storage probe: sbatch: exit status 1: sbatch: error: invalid partition specified: short",
       false},
      {"the job completed but wrote nothing", FakeProcessRunner::Printed("42\n"),
       FakeProcessRunner::Printed("41|RUNNING\n42|COMPLETED\n"), true,
       "the Slurm compute nodes cannot write to " + tmp_.Sub("jobs") +
           " at the same path: mount the jobs, workspace, containers and cache storage at the "
           "same paths on every node of partition short (slurm job 42 left no answer)",
       false},
      {"the job is gone from Slurm", FakeProcessRunner::Printed("42\n"),
       FakeProcessRunner::Printed(""), true,
       "the Slurm compute nodes cannot write to " + tmp_.Sub("jobs") +
           " at the same path: mount the jobs, workspace, containers and cache storage at the "
           "same paths on every node of partition short (slurm job 42 left no answer)",
       false},
      {"the job hit its time limit", FakeProcessRunner::Printed("42\n"),
       FakeProcessRunner::Printed("42|TIMEOUT\n"), false,
       "storage probe: slurm job 42: time limit reached", false},
      {"the job never leaves the queue", FakeProcessRunner::Printed("42;cluster\n"),
       FakeProcessRunner::Printed("42|PENDING\n"), false,
       "storage probe: slurm job 42 did not end within 0.02 s in partition short", true},
  };
  // Long enough at a 1 ms poll for the three looks the vanished job needs, short enough for the
  // pending job to time out quickly. It is also the 0.02 s in that case's message.
  options_.timeout = std::chrono::milliseconds(20);
  for (const auto& c : cases) {
    // A fresh runner per case, so that the calls searched below are this case's alone.
    FakeProcessRunner fake;
    fake.results["sbatch"] = c.sbatch;
    fake.results["squeue"] = c.squeue;
    fake.results["scancel"] = FakeProcessRunner::Printed("");
    auto env = fake.MakeEnv();
    ProbeResult r = ProbeStorage(env, {}, executor_, targets_, options_);
    ASSERT_FALSE(r.Passed()) << c.name;
    EXPECT_EQ(r.conclusive, c.conclusive) << c.name;
    EXPECT_EQ(r.error->message(), c.want) << c.name;
    bool cancelled = false;
    // The pending case has sbatch print "42;cluster", so this also checks that scancel gets the
    // bare ID.
    for (const auto& call : fake.calls()) cancelled |= call == std::vector<std::string>{"scancel", "42"};
    EXPECT_EQ(cancelled, c.cancelled) << c.name;
    // The directories are shared by the cases, so a file left by one would show up here before the
    // next begins.
    expectCleanedUp();
  }
}

TEST_F(ProbeTest, StopCancelsTheJob) {
  fake_.results["sbatch"] = FakeProcessRunner::Printed("42\n");
  fake_.results["squeue"] = FakeProcessRunner::Printed("42|PENDING\n");
  std::stop_source stop;
  // Requested before the probe starts: the job is still submitted, and must therefore be
  // cancelled.
  stop.request_stop();
  auto env = fake_.MakeEnv();
  ProbeResult r = ProbeStorage(env, stop.get_token(), executor_, targets_, options_);
  ASSERT_FALSE(r.Passed());
  EXPECT_FALSE(r.conclusive);
  EXPECT_EQ(r.error->message(), "storage probe: stopped");
  // The cancel has to be the last call, with no further look after it.
  EXPECT_EQ(fake_.calls().back(), (std::vector<std::string>{"scancel", "42"}));
  expectCleanedUp();
}

TEST_F(ProbeTest, TokenThatCannotBeWrittenIsNotConclusive) {
  // The second target fails after the token for "jobs" was written, so the cleanup has a file to
  // remove.
  targets_[1].dir = tmp_.Sub("missing");
  ProbeResult r = probe();
  ASSERT_FALSE(r.Passed());
  EXPECT_FALSE(r.conclusive);
  EXPECT_TRUE(r.error->message().starts_with("storage probe: ")) << r.error->message();
  // The failure comes before submission, so neither sbatch nor scancel may run.
  EXPECT_TRUE(fake_.calls().empty());
  // This directory does not exist, and listing it in expectCleanedUp would throw.
  targets_.erase(targets_.begin() + 1);
  expectCleanedUp();
}

}  // namespace
}  // namespace zavik::slurm
