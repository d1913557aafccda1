// The watcher's passes on a fake process runner: what Slurm is asked and
// what its answers (or silence) make of each job.
#include "slurm/watcher.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/fake_processes.h"
#include "testing/temp_dir.h"

namespace zavik::slurm {
namespace {

using testing::FakeProcessRunner;

// Drives a Watcher against scripted versions of Slurm's programs and checks both sides of it: the
// exact command lines it runs and the end it reports for a job. Tests on this fixture set the
// answers, call Pass by hand on the test's thread and then collect ends through Wait, so no real
// time passes and a pass has finished before its result is checked. Exit status files are written
// into temporary directories to stand for what a batch script leaves. The last test does without
// the fixture, since it needs Run on a thread of its own and a clock it can advance.
class WatcherTest : public ::testing::Test {
 protected:
  // The defaults describe a Slurm that works but knows no job: empty lists from sacct and squeue,
  // and an invalid ID from scontrol. A test that sets no answer therefore sees its jobs as
  // missing.
  void SetUp() override {
    answer("sacct", FakeProcessRunner::Printed(""));
    answer("squeue", FakeProcessRunner::Printed(""));
    answer("scancel", FakeProcessRunner::Printed(""));
    answer("scontrol", kUnknownJob);
    for (const char* program : {"sacct", "squeue", "scancel", "scontrol"}) {
      // The answer is looked up when the program runs, not when this handler is installed, so a
      // later call to answer changes what the next pass sees. The pointer captured by value refers
      // to a string literal and outlives the loop.
      fake_.programs[program] = [this, program](const sys::Command&, std::stop_token) {
        std::lock_guard lock(mu_);
        // The hook runs with mu_ held, and mu_ is not recursive: a hook that called answer would
        // lock it a second time. Writing an exit status file takes no lock and is fine here.
        if (std::string(program) == "scontrol" && whileAskedAlone_) whileAskedAlone_();
        return Result<sys::ProcessResult>(answers_[program]);
      };
    }
  }

  // The words "Invalid job id" matter: after them the lone query goes on to sacct, while another
  // scontrol error ends it as a failed query.
  inline static const sys::ProcessResult kUnknownJob =
      FakeProcessRunner::Exited(1, "slurm_load_jobs error: Invalid job id specified\n");

  void answer(const std::string& program, sys::ProcessResult r) {
    std::lock_guard lock(mu_);
    answers_[program] = std::move(r);
  }

  // Watches slurmID with a status directory of its own.
  void watch(const std::string& slurmID) {
    auto dir = sys::Directory::Open(tmp_.path(), "job-" + slurmID, true);
    ASSERT_TRUE(dir) << dir.error().message();
    // The reservation of 1ull << 30 bytes is the 1073741824 that the out-of-memory message quotes.
    watcher_.Watch({slurmID, std::make_shared<const sys::Directory>(std::move(*dir)), 1ull << 30});
  }
  std::string jobDir(const std::string& slurmID) { return tmp_.Sub("job-" + slurmID); }
  void writeExitStatus(const std::string& slurmID, const std::string& text) {
    tmp_.Write("job-" + slurmID + "/zavik-exit-status", text);
  }

  // The job's end when a pass has found it; std::nullopt while it runs.
  std::optional<JobEnd> ended(const std::string& slurmID) {
    // With stop already requested, Wait cannot block, yet it still returns an end that a pass has
    // stored. Collecting an end also stops the watching, so a second call for the same job gives
    // std::nullopt; call this once per expected end.
    std::stop_source stopped;
    stopped.request_stop();
    return watcher_.Wait(stopped.get_token(), slurmID);
  }

  std::vector<std::vector<std::string>> calls() { return fake_.calls(); }

  // Declaration order counts: env_ is made from fake_ and watcher_ from env_, so each must come
  // after what it is built from.
  testing::TempDir tmp_{"slurm-watcher"};
  FakeProcessRunner fake_;
  sys::Env env_ = fake_.MakeEnv();
  Watcher watcher_{env_};
  std::mutex mu_;
  std::map<std::string, sys::ProcessResult> answers_;  // guarded by mu_
  std::function<void()> whileAskedAlone_;              // run as scontrol answers
};

// No job IDs are passed, so the watcher has to pick its own jobs out of the whole list. "-t all"
// is needed because squeue otherwise leaves out jobs in finished states.
const std::vector<std::string> kSqueue = {"squeue", "-h", "-t", "all", "-o", "%i|%T"};

TEST_F(WatcherTest, OnePassAsksOnceForEveryJob) {
  for (const char* id : {"101", "102", "103"}) watch(id);
  // Job 999 is not watched; its line checks that strangers in the answer are ignored.
  answer("sacct", FakeProcessRunner::Printed("999|FAILED|1:0\n"
                                             "101|COMPLETED|0:0\n"
                                             "102|RUNNING|0:0\n"
                                             "103|OUT_OF_MEMORY|0:125\n"));
  watcher_.Pass({});
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{
                         {"sacct", "-n", "-P", "-X", "-j", "101,102,103", "-o",
                          "JobID,State,ExitCode"}}));
  EXPECT_EQ(ended("101"), (JobEnd{"completed", 0, ""}));
  EXPECT_EQ(ended("102"), std::nullopt);
  EXPECT_EQ(ended("103"),
            (JobEnd{"failed", -1,
                    "out of memory: the job used more than its memory_bytes of 1073741824 "
                    "(slurm job 103)"}));
  // Collecting the ends of 101 and 103 removed them, which leaves only 102.
  EXPECT_EQ(watcher_.health().watched, 1u);

  // Ended jobs are no longer asked about; with none left, nothing runs.
  answer("sacct", FakeProcessRunner::Printed("102|CANCELLED by 0|0:15\n"));
  watcher_.Pass({});
  // Index 5 is the value after "-j", the comma-separated ID list.
  EXPECT_EQ(calls().back()[5], "102");
  EXPECT_EQ(ended("102"), (JobEnd{"cancelled", -1, "slurm job 102: cancelled in Slurm by user 0"}));
  watcher_.Pass({});
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(WatcherTest, AccountingDisabledSwitchesToSqueueForGood) {
  watch("101");
  watch("102");
  watch("103");
  answer("sacct", FakeProcessRunner::Exited(
                      1, "sacct: error: Slurm accounting storage is disabled\n"));
  // squeue lists every job; a purged one is simply absent. It gives no exit
  // codes: the script's exit status file does.
  answer("squeue", FakeProcessRunner::Printed("7|RUNNING\n101|RUNNING\n102|FAILED\n103|SPECIAL_EXIT\n"));
  writeExitStatus("102", "2\n");
  watcher_.Pass({});
  // Both calls belong to the one pass: sacct reports that accounting is disabled, and squeue is
  // asked straight away instead of waiting for the next pass. The switch does not count as a
  // failed query.
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[1], kSqueue);
  EXPECT_FALSE(watcher_.health().accounting);
  EXPECT_EQ(watcher_.health().failed_queries, 0u);
  EXPECT_EQ(ended("101"), std::nullopt);
  EXPECT_EQ(ended("102"), (JobEnd{"failed", 2, "slurm job 102: failed with exit code 2"}));
  EXPECT_EQ(ended("103"), std::nullopt);  // a state this node does not know: still running

  watcher_.Pass({});
  // One call more, not two: sacct is not tried again.
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(calls()[2], kSqueue);
}

TEST_F(WatcherTest, JobsSlurmForgotEndAsTheirExitStatusFileSays) {
  // The default sacct answer is empty, so all five are missing from the first pass on and only
  // their files can tell them apart.
  for (const char* id : {"1", "2", "3", "4", "5"}) watch(id);
  writeExitStatus("1", "0\n");
  writeExitStatus("2", "7\n");
  writeExitStatus("3", "garbage");
  ASSERT_EQ(::symlink("/etc/hostname", (jobDir("4") + "/zavik-exit-status").c_str()), 0);
  // 5 left nothing.
  watcher_.Pass({});
  EXPECT_EQ(ended("1"), (JobEnd{"completed", 0, ""}));
  EXPECT_EQ(ended("2"), (JobEnd{"failed", 7, "slurm job 2: exited with code 7"}));
  EXPECT_EQ(ended("3"), (JobEnd{"failed", -1,
                                "slurm job 3: " + jobDir("3") +
                                    "/zavik-exit-status holds no exit status: \"garbage\""}));
  EXPECT_EQ(ended("4"), (JobEnd{"failed", -1,
                                "slurm job 4: open " + jobDir("4") +
                                    "/zavik-exit-status: is a symbolic link"}));
  // Missing from a young accounting database is not yet lost.
  for (int pass = 1; pass < kMissingPasses; ++pass) {
    // The pass above was the first miss for job 5 and this loop adds two, making kMissingPasses =
    // 3. The last of them also asks about the job alone, gets no answer from scontrol or sacct,
    // and so fails it.
    EXPECT_EQ(ended("5"), std::nullopt) << pass;
    watcher_.Pass({});
  }
  EXPECT_EQ(ended("5"), (JobEnd{"failed", -1,
                                "slurm job 5: Slurm no longer knows the job and it left no exit "
                                "status in " + jobDir("5") + "/zavik-exit-status"}));
}

// A job missing from the answers kMissingPasses times is asked about alone
// (the controller, then the accounting database) before it is taken as
// lost, and its exit status is looked for once more.
TEST_F(WatcherTest, AMissingJobIsAskedAboutAloneBeforeItFails) {
  const auto shown = [](const std::string& id, const std::string& state, const std::string& code) {
    return FakeProcessRunner::Printed("JobId=" + id + " JobName=job-1 UserId=lab(1000) JobState=" +
                                      state + " Reason=None ExitCode=" + code + "\n");
  };
  struct Case {
    std::string id;
    sys::ProcessResult scontrol;
    bool exitStatusMeanwhile;
    std::optional<JobEnd> want;  // std::nullopt: still waited for
  };
  // In order: still running, so waited for again; ended, so Slurm's exit code 3 is used; unknown
  // everywhere, so lost; unknown, but the exit status file appears during the query; and a
  // controller that cannot be reached, which decides nothing.
  const std::vector<Case> cases = {
      {"41", shown("41", "RUNNING", "0:0"), false, std::nullopt},
      {"42", shown("42", "FAILED", "3:0"), false,
       JobEnd{"failed", 3, "slurm job 42: failed with exit code 3"}},
      {"43", kUnknownJob, false,
       JobEnd{"failed", -1,
              "slurm job 43: Slurm no longer knows the job and it left no exit status in " +
                  jobDir("43") + "/zavik-exit-status"}},
      {"44", kUnknownJob, true, JobEnd{"completed", 0, ""}},
      {"45", FakeProcessRunner::Exited(1, "slurm_load_jobs error: Unable to contact slurm controller"),
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    watch(c.id);
    answer("scontrol", c.scontrol);
    {
      std::lock_guard lock(mu_);
      // Writing the file while scontrol answers places it after the pass's first look, so only the
      // second look, after the lone query, can find it.
      whileAskedAlone_ = [&] {
        if (c.exitStatusMeanwhile) writeExitStatus(c.id, "0\n");
      };
    }
    const size_t start = calls().size();
    for (int pass = 1; pass < kMissingPasses; ++pass) watcher_.Pass({});
    // The first two passes stay below the limit and must not ask about the job alone.
    for (size_t i = start; i < calls().size(); ++i) EXPECT_NE(calls()[i][0], "scontrol");
    const size_t before = calls().size();
    watcher_.Pass({});
    EXPECT_EQ(ended(c.id), c.want);
    const std::vector<std::string> sacct = {"sacct", "-n", "-P", "-X", "-j", c.id,
                                            "-o", "JobID,State,ExitCode"};
    std::vector<std::vector<std::string>> want = {sacct,
                                                  {"scontrol", "--oneliner", "show", "job", c.id}};
    // Only an ID the controller rejects leads to the second sacct call. For job 45 the controller
    // was unreachable, so the query stops after scontrol.
    if (c.scontrol.err.find("Invalid job id") != std::string::npos) want.push_back(sacct);
    // calls returns a copy, so both iterators have to come from this one vector.
    auto all = calls();
    EXPECT_EQ(std::vector(all.begin() + static_cast<long>(before), all.end()), want);
    // Jobs 41 and 45 are still watched here; left in place, they would join the ID list of the
    // next case's sacct call.
    watcher_.Forget(c.id);
  }
}

// Every query is bounded; an answer cut off at the bound is a failed query
// naming it, and changes no job, whatever its first lines said.
TEST_F(WatcherTest, AnAnswerPastTheBoundIsAFailedQuery) {
  watch("51");
  sys::ProcessResult cut;
  cut.output_exceeded = true;
  cut.output_limit = kMaxAnswerBytes;
  cut.term_signal = SIGKILL;
  // The kept part reads like a normal end for job 51, so a watcher that parsed it despite the cut
  // would end the job.
  cut.out = "51|COMPLETED|0:0\n";
  answer("sacct", cut);
  // This call bypasses the watcher, so it does not add to the six failures that health reports
  // below.
  Answer direct = QueryAccounting(env_, {}, {"51"});
  ASSERT_TRUE(direct.error);
  EXPECT_EQ(direct.error->message(), "sacct: output larger than 8388608 bytes");
  for (int i = 0; i < 2 * kMissingPasses; ++i) watcher_.Pass({});
  EXPECT_EQ(ended("51"), std::nullopt);
  EXPECT_EQ(watcher_.health().failed_queries, 6u);
  for (const auto& cmd : fake_.commands()) EXPECT_EQ(cmd.max_output, kMaxAnswerBytes);
}

TEST_F(WatcherTest, ControllerOutageChangesNothingUntilSlurmAnswers) {
  watch("11");
  watch("12");
  watcher_.Pass({});  // both missing once
  answer("sacct", FakeProcessRunner::Exited(
                      1, "sacct: error: Unable to contact slurm controller (connect failure)\n"));
  // Six failed passes, twice the limit for misses. If a failed query counted as a miss, both jobs
  // would be asked about alone and scontrol would show up in the calls checked at the end.
  for (int i = 0; i < 2 * kMissingPasses; ++i) watcher_.Pass({});
  EXPECT_EQ(ended("11"), std::nullopt);
  EXPECT_EQ(ended("12"), std::nullopt);
  Watcher::Health h = watcher_.health();
  EXPECT_EQ(h.failed_queries, 6u);
  EXPECT_EQ(h.failing_in_a_row, 6u);
  EXPECT_TRUE(h.accounting);  // an outage is not a disabled accounting
  EXPECT_EQ(h.watched, 2u);

  answer("sacct", FakeProcessRunner::Printed("11|COMPLETED|0:0\n"));
  watcher_.Pass({});
  EXPECT_EQ(ended("11"), (JobEnd{"completed", 0, ""}));
  // One miss before the outage plus this one makes two; the six failures in between neither added
  // to the count nor reset it.
  EXPECT_EQ(ended("12"), std::nullopt);  // missing twice now, not three times
  h = watcher_.health();
  EXPECT_EQ(h.failed_queries, 6u);
  EXPECT_EQ(h.failing_in_a_row, 0u);
  for (const auto& call : calls()) EXPECT_EQ(call[0], "sacct");
}

TEST_F(WatcherTest, FailedCancelIsRetriedEachPassUntilItWorks) {
  watch("21");
  watch("22");
  // Both jobs stay running, so no end clears the pending cancels and only a scancel that succeeds
  // can.
  answer("sacct", FakeProcessRunner::Printed("21|RUNNING|0:0\n22|RUNNING|0:0\n"));
  answer("scancel", FakeProcessRunner::Exited(1, "scancel: error: Unable to contact slurm controller"));
  auto first = watcher_.Cancel("21");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "scancel 21: exit status 1: scancel: error: Unable to contact slurm controller");
  EXPECT_FALSE(watcher_.Cancel("22"));
  watcher_.Pass({});
  answer("scancel", FakeProcessRunner::Printed(""));
  watcher_.Pass({});
  watcher_.Pass({});
  std::vector<std::vector<std::string>> scancels;
  for (const auto& call : calls()) {
    if (call[0] == "scancel") scancels.push_back(call);
  }
  // The first two are the direct Cancel calls. The first pass retries both IDs in one call and
  // fails, the second succeeds, and the third has nothing left to cancel.
  EXPECT_EQ(scancels, (std::vector<std::vector<std::string>>{{"scancel", "21"},
                                                            {"scancel", "22"},
                                                            {"scancel", "21", "22"},
                                                            {"scancel", "21", "22"}}));
}

TEST_F(WatcherTest, WaitEndsWithTheEndOrTheStop) {
  watch("31");
  std::stop_source stop;
  std::optional<JobEnd> got;
  // Nothing makes the waiter start before the pass, and nothing needs to: an end found first is
  // kept until Wait collects it. The join comes before got is read, because the thread writes it.
  std::jthread waiter([&] { got = watcher_.Wait(stop.get_token(), "31"); });
  answer("sacct", FakeProcessRunner::Printed("31|TIMEOUT|0:0\n"));
  watcher_.Pass({});
  waiter.join();
  EXPECT_EQ(got, (JobEnd{"failed", 0, "slurm job 31: time limit reached"}));

  watch("32");
  std::jthread stopped([&] { got = watcher_.Wait(stop.get_token(), "32"); });
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(watcher_.health().watched, 1u);  // still watched
  // An empty stop token can never fire, so this returns only because an unwatched ID does not
  // block.
  EXPECT_EQ(watcher_.Wait({}, "nope"), std::nullopt);
}

// Between the passes of its period, the loop looks at the watched jobs'
// exit status files: one that appears brings the next pass forward, a gap
// of kMinGap after the last.
TEST(WatcherLoopTest, AnExitStatusBringsTheNextPassForward) {
  testing::TempDir tmp{"slurm-watcher-loop"};
  FakeProcessRunner fake;
  // Atomic because the loop's thread reads it in the fake sacct while the test's thread sets it.
  std::atomic<bool> done{false};
  fake.programs["sacct"] = [&](const sys::Command&, std::stop_token) {
    return Result<sys::ProcessResult>(
        FakeProcessRunner::Printed(done ? "101|COMPLETED|0:0\n" : "101|RUNNING|0:0\n"));
  };
  testing::FakeClock clock;
  sys::Env env = fake.MakeEnv();
  // Set before the watcher is built, since the watcher keeps its own copy of the environment.
  env.clock = &clock;
  Watcher watcher(env, std::chrono::minutes(1));
  auto dir = sys::Directory::Open(tmp.path(), "job-101", true);
  ASSERT_TRUE(dir) << dir.error().message();
  watcher.Watch({"101", std::make_shared<const sys::Directory>(std::move(*dir)), 1ull << 30});
  // Declared last so that it is destroyed first: the jthread requests stop and joins while the
  // watcher and the clock still exist.
  std::jthread loop([&](std::stop_token stop) { watcher.Run(stop); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(fake.calls().size(), 1u);  // the first pass at once

  auto step = [&] {
    clock.Advance(Watcher::kLook);
    // Waiting until the loop sleeps again means its step is over, so the calls can be counted
    // without a race.
    ASSERT_TRUE(clock.WaitForSleepers(1));
  };
  step();
  EXPECT_EQ(fake.calls().size(), 1u);  // nothing new: the period is a minute
  // The loop sleeps until the clock advances, so the file and the new sacct answer are both in
  // place before it looks. The second step brings the time since the first pass to 2 x 100 ms =
  // 200 ms, exactly kMinGap and far short of the minute's period, so only the file can have caused
  // the second pass.
  tmp.Write("job-101/zavik-exit-status", "0\n");
  done = true;
  step();  // the file is there, but the last pass was only kMinGap ago
  EXPECT_EQ(fake.calls().size(), 2u);
  std::stop_source now;
  now.request_stop();
  EXPECT_EQ(watcher.Wait(now.get_token(), "101"), (JobEnd{"completed", 0, ""}));
}

}  // namespace
}  // namespace zavik::slurm
