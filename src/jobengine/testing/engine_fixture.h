// Fixtures shared by the engine's tests: a data directory whose "jobs",
// "workspace", "containers" and "cache" roles are directories on one
// volume, a resource policy, a tool manifest pinning fastp, and that image
// pulled through Apptainer. Engines run fastp through the Apptainer
// stand-in, or hand their jobs to a FakeRunner on a FakeClock.
//
// EngineTest's volume is a loop-mounted filesystem and its programs are the
// machine's, with a recording "apptainer" running the stand-in first on PATH
// (root is needed). FakeSystemEngineTest's volume is a FakeVolume (a plain
// temporary directory) and the engine's programs come from a
// FakeProcessRunner: findmnt names the volume, "apptainer" runs the
// stand-in, any other program is missing. No root, no mount.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "containers/images.h"
#include "jobengine/engine.h"
#include "resources/resources.h"
#include "testing/apptainer.h"
#include "testing/fake_clock.h"
#include "testing/fake_processes.h"
#include "testing/fake_space.h"
#include "testing/loop_mount.h"
#include "testing/volume.h"

namespace zavik::jobengine::testing {

inline constexpr uint64_t kMiB = 1ull << 20;
inline constexpr uint64_t kGiB = 1ull << 30;

// Submission input from memory. With failAfter set, the read that would go
// past that many bytes fails instead.
class StringInput : public InputStream {
 public:
  explicit StringInput(std::string data, std::optional<size_t> failAfter = std::nullopt)
      : data_(std::move(data)), failAfter_(failAfter) {}
  Result<size_t> Read(char* buf, size_t n) override;
  // How many bytes were handed out.
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::optional<size_t> failAfter_;
  size_t pos_ = 0;
};

// A FASTQ text of n reads of 60 bases.
std::string fastqReads(int n);

// A runner that starts nothing: each run waits until the test ends it with
// Finish or the job is stopped (then it answers as a killed process does:
// -1 and "context canceled"). It keeps the order in which jobs started.
class FakeRunner : public JobRunner {
 public:
  // The jobs an earlier daemon left running that this runner can follow.
  explicit FakeRunner(std::set<std::string> resumable = {}) : resumable_(std::move(resumable)) {}
  RunOutcome Run(std::stop_token job, const Metadata& m) override;
  // Follows a resumable job as Run runs one; it is listed as "resumed:ID".
  bool Resumable(const Metadata& m) override { return resumable_.contains(m.ID); }
  RunOutcome Resume(std::stop_token job, const Metadata& m) override;
  void EndLeftovers(const Metadata& m) override;
  // The jobs whose leftovers were ended, in order.
  std::vector<std::string> Ended() const;
  // Ends the run of id with outcome, now or as soon as it starts.
  void Finish(const std::string& id, RunOutcome outcome = {0, std::nullopt});
  // The IDs of the jobs started so far, in order.
  std::vector<std::string> Started() const;
  // From now on LimitBroken(id) answers reason.
  void Break(const std::string& id, std::string reason);
  std::optional<std::string> LimitBroken(const std::string& id) override;
  // Waits until n runs have started; fails the test after two minutes.
  void WaitStarted(size_t n) const;

 private:
  RunOutcome wait(std::stop_token job, const std::string& id, const std::string& listed);

  const std::set<std::string> resumable_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<std::string> started_;
  std::vector<std::string> ended_;
  std::map<std::string, RunOutcome> finish_;
  std::map<std::string, std::string> broken_;
};

resources::Policy makePolicy(int64_t threads, uint64_t memory, uint64_t storage,
                             int64_t maxJobs);

// A reservation of threads, memory and storage, without a GPU.
inline Resources res(int64_t threads, uint64_t memory = kGiB, uint64_t storage = kGiB) {
  return {.Threads = threads, .MemoryBytes = memory, .StorageBytes = storage, .GPU = false};
}

// A request for a plain FASTQ input.
SubmitRequest makeRequest(int64_t threads, uint64_t memory, uint64_t storage,
                          std::string fileName = "reads.fastq");

class EngineTest : public ::testing::Test {
 protected:
  // Fails the test (fatally) when the filesystem, the roles or the image
  // cannot be set up. The policy is 8 threads, 16 GiB, 100 GiB, 2 jobs.
  void SetUp() override;

  std::string dataDir() const { return tmp_.Sub("data"); }
  std::string manifestPath() const { return tmp_.Sub("tools.json"); }
  // Where the roles' directories are.
  std::string volume() const;
  std::string jobsDir() const { return volume() + "/jobs"; }
  std::string jobDir(const std::string& id) const { return jobsDir() + "/" + id; }

  void setPolicy(const resources::Policy& p);
  // Pins fastp at this container version in the manifest and pulls it.
  containers::ImageRecord pullFastp(const std::string& version);
  // Sets an environment variable until the end of the test.
  void setEnv(const std::string& name, const std::string& value);
  // Makes every run through the stand-in last ten minutes, until stopped.
  void holdRuns() { setEnv("ZAVIK_STANDIN_SLEEP", "600"); }

  // The environment the test's engines run on: the machine's, or
  // programs_ in a fake system; with fakeClock its clock is clock_.
  sys::Env env(bool fakeClock = false) const;

  // Creates and starts the engine under test (engine_), running fastp
  // through the stand-in on the system clock.
  Engine& start();
  // The same engine running jobs on runner_ and clock_ (the runner
  // resumes the jobs named in resumable), asking gate when one is given.
  Engine& startFake(std::set<std::string> resumable = {}, const Gate* gate = nullptr);
  // Moves clock_ over one scheduler tick and waits until the scheduler has
  // made its pass and sleeps again: afterwards, what it did not start in
  // that pass was not admitted.
  void tick();
  // An engine that is never started: it submits for a daemon that stops
  // before running anything.
  std::unique_ptr<Engine> offline() const;

  // Submits content; returns the job ID, or "" after failing the test.
  std::string submit(Engine& engine, const SubmitRequest& request,
                     const std::string& content = fastqReads(8));
  Metadata status(const std::string& id) const;
  Json recordJson(const std::string& id) const;
  // The node's own copy of the record, in the data directory.
  std::string ownRecord(const std::string& id) const;
  // Rewrites the record through its JSON form, both the published copy and
  // the node's own, as an earlier daemon would have left them.
  void editRecord(const std::string& id, const std::function<void(Json&)>& edit);
  // Polls the record until pred holds; fails the test after two minutes.
  Metadata waitFor(const std::string& id, const std::function<bool(const Metadata&)>& pred) const;
  Metadata waitStatus(const std::string& id, const std::string& status) const;
  // Waits until the record shows a terminal status.
  Metadata waitEnded(const std::string& id) const;
  // The job's status in its project's manifest.
  std::string publishedStatus(const Metadata& m) const;
  // The names in the jobs directory.
  std::vector<std::string> jobsDirEntries() const;

  bool fakeSystem_ = false;  // set by FakeSystemEngineTest
  // When set before the engine starts, the environment's filesystem space
  // is space_'s.
  bool fakeSpace_ = false;
  mutable zavik::testing::FakeSpace space_;
  zavik::testing::TempDir tmp_{"jobengine"};
  // In a fake system: findmnt names fs_ for every path, and "apptainer" is
  // the stand-in.
  mutable zavik::testing::FakeProcessRunner programs_;
  std::unique_ptr<zavik::testing::Volume> fs_;
  std::unique_ptr<zavik::testing::FakeApptainer> apptainer_;
  containers::ImageRecord image_;  // the fastp image pulled by SetUp
  std::vector<std::unique_ptr<zavik::testing::ScopedEnv>> env_;
  zavik::testing::FakeClock clock_;
  FakeRunner* runner_ = nullptr;  // owned by engine_ after startFake
  std::stop_source daemon_;
  std::unique_ptr<Engine> engine_;  // last: stopped before everything above
};

class FakeSystemEngineTest : public EngineTest {
 protected:
  FakeSystemEngineTest() { fakeSystem_ = true; }
};

}  // namespace zavik::jobengine::testing
