// What a running job can do to mislead or outgrow the node: rewrite the
// record in its directory (it is the container's /work), fill its storage
// beyond its reservation, break a limit its runner holds it to. The node
// decides by its own copy of each record and ends jobs that outgrow what
// they reserved.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobengine/engine.h"
#include "jobengine/testing/engine_fixture.h"
#include "jobs/jobs.h"
#include "sys/file.h"
#include "testing/files.h"
#include "testing/processes.h"

namespace zavik::jobengine {
namespace {

using testing::FakeSystemEngineTest;
using testing::kGiB;
using testing::kMiB;
using testing::makePolicy;
using testing::makeRequest;
using zavik::testing::Eventually;
using namespace std::chrono_literals;

struct Forgery {
  const char* name;
  // Replaces the record at path as the job would.
  void (*forge)(const std::string& path);
};

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::remove(path);
  std::ofstream(path) << text;
}

const Forgery kForgeries[] = {
    {"completed",
     [](const std::string& p) {
       auto text = zavik::testing::ReadFileOrError(p);
       auto doc = ParseJson(text);
       (*doc)["status"] = "completed";
       (*doc)["exit_code"] = 0;
       writeText(p, EncodeIndented(*doc));
     }},
    {"queued",
     [](const std::string& p) {
       auto doc = ParseJson(zavik::testing::ReadFileOrError(p));
       (*doc)["status"] = "queued";
       writeText(p, EncodeIndented(*doc));
     }},
    {"garbage", [](const std::string& p) { writeText(p, "{\"status\": "); }},
    {"fifo",
     [](const std::string& p) {
       std::filesystem::remove(p);
       ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
     }},
};

std::string listedStatus(Engine& engine, const std::string& dataDir, const sys::Env& env,
                         const std::string& id) {
  auto list = jobs::List(dataDir, env);
  if (!list) return "list: " + list.error().message();
  engine.ShowUnsaved(*list);
  for (const auto& job : *list) {
    if (job.ID == id) return job.Status;
  }
  return "not listed";
}

// Each forgery of a running job's record, once for a job then cancelled
// and once for a job the daemon's kill -9 leaves: status, listing, cancel
// and recovery go by the node's copy; after either end the job directory
// shows the node's record again, as a regular file; nothing runs twice.
TEST_F(FakeSystemEngineTest, ARecordTheJobRewritesDecidesNothing) {
  const size_t n = std::size(kForgeries);
  setPolicy(makePolicy(64, 64 * kGiB, 100 * kGiB, static_cast<int64_t>(2 * n)));
  Engine& engine = startFake();
  std::vector<std::string> cancelled, interrupted;
  for (size_t i = 0; i < n; ++i) {
    cancelled.push_back(submit(engine, makeRequest(1, kMiB, kMiB)));
    interrupted.push_back(submit(engine, makeRequest(1, kMiB, kMiB)));
  }
  ASSERT_FALSE(HasFailure());
  runner_->WaitStarted(2 * n);
  for (size_t i = 0; i < n; ++i) {
    for (const auto& id : {cancelled[i], interrupted[i]}) {
      kForgeries[i].forge(jobDir(id) + "/zavik-job.json");
      EXPECT_EQ(status(id).Status, "running") << kForgeries[i].name;
      EXPECT_EQ(listedStatus(engine, dataDir(), env(), id), "running") << kForgeries[i].name;
    }
    auto c = engine.Cancel(cancelled[i]);
    EXPECT_FALSE(c.error) << kForgeries[i].name << ": " << c.error->message();
  }
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(Eventually([&] { return status(cancelled[i]).Status == "cancelled"; }, 10s))
        << kForgeries[i].name;
    EXPECT_EQ(recordJson(cancelled[i])["status"], "cancelled") << kForgeries[i].name;
  }

  // kill -9: nothing is written at the stop; the next start decides.
  daemon_.request_stop();
  engine_.reset();
  daemon_ = std::stop_source();
  startFake();
  for (size_t i = 0; i < n; ++i) {
    const std::string& id = interrupted[i];
    Metadata m = status(id);
    EXPECT_EQ(m.Status, "failed") << kForgeries[i].name;
    EXPECT_EQ(m.Error, "daemon restarted during job execution") << kForgeries[i].name;
    EXPECT_EQ(recordJson(id)["status"], "failed") << kForgeries[i].name;
    EXPECT_EQ(recordJson(cancelled[i])["status"], "cancelled") << kForgeries[i].name;
  }
  auto ended = runner_->Ended();
  EXPECT_EQ(ended.size(), n);  // each interrupted job's leftovers, none twice
  tick();
  EXPECT_TRUE(runner_->Started().empty());  // nothing ran again
}

// Every overseer pass measures the running jobs: one whose directory holds
// more than its storage_bytes, and one whose runner reports a broken
// limit, fail with the reason; a job within its reservation runs on.
TEST_F(FakeSystemEngineTest, TheOverseerEndsJobsThatOutgrowTheirReservation) {
  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 3));
  Engine& engine = startFake();
  const std::string big = submit(engine, makeRequest(1, kMiB, 4 * kMiB));
  const std::string forks = submit(engine, makeRequest(1, kMiB, 4 * kMiB));
  const std::string fine = submit(engine, makeRequest(1, kMiB, 4 * kMiB));
  ASSERT_FALSE(HasFailure());
  runner_->WaitStarted(3);
  ASSERT_TRUE(sys::MkdirAll(jobDir(big) + "/deep"));
  {
    std::ofstream out(jobDir(big) + "/deep/output.fastq", std::ios::binary);
    std::string chunk(1 << 20, 'A');
    for (int i = 0; i < 5; ++i) out << chunk;
  }
  std::ofstream(jobDir(fine) + "/output.fastq") << "small";
  runner_->Break(forks, "task limit: the job reached its limit of 64 tasks");

  engine.Oversee();
  ASSERT_TRUE(Eventually([&] { return status(big).Status == "failed"; }, 10s));
  ASSERT_TRUE(Eventually([&] { return status(forks).Status == "failed"; }, 10s));
  Metadata m = status(big);
  EXPECT_TRUE(m.Error.starts_with("storage exceeded: the job's directory holds at least "))
      << m.Error;
  EXPECT_NE(m.Error.find("more than its storage_bytes of 4194304"), std::string::npos) << m.Error;
  EXPECT_EQ(status(forks).Error, "task limit: the job reached its limit of 64 tasks");
  EXPECT_EQ(status(fine).Status, "running");
  engine.Oversee();
  EXPECT_EQ(status(fine).Status, "running");
  runner_->Finish(fine);
  ASSERT_TRUE(Eventually([&] { return status(fine).Status == "completed"; }, 10s));
}

// A queued job waits while the jobs filesystem lacks the space it may
// still write beside what the running jobs may still write, and starts
// once a running job's end frees its share.
TEST_F(FakeSystemEngineTest, AdmissionWaitsForTheSpaceAReservationNeeds) {
  fakeSpace_ = true;
  space_.filesystems["/"] = {.total_bytes = 100 * kGiB, .available_bytes = 15 * kGiB};
  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 2));
  Engine& engine = startFake();
  const std::string a = submit(engine, makeRequest(1, kMiB, 10 * kGiB));
  ASSERT_FALSE(a.empty());
  runner_->WaitStarted(1);
  const std::string b = submit(engine, makeRequest(1, kMiB, 10 * kGiB));
  ASSERT_FALSE(b.empty());
  tick();
  tick();
  EXPECT_EQ(runner_->Started(), std::vector<std::string>{a});
  EXPECT_EQ(status(b).Status, "queued");

  runner_->Finish(a);
  runner_->WaitStarted(2);
  EXPECT_EQ(runner_->Started(), (std::vector<std::string>{a, b}));
}

}  // namespace
}  // namespace zavik::jobengine
