/*
 * Prepares a real or simulated machine for the engine's tests and supplies the doubles that drive
 * an engine through them. Setup goes from volume to storage roles, policy, tool manifest and
 * image, since the pull at the end runs on what came before. Engines and tests then meet on disk:
 * status checks build a fresh, unstarted Engine over the same data directory and manifest, so they
 * report what was stored, not what a running engine holds in memory. FakeRunner is the exception,
 * handing events between job threads and the test under one mutex and one condition variable.
 */
#include "jobengine/testing/engine_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "storage/roles.h"
#include "sys/file.h"
#include "tools/manifest.h"
#include "workspace/workspace.h"

namespace zavik::jobengine::testing {

namespace {

constexpr char kSource[] = "docker://registry.example.org/biocontainers/fastp:0.23.4--h5f740d0_0";

// The Apptainer of the fake system: the stand-in, started without a PATH
// of its own.
Result<sys::ProcessResult> standinApptainer(const sys::Command& cmd, std::stop_token stop) {
  sys::Command standin = cmd;
  standin.argv[0] = ZAVIK_APPTAINER_STANDIN;
  return sys::SystemProcesses().Run(standin, stop);
}

}  // namespace

// At the end of the data k is 0, which is the end-of-input answer. A failing read hands out
// nothing, not even the bytes below the limit: with 100 bytes, failAfter 50 and reads of 32, the
// first returns 32, the second would reach 64 and fails, and consumed() stays 32.
Result<size_t> StringInput::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  if (failAfter_ && pos_ + k > *failAfter_) return Fail("read upload: connection reset by peer");
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string fastqReads(int n) {
  static constexpr char kBases[] = "ACGT";
  std::string out;
  // The fixed seed makes the text depend on n alone, so repeated calls give identical input.
  uint32_t x = 12345;
  for (int i = 0; i < n; ++i) {
    std::string seq;
    for (int j = 0; j < 60; ++j) {
      // Unsigned arithmetic wraps modulo 2^32 here. The base comes from bits 16 and 17 because the
      // lowest two bits of such a generator repeat after at most four steps.
      x = x * 1103515245u + 12345u;
      seq.push_back(kBases[(x >> 16) & 3]);
    }
    // The quality line must be as long as the sequence, 60 characters. The first record takes 131
    // bytes: 7 for the name line, 61 for the bases, 2 for the plus line and 61 for the qualities.
    out += "@read" + std::to_string(i) + "\n" + seq + "\n+\n" + std::string(60, 'I') + "\n";
  }
  return out;
}

RunOutcome FakeRunner::Run(std::stop_token job, const Metadata& m) { return wait(job, m.ID, m.ID); }

// Only the listed name gets the prefix; the wait still uses the plain ID, so Finish(id) ends a
// resumed run too.
RunOutcome FakeRunner::Resume(std::stop_token job, const Metadata& m) {
  return wait(job, m.ID, "resumed:" + m.ID);
}

RunOutcome FakeRunner::wait(std::stop_token job, const std::string& id, const std::string& listed) {
  std::unique_lock lock(mu_);
  // Recorded before waiting, so WaitStarted can see a run that is still blocked; it waits on the
  // same condition variable, hence the notification.
  started_.push_back(listed);
  cv_.notify_all();
  // The predicate is tested before sleeping, so an outcome set before the run started returns at
  // once. It also decides the result after a stop request: if an outcome is already there, it wins
  // over the cancellation.
  if (!cv_.wait(lock, job, [&] { return finish_.contains(id); })) {
    return {-1, Errorf("context canceled")};
  }
  return finish_.at(id);
}

void FakeRunner::EndLeftovers(const Metadata& m) {
  std::lock_guard lock(mu_);
  ended_.push_back(m.ID);
}

void FakeRunner::Break(const std::string& id, std::string reason) {
  std::lock_guard lock(mu_);
  broken_[id] = std::move(reason);
}

std::optional<std::string> FakeRunner::LimitBroken(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = broken_.find(id);
  if (it == broken_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeRunner::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

// The outcome stays in the map, so a later run of the same ID ends immediately with it, and a
// second call replaces it for runs that have not returned yet. All waiters are woken because each
// waits for its own ID, and waking just one could pick the wrong run.
void FakeRunner::Finish(const std::string& id, RunOutcome outcome) {
  std::lock_guard lock(mu_);
  finish_.insert_or_assign(id, std::move(outcome));
  cv_.notify_all();
}

std::vector<std::string> FakeRunner::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

// Counts starts since the runner was made, resumed ones included, not the runs active now. A
// timeout is a non-fatal failure, so the caller carries on.
void FakeRunner::WaitStarted(size_t n) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::minutes(2), [&] { return started_.size() >= n; })) {
    ADD_FAILURE() << "only " << started_.size() << " of " << n << " runs started";
  }
}

resources::Policy makePolicy(int64_t threads, uint64_t memory, uint64_t storage,
                             int64_t maxJobs) {
  resources::Policy p;
  p.Configured = true;
  p.CPUThreads = threads;
  p.MemoryBytes = memory;
  p.StorageBytes = storage;
  p.MaxConcurrentJobs = maxJobs;
  return p;
}

SubmitRequest makeRequest(int64_t threads, uint64_t memory, uint64_t storage,
                          std::string fileName) {
  SubmitRequest r;
  r.threads = threads;
  r.memory_bytes = memory;
  r.storage_bytes = storage;
  r.file_name = std::move(fileName);
  return r;
}

// fakeSystem_ must be decided before this runs, which is why the derived fixture sets it in its
// constructor. A failed ASSERT leaves SetUp at once, and GoogleTest then skips the test body.
void EngineTest::SetUp() {
  if (fakeSystem_) {
    auto volume = std::make_unique<zavik::testing::FakeVolume>();
    programs_.programs["findmnt"] = volume->Findmnt();
    programs_.programs["apptainer"] = standinApptainer;
    fs_ = std::move(volume);
  } else {
    zavik::testing::LoopMount::Options options;
    options.size_bytes = 6 * kGiB;  // sparse: room for the default 4 GiB reservation
    auto fs = zavik::testing::LoopMount::Create(options);
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
  }
  for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
    std::string dir = volume() + "/" + role;
    ASSERT_TRUE(sys::MkdirAll(dir));
    auto saved = storage::SaveRole(dataDir(), role, dir, env());
    ASSERT_TRUE(saved) << role << ": " << saved.error().message();
  }
  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 2));
  if (!fakeSystem_) apptainer_ = std::make_unique<zavik::testing::FakeApptainer>();
  image_ = pullFastp("0.23.4");
  // pullFastp returns a value and so cannot use ASSERT itself; it reports a failed pull with an
  // empty record, which is made fatal here.
  ASSERT_FALSE(image_.SHA256.empty());
}

std::string EngineTest::volume() const { return fs_->MountPoint(); }

// The result points into the fixture (clock_, space_), so no engine may outlive it. The cast is
// needed because this method is const while the environment takes a mutable clock.
sys::Env EngineTest::env(bool fakeClock) const {
  sys::Env e = fakeSystem_ ? programs_.MakeEnv() : sys::Env{};
  if (fakeClock) e.clock = const_cast<zavik::testing::FakeClock*>(&clock_);
  if (fakeSpace_) e.space = &space_;
  return e;
}

// The fatal assertion ends only this function; a calling test continues unless it checks for the
// failure.
void EngineTest::setPolicy(const resources::Policy& p) {
  auto saved = resources::Save(dataDir(), p);
  ASSERT_TRUE(saved) << saved.error().message();
}

// The manifest is written to disk for the engines, while the pull uses the same manifest from
// memory.
containers::ImageRecord EngineTest::pullFastp(const std::string& version) {
  auto manifest =
      zavik::testing::MakeManifest({zavik::testing::MakeTool("fastp", kSource, version)});
  EXPECT_TRUE(sys::WriteFileAtomic(manifestPath(), EncodeIndented(tools::ToJson(manifest))));
  auto pulled = containers::Pull({}, dataDir(), manifest, "fastp", env());
  EXPECT_TRUE(pulled) << pulled.error().message();
  return pulled ? *pulled : containers::ImageRecord{};
}

void EngineTest::setEnv(const std::string& name, const std::string& value) {
  env_.push_back(std::make_unique<zavik::testing::ScopedEnv>(name, value));
}

Engine& EngineTest::start() {
  // Assigning destroys any previous engine before the new one is started. The stop token comes
  // from daemon_, so once that has been asked to stop, another start needs a new stop source.
  engine_ = std::make_unique<Engine>(dataDir(), manifestPath(), env());
  auto started = engine_->Start(daemon_.get_token());
  EXPECT_TRUE(started) << started.error().message();
  return *engine_;
}

Engine& EngineTest::startFake(std::set<std::string> resumable, const Gate* gate) {
  auto runner = std::make_unique<FakeRunner>(std::move(resumable));
  // Taken before ownership moves into the engine; the pointer is valid only while that engine
  // exists.
  runner_ = runner.get();
  engine_ =
      std::make_unique<Engine>(dataDir(), manifestPath(), std::move(runner), env(true), gate);
  auto started = engine_->Start(daemon_.get_token());
  EXPECT_TRUE(started) << started.error().message();
  // The first pass runs at once; the scheduler then waits for its tick,
  // beside the overseer.
  EXPECT_TRUE(clock_.WaitForSleepers(2));
  return *engine_;
}

// Needs an engine from startFake, since one from start() does not use clock_. Both sleepers must
// be waiting before the clock moves, which startFake and the previous tick ensure.
void EngineTest::tick() {
  clock_.Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(clock_.WaitForSleepers(2));
}

std::unique_ptr<Engine> EngineTest::offline() const {
  return std::make_unique<Engine>(dataDir(), manifestPath(), env());
}

std::string EngineTest::submit(Engine& engine, const SubmitRequest& request,
                               const std::string& content) {
  StringInput input(content);
  auto m = engine.SubmitFastp(input, request);
  if (!m) {
    ADD_FAILURE() << "submit " << request.file_name << ": " << m.error().message();
    return "";
  }
  return m->ID;
}

Metadata EngineTest::status(const std::string& id) const {
  auto m = Engine(dataDir(), manifestPath(), env()).Status(id);
  if (!m) {
    ADD_FAILURE() << "status " << id << ": " << m.error().message();
    return {};
  }
  return *m;
}

// A missing record and one that does not parse both give null without failing the test.
Json EngineTest::recordJson(const std::string& id) const {
  auto text = sys::ReadFile(jobDir(id) + "/zavik-job.json");
  if (!text) return nullptr;
  auto doc = ParseJson(*text);
  return doc ? *doc : Json(nullptr);
}

std::string EngineTest::ownRecord(const std::string& id) const {
  return dataDir() + "/job-records/" + id + ".json";
}

// The edit starts from the published copy and then overwrites both, so any difference in the
// node's own copy is lost.
void EngineTest::editRecord(const std::string& id, const std::function<void(Json&)>& edit) {
  Json doc = recordJson(id);
  ASSERT_TRUE(doc.is_object()) << id;
  edit(doc);
  for (const std::string& path : {jobDir(id) + "/zavik-job.json", ownRecord(id)}) {
    ASSERT_TRUE(sys::WriteFileAtomic(path, EncodeIndented(doc)));
  }
}

// A failed status read is retried, as the record may not be there yet, and m keeps the last one
// read for the failure message. The deadline uses the real clock because clock_ moves only when
// the test advances it.
Metadata EngineTest::waitFor(const std::string& id,
                             const std::function<bool(const Metadata&)>& pred) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  Metadata m;
  for (;;) {
    auto got = Engine(dataDir(), manifestPath(), env()).Status(id);
    if (got) {
      m = *got;
      if (pred(m)) return m;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "job " << id << " stuck in status \"" << m.Status << "\" (error \""
                    << m.Error << "\")";
      return m;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Polling every 50 ms can miss a short-lived status: if a job passes through it in 10 ms, this may
// wait the full two minutes and fail. Wait for a status that lasts.
Metadata EngineTest::waitStatus(const std::string& id, const std::string& status) const {
  return waitFor(id, [&](const Metadata& m) { return m.Status == status; });
}

Metadata EngineTest::waitEnded(const std::string& id) const {
  return waitFor(id, [](const Metadata& m) { return IsTerminal(m.Status); });
}

// An error is returned in angle brackets, so a comparison with a status fails and shows the
// reason.
std::string EngineTest::publishedStatus(const Metadata& m) const {
  auto published = workspace::GetJob(dataDir(), m.WorkspaceID, m.ProjectID, m.ID, env());
  return published ? published->Status : "<" + published.error().message() + ">";
}

// A directory that cannot be opened gives an empty list. Sorting is needed because directory
// iteration has no specified order.
std::vector<std::string> EngineTest::jobsDirEntries() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(jobsDir(), ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zavik::jobengine::testing
