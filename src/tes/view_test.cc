/*
 * Checks how a task's record is written back as a TES task: its state, what each view adds, how
 * its logs follow the run, and how long a read may wait for the end. Each test takes the record
 * that completed() builds and changes the fields its case needs, so the times, paths and sizes set
 * there come back in the expected values. A change to that record therefore has to be carried into
 * the tests.
 */
#include <gtest/gtest.h>

#include "tes/tes.h"

namespace zavik::tes {
namespace {

// Counts from a fixed moment, so the results do not depend on the clock.
Time at(int seconds) { return Time(std::chrono::seconds(1800000000 + seconds)); }

// A task of two steps that completed: the first copied its output, the
// second's was only published.
jobengine::Metadata completed() {
  jobengine::Metadata m;
  m.ID = "job-task-1";
  m.Status = jobengine::kCompleted;
  // 3 * 2^29 bytes is 1.5 GB, which shows that the fraction is kept; 4 * 2^30 is 4 GB.
  m.Resources = {.Threads = 2, .MemoryBytes = 3ull << 29, .StorageBytes = 4ull << 30};
  m.WorkspacePath = "/srv/ws/workspaces/local/projects/default/jobs/job-task-1";
  m.CreatedAt = at(0);
  // The task runs from 1 to 9 and its steps from 2 to 3, so a mix-up of task and step times would
  // show.
  m.StartedAt = at(1);
  m.FinishedAt = at(9);
  jobengine::Task t;
  t.Name = "n";
  t.Description = "d";
  t.Tags = {{"k", "v"}};
  t.Volumes = {"/vol"};
  jobengine::TaskStep s;
  s.Image = "alpine";
  s.Command = {"echo", "hi"};
  s.Workdir = "/work";
  s.StartedAt = at(2);
  s.FinishedAt = at(3);
  s.ExitCode = 0;
  s.StdoutTail = "hi\n";
  s.StderrTail = "warn\n";
  // Both steps are copies, with the same times, exit code and output.
  t.Steps = {s, s};
  jobengine::TaskInput in;
  in.Path = "/data/in";
  // Has no URL, so the written input must have no url key.
  in.Inline = true;
  t.Inputs = {in};
  jobengine::TaskOutput out;
  out.Path = "/work/*.txt";
  out.URL = "file:///srv/share/";
  out.PathPrefix = "/work/";
  out.Directory = true;
  t.Outputs = {out};
  // One result for each way to a URL: copied, published from below /work, and published from a
  // path outside /work.
  t.Results = {{.Path = "/work/a.txt", .SizeBytes = 3, .SHA256 = "x", .URL = "file:///srv/share/a.txt"},
               {.Path = "/work/sub/b.txt", .SizeBytes = 5, .SHA256 = "y", .URL = ""},
               {.Path = "/data/c.txt", .SizeBytes = 7, .SHA256 = "z", .URL = ""}};
  m.Task = std::move(t);
  return m;
}

TEST(StateOfTest, EveryStatus) {
  struct Case {
    const char* status;
    bool failedStep;
    const char* error;
    const char* state;
  };
  // The statuses are spelled out instead of using jobengine's constants, so the test also pins
  // their text. "failed" appears three times, because the failed step and the error text decide
  // between its three states.
  const Case cases[] = {
      {"queued", false, "", kQueued},
      {"preparing", false, "", kInitializing},
      {"running", false, "", kRunning},
      {"completed", false, "", kComplete},
      {"failed", true, "step 1 exited with status 3", kExecutorError},
      {"failed", false, "input /srv/x: no such file or directory", kSystemError},
      {"failed", false, "Slurm job 42 was preempted", kPreempted},
      {"rejected", false, "image \"x\" is not in this node's catalog", kSystemError},
      {"cancelled", false, "", kCanceled},
      {"", false, "", kUnknown},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that a FailedStep set in one does not carry over to the
    // next.
    jobengine::Metadata m = completed();
    m.Status = c.status;
    m.Error = c.error;
    if (c.failedStep) m.Task->FailedStep = 1;
    EXPECT_EQ(StateOf(m), c.state) << c.status << " " << c.error;
  }
}

TEST(ToTaskTest, Views) {
  jobengine::Metadata m = completed();
  // Set on a task that completed, to show that system_logs depends on the view and the error and
  // not on the state.
  m.Error = "note from the node";
  // Compares the whole object, so an extra key in MINIMAL fails too.
  EXPECT_EQ(ToTask(m, View::kMinimal, "local"), Json({{"id", "job-task-1"}, {"state", "COMPLETE"}}));

  Json basic = ToTask(m, View::kBasic, "local");
  EXPECT_EQ(basic["name"], "n");
  EXPECT_EQ(basic["description"], "d");
  EXPECT_EQ(basic["tags"], Json({{"k", "v"}}));
  EXPECT_EQ(basic["volumes"], Json::array({"/vol"}));
  EXPECT_EQ(basic["creation_time"], FormatRFC3339Nano(at(0)));
  // Also shows that neither url nor content is written for an inline input.
  EXPECT_EQ(basic["inputs"], Json::parse(R"([{"path": "/data/in", "type": "FILE"}])"));
  EXPECT_EQ(basic["outputs"][0]["type"], "DIRECTORY");
  EXPECT_EQ(basic["outputs"][0]["path_prefix"], "/work/");
  EXPECT_EQ(basic["resources"]["cpu_cores"], 2);
  EXPECT_EQ(basic["resources"]["ram_gb"], 1.5);
  EXPECT_EQ(basic["resources"]["disk_gb"], 4);
  EXPECT_EQ(basic["executors"][1]["command"], Json::array({"echo", "hi"}));
  ASSERT_EQ(basic["logs"].size(), 1u);
  const Json& log = basic["logs"][0];
  EXPECT_EQ(log["start_time"], FormatRFC3339Nano(at(1)));
  EXPECT_EQ(log["end_time"], FormatRFC3339Nano(at(9)));
  EXPECT_EQ(log["metadata"], Json({{"job_id", "job-task-1"}, {"executor", "local"}}));
  ASSERT_EQ(log["logs"].size(), 2u);
  // The whole entry is compared, which proves that BASIC carries no stdout or stderr.
  EXPECT_EQ(log["logs"][0], Json({{"start_time", FormatRFC3339Nano(at(2))},
                                  {"end_time", FormatRFC3339Nano(at(3))},
                                  {"exit_code", 0}}));
  // The second path loses its /work/ and the third goes below zavik-mounts. Sizes are strings.
  EXPECT_EQ(log["outputs"], Json::parse(R"([
      {"url": "file:///srv/share/a.txt", "path": "/work/a.txt", "size_bytes": "3"},
      {"url": "file:///srv/ws/workspaces/local/projects/default/jobs/job-task-1/outputs/sub/b.txt",
       "path": "/work/sub/b.txt", "size_bytes": "5"},
      {"url": "file:///srv/ws/workspaces/local/projects/default/jobs/job-task-1/outputs/zavik-mounts/data/c.txt",
       "path": "/data/c.txt", "size_bytes": "7"}])"));
  // The record does have an error, but only FULL shows it.
  EXPECT_FALSE(log.contains("system_logs"));

  Json full = ToTask(m, View::kFull, "slurm");
  const Json& flog = full["logs"][0];
  EXPECT_EQ(flog["logs"][1]["stdout"], "hi\n");
  EXPECT_EQ(flog["logs"][1]["stderr"], "warn\n");
  EXPECT_EQ(flog["system_logs"], Json::array({"note from the node"}));
  EXPECT_EQ(flog["metadata"]["executor"], "slurm");
}

// Only steps that started have a log; one still running has no exit code
// yet; a task not yet started has no log at all.
TEST(ToTaskTest, LogsFollowTheRun) {
  jobengine::Metadata m = completed();
  m.Status = jobengine::kRunning;
  m.FinishedAt.reset();
  // Leaves the first step started but not ended, as in the middle of a run.
  m.Task->Steps[0].FinishedAt.reset();
  m.Task->Steps[0].ExitCode.reset();
  // A new step without StartedAt, so it must have no log entry.
  m.Task->Steps[1] = jobengine::TaskStep{.Image = "alpine", .Command = {"true"}};
  m.Task->Results.clear();
  // Copied into a Json rather than bound to a reference, since the task it is taken from is a
  // temporary.
  Json log = ToTask(m, View::kBasic, "local")["logs"][0];
  ASSERT_EQ(log["logs"].size(), 1u);
  EXPECT_EQ(log["logs"][0]["exit_code"], -1);
  EXPECT_FALSE(log["logs"][0].contains("end_time"));
  EXPECT_FALSE(log.contains("end_time"));
  EXPECT_EQ(log["outputs"], Json::array());

  m.Status = jobengine::kQueued;
  m.StartedAt.reset();
  m.Task->Steps[0].StartedAt.reset();
  // Asks for FULL, to show that even the largest view has an empty list here.
  EXPECT_EQ(ToTask(m, View::kFull, "local")["logs"], Json::array());

  // A rejected task never started, and shows why in its log.
  m.Status = jobengine::kRejected;
  // StartedAt is still unset from the step above, so the log can only come from the status being
  // terminal.
  m.Error = "image \"x\" is not in this node's catalog";
  Json rejected = ToTask(m, View::kFull, "local");
  EXPECT_EQ(rejected["state"], "SYSTEM_ERROR");
  EXPECT_EQ(rejected["logs"][0]["system_logs"], Json::array({m.Error}));
}

// A read waits only for a young task under way, and only in the views
// that carry logs.
TEST(SettleWaitTest, OnlyYoungTasksUnderWayInViewsWithLogs) {
  using std::chrono::milliseconds;
  struct Case {
    const char* status;
    View view;
    int created_ms_ago;  // negative: a creation time after now
    milliseconds want;
  };
  // The rows around the limit are 999 ms, which leaves 1 ms, and 1000 ms, which leaves none. A
  // creation time 60 s ahead would give 61 s and is cut to kSettle. The last three have ended, so
  // they do not wait although they are brand new.
  const Case cases[] = {
      {jobengine::kQueued, View::kFull, 0, kSettle},
      {jobengine::kRunning, View::kBasic, 200, milliseconds(800)},
      {jobengine::kPreparing, View::kFull, 999, milliseconds(1)},
      {jobengine::kRunning, View::kMinimal, 0, milliseconds(0)},
      {jobengine::kRunning, View::kFull, 1000, milliseconds(0)},
      {jobengine::kRunning, View::kFull, 60000, milliseconds(0)},
      {jobengine::kRunning, View::kFull, -60000, kSettle},
      {jobengine::kCompleted, View::kFull, 0, milliseconds(0)},
      {jobengine::kFailed, View::kFull, 0, milliseconds(0)},
      {jobengine::kRejected, View::kFull, 0, milliseconds(0)},
  };
  const Time now = at(100);
  for (const auto& c : cases) {
    jobengine::Metadata m = completed();
    m.Status = c.status;
    // Subtracting a negative age puts the creation time after now.
    m.CreatedAt = now - milliseconds(c.created_ms_ago);
    EXPECT_EQ(SettleWait(m, c.view, now), c.want) << c.status << " " << c.created_ms_ago;
  }
  jobengine::Metadata unset = completed();
  // Queued and read in FULL, so neither the status nor the view rules out a wait; the unset
  // creation time is what this case is about.
  unset.Status = jobengine::kQueued;
  unset.CreatedAt = kZeroTime;
  EXPECT_EQ(SettleWait(unset, View::kFull, now), milliseconds(0));
}

}  // namespace
}  // namespace zavik::tes
