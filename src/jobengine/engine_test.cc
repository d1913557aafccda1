// Admission, cancellation, workspace attachment and repair after a restart.
// Admitted jobs go to a FakeRunner, where they stay "running" until the test
// finishes or cancels them; the scheduler's ticks come from a FakeClock.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/jobs.h"

#include "jobengine/engine.h"
#include "jobengine/testing/engine_fixture.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "testing/files.h"
#include "testing/processes.h"

namespace zavik::jobengine {
namespace {

using testing::EngineTest;
using testing::FakeSystemEngineTest;
using zavik::testing::Eventually;
using zavik::testing::ReadFileOrError;
using namespace std::chrono_literals;
using testing::kGiB;
using testing::kMiB;
using testing::makePolicy;
using testing::makeRequest;

// Writes into dir/filler until its filesystem has no block left, as a disk
// that filled up during a run.
void fillFilesystem(const std::string& dir) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Most of the space at once, then the rest in ever smaller writes.
  struct statvfs vfs{};
  ASSERT_EQ(::fstatvfs(fd, &vfs), 0);
  off_t len = static_cast<off_t>(vfs.f_bavail * vfs.f_frsize);
  while (len > (off_t{16} << 20) && ::fallocate(fd, 0, 0, len) != 0) len -= off_t{16} << 20;
  ::lseek(fd, 0, SEEK_END);
  for (size_t chunk : {size_t{1} << 20, size_t{4096}, size_t{1}}) {
    std::string zeros(chunk, '\0');
    while (::write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(chunk)) {
    }
  }
  ::fsync(fd);
  ::close(fd);
}

TEST_F(FakeSystemEngineTest, AdmitsInQueueOrderPassingOverJobsThatDoNotFit) {
  auto before = offline();
  const std::string a = submit(*before, makeRequest(6, kGiB, 16 * kMiB));
  const std::string b = submit(*before, makeRequest(4, kGiB, 16 * kMiB));
  const std::string c = submit(*before, makeRequest(2, kGiB, 16 * kMiB));
  ASSERT_FALSE(HasFailure());

  // Without a configured policy the queue just waits.
  setPolicy(resources::Policy{});
  Engine& engine = startFake();
  tick();
  EXPECT_TRUE(runner_->Started().empty());
  for (const auto& id : {a, b, c}) EXPECT_EQ(status(id).Status, "queued");

  // Configuring the policy is picked up on the next tick: A, then C (6 + 2 =
  // 8 threads), while B (4) waits.
  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 2));
  tick();
  runner_->WaitStarted(2);
  const Time startedAt = clock_.Now();
  tick();
  // Both were admitted in one pass; each starts on a thread of its own, in
  // no fixed order.
  std::vector<std::string> started = runner_->Started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{a, c}));  // IDs sort in submission order
  EXPECT_EQ(status(b).Status, "queued");

  // Cancelling a running job answers with the record as it stands; its task
  // writes the end once the process is killed.
  auto cancelled = engine.Cancel(a);
  ASSERT_FALSE(cancelled.error) << cancelled.error->message();
  ASSERT_TRUE(cancelled.record);
  EXPECT_EQ(cancelled.record->Status, "running");
  Metadata m = waitEnded(a);
  EXPECT_EQ(m.Status, "cancelled");
  EXPECT_EQ(m.Error, "cancelled by administrator");
  EXPECT_EQ(m.ExitCode, -1);
  EXPECT_EQ(m.StartedAt, startedAt);
  EXPECT_EQ(m.FinishedAt, clock_.Now());
  EXPECT_EQ(publishedStatus(m), "cancelled");

  // A's reservation is released: C (2) + B (4) fit.
  runner_->WaitStarted(3);
  EXPECT_EQ(runner_->Started().back(), b);
}

// How a run ends decides the record's end; a cancel wins over what the
// runner answered.
TEST_F(FakeSystemEngineTest, TheRunnersAnswerDecidesTheEnd) {
  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 3));
  Engine& engine = startFake();
  struct Case {
    const char* name;
    RunOutcome outcome;
    bool cancel;
    const char* status;
    const char* error;
    int64_t exit_code;
  };
  const std::vector<Case> cases = {
      {"success", {0, std::nullopt}, false, "completed", "", 0},
      {"fastp failed", {1, Errorf("fastp exited with code 1: exit status 1")}, false, "failed",
       "fastp exited with code 1: exit status 1", 1},
      {"a check after the run failed", {0, Errorf("required output missing/empty: fastp.html")},
       false, "failed", "required output missing/empty: fastp.html", 0},
      {"cancelled", {-1, Errorf("context canceled")}, true, "cancelled",
       "cancelled by administrator", -1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = submit(engine, makeRequest(1, kMiB, kMiB));
    ASSERT_FALSE(id.empty());
    runner_->WaitStarted(i + 1);
    if (c.cancel) {
      ASSERT_FALSE(engine.Cancel(id).error) << c.name;
    } else {
      runner_->Finish(id, c.outcome);
    }
    Metadata m = waitEnded(id);
    EXPECT_EQ(m.Status, c.status) << c.name;
    EXPECT_EQ(m.Error, c.error) << c.name;
    EXPECT_EQ(m.ExitCode, c.exit_code) << c.name;
    EXPECT_EQ(publishedStatus(m), c.status) << c.name;
    EXPECT_EQ(recordJson(id).contains("error"), *c.error != '\0') << c.name;
  }
}

TEST_F(FakeSystemEngineTest, ReservationsUpToExactlyThePolicyAreAdmitted) {
  setPolicy(makePolicy(8, 4 * kGiB, kGiB, 4));
  Engine& engine = startFake();
  const std::string first = submit(engine, makeRequest(2, 3 * kGiB, 512 * kMiB));
  runner_->WaitStarted(1);
  const std::string memoryOver = submit(engine, makeRequest(1, kGiB + 1, kMiB));
  const std::string storageOver = submit(engine, makeRequest(1, kMiB, 512 * kMiB + 1));
  const std::string exact = submit(engine, makeRequest(6, kGiB, 512 * kMiB));
  ASSERT_FALSE(HasFailure());
  runner_->WaitStarted(2);  // 8 threads, 4 GiB and 1 GiB in use: the policy exactly
  tick();
  EXPECT_EQ(runner_->Started(), (std::vector<std::string>{first, exact}));
  EXPECT_EQ(status(memoryOver).Status, "queued");
  EXPECT_EQ(status(storageOver).Status, "queued");
}

// The scheduler decides from the reservations it holds in memory, and reads
// the chosen job's record (the node's copy) before starting it: a record
// that cannot be read, or whose reservation no longer fits, is passed over
// and stays queued.
TEST_F(FakeSystemEngineTest, TheChosenJobsRecordIsReadBeforeItStarts) {
  auto before = offline();
  const std::string a = submit(*before, makeRequest(1, kMiB, kMiB));
  const std::string b = submit(*before, makeRequest(1, kMiB, kMiB));
  ASSERT_FALSE(HasFailure());
  setPolicy(resources::Policy{});
  startFake();
  const std::string original = ReadFileOrError(ownRecord(a));
  ASSERT_TRUE(sys::WriteFileAtomic(ownRecord(a), "{"));
  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 4));
  tick();
  runner_->WaitStarted(1);
  EXPECT_EQ(runner_->Started(), std::vector<std::string>{b});

  ASSERT_TRUE(sys::WriteFileAtomic(ownRecord(a), original));
  editRecord(a, [](Json& j) { j["resources"]["memory_bytes"] = 32 * kGiB; });
  tick();
  EXPECT_EQ(runner_->Started().size(), 1u);
  EXPECT_EQ(status(a).Status, "queued");

  ASSERT_TRUE(sys::WriteFileAtomic(ownRecord(a), original));
  tick();
  runner_->WaitStarted(2);
  EXPECT_EQ(runner_->Started(), (std::vector<std::string>{b, a}));
}

TEST_F(FakeSystemEngineTest, CancelAndAttachFollowTheJobsState) {
  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 1));
  Engine& engine = startFake();
  const std::string a = submit(engine, makeRequest(1, kMiB, kMiB));
  const std::string b = submit(engine, makeRequest(1, kMiB, kMiB));
  const std::string c = submit(engine, makeRequest(1, kMiB, kMiB));
  ASSERT_FALSE(HasFailure());
  runner_->WaitStarted(1);
  tick();
  EXPECT_EQ(runner_->Started(), std::vector<std::string>{a});
  EXPECT_EQ(status(a).Status, "running");
  // The one slot is taken, though threads, memory and storage are free.
  EXPECT_EQ(status(b).Status, "queued");
  EXPECT_EQ(status(c).Status, "queued");

  // A queued job ends at once and is never started.
  auto queued = engine.Cancel(b);
  ASSERT_FALSE(queued.error) << queued.error->message();
  ASSERT_TRUE(queued.record);
  EXPECT_EQ(queued.record->Status, "cancelled");
  EXPECT_EQ(queued.record->ExitCode, -1);
  EXPECT_EQ(queued.record->Error, "cancelled before execution");
  EXPECT_TRUE(queued.record->FinishedAt);
  EXPECT_EQ(EncodeCompact(ToJson(*queued.record)), EncodeCompact(recordJson(b)));
  EXPECT_EQ(publishedStatus(*queued.record), "cancelled");

  auto again = engine.Cancel(b);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->message(), "job is already in terminal state cancelled");
  ASSERT_TRUE(again.record);
  EXPECT_EQ(again.record->Status, "cancelled");

  // A running job keeps its project; a queued one moves, and keeps the move
  // when admitted.
  const std::string record = ReadFileOrError(jobDir(a) + "/zavik-job.json");
  auto refused = engine.AttachWorkspace(a, "lab", "rerun");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "cannot reassign workspace while job is running");
  ASSERT_TRUE(refused.record);
  EXPECT_EQ(refused.record->WorkspaceID, "local");
  EXPECT_EQ(ReadFileOrError(jobDir(a) + "/zavik-job.json"), record);
  auto invalid = engine.AttachWorkspace(c, "../x", "rerun");
  ASSERT_TRUE(invalid.error);
  EXPECT_EQ(invalid.error->message(), "invalid workspace/project id");
  auto moved = engine.AttachWorkspace(c, "lab", "rerun");
  ASSERT_FALSE(moved.error) << moved.error->message();
  EXPECT_EQ(moved.record->WorkspacePath,
            volume() + "/workspace/workspaces/lab/projects/rerun/jobs/" + c);

  ASSERT_FALSE(engine.Cancel(a).error);
  waitStatus(a, "cancelled");
  runner_->WaitStarted(2);
  EXPECT_EQ(runner_->Started(), (std::vector<std::string>{a, c}));
  Metadata running = status(c);
  EXPECT_EQ(running.WorkspaceID, "lab");
  EXPECT_EQ(running.ProjectID, "rerun");
  EXPECT_NE(publishedStatus(running), "queued");  // preparing or running
  EXPECT_FALSE(status(b).StartedAt);
}

// A job whose end cannot be written (the disk filled up during its run) is
// not left "running": the engine answers its end from memory, logs the
// failure and writes the record once there is room again.
// The volume must really fill up: this one runs on a loop-mounted filesystem.
TEST_F(EngineTest, AnEndThatCannotBeStoredIsKeptAndStoredLater) {
  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 1));
  Engine& engine = startFake();
  const std::string id = submit(engine, makeRequest(1, kMiB, kMiB));
  ASSERT_FALSE(id.empty());
  runner_->WaitStarted(1);
  fillFilesystem(jobsDir());
  ASSERT_FALSE(HasFailure());

  ASSERT_FALSE(engine.Cancel(id).error);
  Metadata ended;
  for (int i = 0; i < 200; ++i) {
    auto m = engine.Status(id);
    ASSERT_TRUE(m) << m.error().message();
    ended = *m;
    if (IsTerminal(ended.Status)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ended.Status, "cancelled");
  EXPECT_EQ(ended.Error, "cancelled by administrator");
  EXPECT_EQ(recordJson(id)["status"], "running");  // the disk is full
  auto again = engine.Cancel(id);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->message(), "job is already in terminal state cancelled");
  auto list = jobs::List(dataDir(), env());
  ASSERT_TRUE(list) << list.error().message();
  engine.ShowUnsaved(*list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Status, "cancelled");
  EXPECT_EQ((*list)[0].Metadata["error"], "cancelled by administrator");

  std::filesystem::remove(jobsDir() + "/filler");
  tick();  // the next pass stores it
  Metadata stored = waitEnded(id);  // read from the disk
  EXPECT_EQ(stored.Status, "cancelled");
  EXPECT_EQ(stored.FinishedAt, ended.FinishedAt);
}

// A queued job whose record became unreadable can still be cancelled; the
// unreadable file is kept aside, and every read names the file.
TEST_F(FakeSystemEngineTest, QueuedJobWithUnreadableRecordCanBeCancelled) {
  const std::string id = submit(*offline(), makeRequest(1, kMiB, kMiB));
  ASSERT_FALSE(id.empty());
  setPolicy(resources::Policy{});  // nothing is admitted
  Engine& engine = startFake();
  const std::string record = ownRecord(id);
  const std::string deep = std::string(70000, '{') + std::string(70000, '}');
  ASSERT_TRUE(sys::WriteFileAtomic(record, deep));

  const std::string why = "decode " + record + ": json: nesting deeper than 512 levels";
  auto unreadable = engine.Status(id);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), why);

  auto cancelled = engine.Cancel(id);
  ASSERT_FALSE(cancelled.error) << cancelled.error->message();
  ASSERT_TRUE(cancelled.record);
  EXPECT_EQ(cancelled.record->Status, "cancelled");
  EXPECT_EQ(cancelled.record->Error, "cancelled before execution");
  EXPECT_EQ(status(id).Status, "cancelled");
  EXPECT_EQ(recordJson(id)["status"], "cancelled");
  EXPECT_TRUE(ReadFileOrError(record + ".unreadable") == deep);
  auto again = engine.Cancel(id);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->message(), "job is already in terminal state cancelled");
}

TEST_F(FakeSystemEngineTest, RestartFailsInterruptedJobsAndQueuesWaitingOnes) {
  auto before = offline();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(submit(*before, makeRequest(1, kMiB, kMiB)));
  ASSERT_FALSE(HasFailure());
  // The previous daemon died while the first job ran and the second was
  // being admitted.
  editRecord(ids[0], [](Json& j) {
    j["status"] = "running";
    j["started_at"] = "2025-03-01T14:15:02Z";
  });
  editRecord(ids[1], [](Json& j) { j["status"] = "preparing"; });
  // Beside them, directories that are not the engine's jobs, and a file.
  const std::string selftest = "selftest-fastp-20250301T141502.123456789Z";
  const std::string selftestRecord = R"({"id": ")" + selftest + R"(", "status": "running"})";
  ASSERT_TRUE(sys::MkdirAll(jobDir(selftest)));
  ASSERT_TRUE(sys::WriteFileAtomic(jobDir(selftest) + "/zavik-job.json", selftestRecord));
  ASSERT_TRUE(sys::MkdirAll(jobDir("job-fastp-corrupt")));
  ASSERT_TRUE(sys::WriteFileAtomic(jobDir("job-fastp-corrupt") + "/zavik-job.json", "{"));
  ASSERT_TRUE(sys::MkdirAll(jobDir("job-fastp-empty")));
  ASSERT_TRUE(sys::WriteFileAtomic(jobsDir() + "/notes.txt", "not a job\n"));
  // A link to a directory elsewhere holding a "running" record: not
  // followed, so not rewritten there.
  const std::string elsewhere = volume() + "/elsewhere";
  ASSERT_TRUE(sys::MkdirAll(elsewhere));
  const std::string foreignRecord =
      EncodeIndented(Json{{"kind", "managed"}, {"id", "job-fastp-linked"}, {"status", "running"}});
  ASSERT_TRUE(sys::WriteFileAtomic(elsewhere + "/zavik-job.json", foreignRecord));
  std::filesystem::create_directory_symlink(elsewhere, jobDir("job-fastp-linked"));
  // What a submission broken off by kill -9 left: removed at start.
  ASSERT_TRUE(sys::MkdirAll(jobDir(".partial-job-fastp-20250301T141502.123456789Z")));
  ASSERT_TRUE(sys::WriteFileAtomic(
      jobDir(".partial-job-fastp-20250301T141502.123456789Z") + "/input.fastq", "@r1\n"));
  // And a record write it cut short; the job's own files stay.
  ASSERT_TRUE(sys::WriteFileAtomic(jobDir(ids[0]) + "/zavik-job.json.tmp.k1ll3d00", "{"));
  ASSERT_TRUE(sys::WriteFileAtomic(jobDir(ids[0]) + "/out.tmp.k1ll3d00", "output"));

  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 1));
  Engine& engine = startFake();
  for (int i : {0, 1}) {
    Metadata m = status(ids[i]);
    EXPECT_EQ(m.Status, "failed") << i;
    EXPECT_EQ(m.Error, "daemon restarted during job execution");
    EXPECT_EQ(m.ExitCode, -1);
    EXPECT_EQ(m.FinishedAt, clock_.Now());
    EXPECT_EQ(publishedStatus(m), "failed");
  }
  EXPECT_TRUE(status(ids[0]).StartedAt);
  // The older waiting job goes first; the other is back in the queue.
  runner_->WaitStarted(1);
  EXPECT_EQ(runner_->Started(), std::vector<std::string>{ids[2]});
  auto cancelled = engine.Cancel(ids[3]);
  ASSERT_FALSE(cancelled.error) << cancelled.error->message();
  EXPECT_EQ(cancelled.record->Error, "cancelled before execution");
  EXPECT_EQ(ReadFileOrError(jobDir(selftest) + "/zavik-job.json"), selftestRecord);
  EXPECT_EQ(ReadFileOrError(elsewhere + "/zavik-job.json"), foreignRecord);
  EXPECT_FALSE(sys::Exists(jobDir(".partial-job-fastp-20250301T141502.123456789Z")));
  EXPECT_FALSE(sys::Exists(jobDir(ids[0]) + "/zavik-job.json.tmp.k1ll3d00"));
  EXPECT_TRUE(sys::Exists(jobDir(ids[0]) + "/out.tmp.k1ll3d00"));
}

TEST_F(FakeSystemEngineTest, StartsWithAnEmptyQueueWhenJobsStorageIsUnusable) {
  const std::string id = submit(*offline(), makeRequest(1, kMiB, kMiB));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(storage::ClearRole(dataDir(), "jobs"));
  Engine& engine = startFake();
  ASSERT_TRUE(storage::SaveRole(dataDir(), "jobs", jobsDir(), env()));
  tick();
  EXPECT_EQ(status(id).Status, "queued");  // never queued, so never admitted
  auto lost = engine.Cancel(id);
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error->message(), "job is not queued or running");
  ASSERT_TRUE(lost.record);
  EXPECT_EQ(lost.record->Status, "queued");
}

// The daemon's stop ends a running job without recording an end, unlike a
// cancel: the job stays "running" on disk, and the next start marks it
// failed.
TEST_F(FakeSystemEngineTest, DaemonStopLeavesTheRunningJobToTheNextStart) {
  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 1));
  Engine& engine = startFake();
  const std::string id = submit(engine, makeRequest(1, kMiB, kMiB));
  ASSERT_FALSE(id.empty());
  tick();
  runner_->WaitStarted(1);
  daemon_.request_stop();
  engine_.reset();  // joins the job's thread
  EXPECT_EQ(recordJson(id)["status"], "running");

  daemon_ = std::stop_source();
  startFake();
  Metadata m = status(id);
  EXPECT_EQ(m.Status, "failed");
  EXPECT_EQ(m.Error, "daemon restarted during job execution");
}

// A job the runner can still follow (it runs elsewhere, as in Slurm) is
// followed again after a restart with its reservation held, and ends as
// the runner says; the leftovers of one it cannot follow are ended before
// it is failed.
TEST_F(FakeSystemEngineTest, RestartFollowsJobsTheRunnerCanResume) {
  auto before = offline();
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) ids.push_back(submit(*before, makeRequest(2, kGiB, kMiB)));
  ASSERT_FALSE(HasFailure());
  for (const auto& id : ids) {
    editRecord(id, [](Json& j) {
      j["status"] = "running";
      j["started_at"] = "2025-03-01T14:15:02Z";
    });
  }
  before.reset();

  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 2));
  Engine& engine = startFake({ids[0]});
  runner_->WaitStarted(1);
  EXPECT_EQ(runner_->Started(), std::vector<std::string>{"resumed:" + ids[0]});
  EXPECT_EQ(runner_->Ended(), std::vector<std::string>{ids[1]});
  EXPECT_EQ(status(ids[1]).Status, "failed");
  Load now = engine.CurrentLoad();
  EXPECT_EQ(now.Running, 1u);
  EXPECT_EQ(now.Threads, 2);
  Metadata followed = status(ids[0]);
  EXPECT_EQ(followed.Status, "running");
  EXPECT_EQ(FormatRFC3339(*followed.StartedAt), "2025-03-01T14:15:02Z");

  runner_->Finish(ids[0]);
  ASSERT_TRUE(Eventually([&] { return status(ids[0]).Status == "completed"; }, 10s));
  EXPECT_EQ(engine.CurrentLoad().Running, 0u);
}

// While the node drains, submissions queue and a running job runs to its
// end, but nothing is admitted; a resume admits at once, without a tick.
TEST_F(FakeSystemEngineTest, DrainingAdmitsNothingUntilResumed) {
  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 2));
  Engine& engine = startFake();
  EXPECT_FALSE(engine.Draining());
  const std::string running = submit(engine, makeRequest(1, kMiB, kMiB));
  runner_->WaitStarted(1);

  ASSERT_TRUE(engine.SetDraining(true));
  EXPECT_TRUE(engine.Draining());
  const Time since = clock_.Now();
  EXPECT_EQ(ReadFileOrError(dataDir() + "/drain.json"),
            "{\n  \"draining\": true,\n  \"since\": \"" + FormatRFC3339Nano(since) + "\"\n}\n");
  const std::string waiting = submit(engine, makeRequest(1, kMiB, kMiB));
  ASSERT_FALSE(HasFailure());
  tick();
  runner_->Finish(running);
  EXPECT_EQ(waitEnded(running).Status, "completed");
  tick();
  tick();  // the pass after the end released its reservation
  EXPECT_EQ(runner_->Started(), std::vector<std::string>{running});
  EXPECT_EQ(status(waiting).Status, "queued");
  EXPECT_EQ(engine.CurrentLoad().Queued, 1);

  // Draining again keeps the time it began.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(engine.SetDraining(true));
  EXPECT_NE(ReadFileOrError(dataDir() + "/drain.json").find(FormatRFC3339Nano(since)),
            std::string::npos);

  ASSERT_TRUE(engine.SetDraining(false));
  EXPECT_FALSE(engine.Draining());
  EXPECT_EQ(ReadFileOrError(dataDir() + "/drain.json"), "{\n  \"draining\": false\n}\n");
  runner_->WaitStarted(2);  // the scheduler's clock has not moved
  EXPECT_EQ(runner_->Started().back(), waiting);
}

// The state is read back at start. A file that cannot be read or decoded
// keeps the node draining, the safe side; a state that cannot be stored is
// not taken.
TEST_F(FakeSystemEngineTest, TheDrainStateOutlivesARestart) {
  const std::string path = dataDir() + "/drain.json";
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // absent: no file
    bool draining;
    const char* why;  // after "decode PATH: " in the line logged at start
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, nullptr},
      {"resumed", R"({"draining": false})", false, nullptr},
      {"draining", R"({"draining": true, "since": "2026-03-01T14:15:02Z"})", true, nullptr},
      {"cut short", R"({"draining": fa)", true, "unexpected end of JSON input"},
      {"not a boolean", R"({"draining": "no"})", true,
       "json: cannot unmarshal string into field DrainState.draining of type bool"},
      {"no value", "{}", true, "no \"draining\" value"},
      {"a bad time", R"({"draining": false, "since": "yesterday"})", true,
       "parsing time \"yesterday\" as RFC 3339: not a valid time"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    if (c.contents) {
      ASSERT_TRUE(sys::WriteFileAtomic(path, *c.contents));
    }
    ::testing::internal::CaptureStderr();
    Engine& engine = startFake();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine.Draining(), c.draining) << c.name;
    const std::string line = "cannot read the drain state: decode " + path + ": ";
    if (c.why) {
      EXPECT_NE(log.find(line + c.why), std::string::npos) << c.name << ": " << log;
    } else {
      EXPECT_EQ(log.find("drain state"), std::string::npos) << c.name << ": " << log;
    }
    // The file is left for the administrator to see.
    if (c.contents) {
      EXPECT_EQ(ReadFileOrError(path), *c.contents) << c.name;
    }
    engine_.reset();
  }

  // Drained, then restarted: the queued job still waits.
  std::filesystem::remove(path);
  ASSERT_TRUE(startFake().SetDraining(true));
  const std::string id = submit(*engine_, makeRequest(1, kMiB, kMiB));
  ASSERT_FALSE(id.empty());
  engine_.reset();
  Engine& again = startFake();
  EXPECT_TRUE(again.Draining());
  tick();
  EXPECT_TRUE(runner_->Started().empty());
  EXPECT_EQ(status(id).Status, "queued");

  // A directory in the file's place: unreadable, so draining, and no write
  // gets through; the state stays as it was.
  engine_.reset();
  std::filesystem::remove(path);
  ASSERT_TRUE(sys::MkdirAll(path));
  Engine& blocked = startFake();
  EXPECT_TRUE(blocked.Draining());
  auto resumed = blocked.SetDraining(false);
  ASSERT_FALSE(resumed);
  EXPECT_NE(resumed.error().message().find(path), std::string::npos)
      << resumed.error().message();
  EXPECT_TRUE(blocked.Draining());
  tick();
  EXPECT_TRUE(runner_->Started().empty());
}

}  // namespace
}  // namespace zavik::jobengine
