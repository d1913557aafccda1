#include "jobengine/engine.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "jobs/jobs.h"
#include "metrics/metrics.h"
#include "resources/resources.h"
#include "storage/storage.h"
#include "sys/file.h"
#include "sys/link.h"
#include "sys/tree_usage.h"
#include "workspace/workspace.h"

namespace zavik::jobengine {

namespace {

// The names of the entries of dir that are directories themselves (symbolic
// links are not followed), in ascending order. Directories a broken
// submission left half made are removed on the way.
Result<std::vector<std::string>> listJobDirectories(const std::string& root) {
  auto dir = sys::Directory::Open(root);
  if (!dir) return Unexpected(dir.error());
  auto names = sys::ReadDirNames(*dir);
  if (!names) return Unexpected(names.error());
  std::vector<std::string> out;
  for (const auto& name : *names) {
    auto info = sys::Lstat(*dir, name);
    if (!info || !info->IsDir() || name == jobs::kNodeDir) continue;
    if (name.starts_with(jobs::kPartialPrefix)) {
      std::error_code ec;
      std::filesystem::remove_all(sys::JoinPath(root, name), ec);
      if (ec) {
        Logf("job engine: cannot remove the unfinished submission {}: {}",
             sys::JoinPath(root, name), ec.message());
      } else {
        Logf("job engine: removed the unfinished submission {}", sys::JoinPath(root, name));
      }
      continue;
    }
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The line of a job's end: "job ID: completed after 12.3s, exit code 0",
// then ": " and the record's error when it has one. The span, from the
// start to the end of the run, only for a job whose run ended here.
void logEnd(const Metadata& m, bool ran) {
  std::string span;
  if (ran && m.StartedAt && m.FinishedAt) {
    span = " after " + FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           *m.FinishedAt - *m.StartedAt));
  }
  std::string code = m.ExitCode ? fmt::format("exit code {}", *m.ExitCode) : "no exit code";
  if (m.Error.empty()) {
    Logf("job {}: {}{}, {}", m.ID, m.Status, span, code);
  } else {
    Logf("job {}: {}{}, {}: {}", m.ID, m.Status, span, code, m.Error);
  }
}

// The longest wait between two scheduling passes.
constexpr std::chrono::milliseconds kTick{500};

}  // namespace

Engine::Engine(std::string dataDir, std::string toolsManifest, const sys::Env& env)
    : Engine(dataDir, toolsManifest, std::make_unique<FastpRunner>(dataDir, toolsManifest, env),
             env) {}

Engine::Engine(std::string dataDir, std::string toolsManifest, std::unique_ptr<JobRunner> runner,
               const sys::Env& env, const Gate* gate)
    : dataDir_(std::move(dataDir)),
      toolsManifest_(std::move(toolsManifest)),
      runner_(std::move(runner)),
      env_(env),
      gate_(gate),
      store_(dataDir_, env_),
      scheduler_(*env_.clock, kTick, [this](std::stop_token stop) { pass(stop); }),
      guard_(*env_.clock, kGuardPeriod, [this](std::stop_token) { Oversee(); }) {}

Engine::~Engine() {
  loopStop_.request_stop();
  if (loop_.joinable()) loop_.join();
  if (guardThread_.joinable()) guardThread_.join();
  // Only the loop admits: no job starts any more. A job thread takes mu_
  // as it ends: joined without it.
  threads_.StopAll();
  threads_.JoinAll();
  // A last try, so that a restart does not take a stored end for a job
  // that was still running.
  store_.WriteKept();
}

void Engine::saveOrKeep(const Metadata& m) {
  if (IsTerminal(m.Status)) metrics::CountJobEnd(m.Status);
  (void)store_.SaveOrKeep(m);
}

Result<Metadata> Engine::Status(const std::string& id) { return store_.Load(id); }

void Engine::ShowUnsaved(std::vector<jobs::Job>& list) const {
  // A job not yet ended is shown as the node's copy has it, whatever its
  // directory holds. The engine's lock is taken once for the whole list,
  // the copies are read without it.
  std::vector<jobs::Job*> live;
  {
    std::lock_guard lock(mu_);
    const Load load = plan_.CurrentLoad();
    if (load.Queued + load.Running > 0) {
      for (auto& job : list) {
        if (plan_.IsQueued(job.ID) || plan_.IsRunning(job.ID)) live.push_back(&job);
      }
    }
  }
  for (jobs::Job* job : live) {
    if (auto m = store_.LoadStored(job->ID)) {
      job->Status = m->Status;
      job->Metadata = ToJson(*m);
      job->RecordError.clear();
    }
  }
  store_.ShowKept(list);
}

void Engine::ShowUnsaved(jobs::Job& job) const {
  std::vector<jobs::Job> one{std::move(job)};
  ShowUnsaved(one);
  job = std::move(one.front());
}

Result<void> Engine::Start(std::stop_token daemon) {
  // Before recovery, whose repairs are writes that replace the summaries.
  if (auto r = store_.IndexTasks(); !r) {
    Logf("job engine: cannot list the node's records: {}; the task list holds only the tasks "
         "written from now on",
         r.error().message());
  }
  auto resumed = recover();
  if (!resumed) return Unexpected(resumed.error());
  {
    std::lock_guard lock(mu_);
    for (const auto& id : *resumed) startThreadLocked(id, daemon, std::nullopt);
  }
  loadDrainState();
  // The loop stops with the daemon or with this engine, whichever is first.
  auto stop = std::make_shared<std::stop_callback<std::function<void()>>>(
      daemon, [this] { loopStop_.request_stop(); });
  loop_ = std::jthread([this, stop] {
    scheduler_.Run(loopStop_.get_token());
    stopAll();
  });
  guardThread_ = std::jthread(
      [this, stop] { guard_.Run(loopStop_.get_token(), sys::Loop::First::kAfterPeriod); });
  return {};
}

Result<std::vector<std::string>> Engine::recover() {
  // The whole recovery is one operation: findmnt once per filesystem, not
  // once for each job it reads.
  storage::CheckScope storage_checks(mounts_);
  auto root = jobs::Root(dataDir_, env_);
  // An unusable jobs storage: nothing to repair or queue.
  if (!root) return std::vector<std::string>{};
  auto names = listJobDirectories(*root);
  if (!names) return Unexpected(names.error());
  std::vector<QueuedJob> queued, resumed;
  if (auto own = sys::Directory::Open(dataDir_, kOwnRecordsDir); own) {
    (void)sys::RemoveStaleTemporaries(*own);  // the node's own directory
  }
  for (const auto& name : *names) {
    auto dir = sys::Directory::Open(*root, name);
    if (!dir) continue;
    // A write of the daemon's files cut short by a crash leaves its
    // temporary file.
    (void)jobs::RemoveStaleTemporaries(*dir);
    // The node's copy decides; a job directory it has none of was made by
    // an earlier daemon that kept none, and its record is taken as found.
    const bool owned = store_.Owns(name);
    Result<Metadata> m = owned ? store_.LoadStored(name) : RecordStore::LoadPublished(*dir);
    if (!m) continue;
    if (m->ID != name) {
      Logf("job engine: {} holds the record of another job ({}); left alone",
           dir->PathOf(kRecordFile), Quote(m->ID));
      continue;
    }
    if (!owned) {
      if (auto r = store_.Adopt(*m); !r) {
        Logf("job engine: cannot keep the record of {}: {}; left alone", name, r.error().message());
        continue;
      }
    }
    if (m->Status == kQueued) {
      store_.Republish(*m);
      queued.push_back({m->ID, m->Resources});
    } else if ((m->Status == kPreparing || m->Status == kRunning) && runner_->Resumable(*m)) {
      store_.Republish(*m);
      resumed.push_back({m->ID, m->Resources});
    } else if (m->Status == kPreparing || m->Status == kRunning) {
      // A "failed" record never has a live process of the job behind it.
      runner_->EndLeftovers(*m);
      m->Status = kFailed;
      m->FinishedAt = env_.clock->Now();
      m->ExitCode = -1;
      m->Error = "daemon restarted during job execution";
      (void)store_.Save(*m);
      (void)syncWorkspace(*m);
      logEnd(*m, false);
    } else {
      // Ended: nothing of the job runs any more, and its directory shows
      // the node's record again if something rewrote it.
      store_.Republish(*m);
    }
  }
  // Nothing else runs yet; the lock is taken for the plan's contract.
  std::lock_guard lock(mu_);
  plan_.Requeue(std::move(queued));
  std::vector<std::string> ids;
  for (const auto& job : resumed) {
    Logf("job engine: following {} again, left running by an earlier start", job.id);
    plan_.Adopt(job);
    ids.push_back(job.id);
  }
  return ids;
}

void Engine::loadDrainState() {
  auto state = LoadDrainState(dataDir_);
  if (!state) {
    Logf("job engine: cannot read the drain state: {}; the node stays draining until an "
         "administrator resumes it",
         state.error().message());
    state = DrainState{.Draining = true, .Since = env_.clock->Now()};
  }
  if (state->Draining) Logf("job engine: the node is draining: no queued job is admitted");
  std::lock_guard lock(mu_);
  drainingSince_ = state->Since;
  draining_.store(state->Draining);
}

Result<void> Engine::SetDraining(bool draining) {
  {
    std::lock_guard lock(mu_);
    DrainState next{.Draining = draining};
    if (draining) {
      next.Since = draining_.load() && !IsZero(drainingSince_) ? drainingSince_ : env_.clock->Now();
    }
    if (auto r = SaveDrainState(dataDir_, next); !r) return r;
    drainingSince_ = next.Since;
    draining_.store(draining);
  }
  if (draining) {
    Logf("job engine: draining: queued jobs wait, running jobs finish");
  } else {
    Logf("job engine: resumed: queued jobs are admitted again");
    signal();
  }
  return {};
}

void Engine::pass(std::stop_token stop) {
  reapFinished();
  store_.WriteKept();
  auto started = env_.clock->SteadyNow();
  schedule(stop);
  auto took = env_.clock->SteadyNow() - started;
  auto& counters = metrics::Global();
  counters.SchedulerPasses.fetch_add(1, std::memory_order_relaxed);
  counters.SchedulerPassNanos.fetch_add(
      static_cast<uint64_t>(std::chrono::nanoseconds(took).count()), std::memory_order_relaxed);
}

void Engine::stopAll() { threads_.StopAll(); }

void Engine::reapFinished() { threads_.ReapEnded(); }

// The admission pass's view of the records. Its calls come with mu_ held, so
// it reads and writes through the store's paths that take no lock. No other
// writer reaches a queued job's record meanwhile: a cancel takes the job off
// the queue under mu_ before it writes, a move to another project holds the
// job in the plan while it writes, and a queued job has no kept end.
//
// With the jobs filesystem's free space known (space), a job is admitted
// only while that space covers what it may still write (its storage_bytes
// less what its directory holds) beside what the running jobs may still
// write; otherwise it waits, logged once until it is admitted.
class Engine::Admission : public AdmissionDelegate {
 public:
  Admission(Engine& engine, std::stop_token daemon, std::string root)
      : engine_(engine), daemon_(daemon), root_(std::move(root)) {}

  // The free space not yet promised to running jobs, or nothing when it is
  // not known.
  void SetSpace(std::optional<uint64_t> space) { space_ = space; }

  std::optional<Resources> Reservation(const std::string& id) override {
    chosen_.reset();
    auto m = engine_.store_.LoadStored(id);
    if (!m) return std::nullopt;  // passed over: it stays queued until it can be read
    if (space_ && !fits(*m)) return std::nullopt;
    engine_.waitingForSpace_.erase(id);
    chosen_ = std::move(*m);
    return chosen_->Resources;
  }

  void Admitted(const std::string& id) override {
    if (space_) *space_ -= std::min(*space_, need_);
    const Resources reserved = chosen_->Resources;
    if (!engine_.startThreadLocked(id, daemon_, std::move(*chosen_))) {
      unstarted_.push_back({id, reserved});
    }
    chosen_.reset();
  }

  // The jobs admitted whose thread could not be started.
  std::vector<QueuedJob> TakeUnstarted() { return std::move(unstarted_); }

 private:
  bool fits(const Metadata& m) {
    uint64_t held = 0;
    if (auto dir = sys::Directory::Open(root_, m.ID)) {
      if (auto used = sys::MeasureTree(*dir, UINT64_MAX, kMaxMeasuredEntries)) held = used->bytes;
    }
    need_ = m.Resources.StorageBytes - std::min(m.Resources.StorageBytes, held);
    if (need_ <= *space_) return true;
    if (engine_.waitingForSpace_.insert(m.ID).second) {
      Logf("job {}: waits for space on the jobs storage: it may still write {} and {} are "
           "free beside what the running jobs may still write",
           m.ID, FormatBytes(need_), FormatBytes(*space_));
    }
    return false;
  }

  Engine& engine_;
  const std::stop_token daemon_;
  const std::string root_;
  // The free space not yet promised; nothing when it is not known.
  std::optional<uint64_t> space_;
  std::optional<Metadata> chosen_;  // the record last read
  uint64_t need_ = 0;               // what chosen_ may still write
  std::vector<QueuedJob> unstarted_;
};

void Engine::schedule(std::stop_token daemon) {
  storage::CheckScope storage_checks(mounts_);  // findmnt once per filesystem for the whole pass
  auto policy = resources::Load(dataDir_);
  if (!policy || !policy->Configured) return;
  if (gate_ != nullptr && !gate_->Admitting()) return;  // queued jobs wait
  {
    std::lock_guard lock(mu_);
    if (plan_.CurrentLoad().Queued == 0) return;  // nothing to admit
  }
  auto root = jobs::Root(dataDir_, env_);
  std::optional<uint64_t> free;
  if (root) {
    if (auto space = env_.Space(*root)) free = space->available_bytes;
  }
  Admission records(*this, daemon, root ? *root : std::string());
  {
    std::lock_guard lock(mu_);
    if (draining_.load()) return;  // queued jobs wait; a resume wakes the loop
    if (free) {
      // What the running jobs may still write is promised to them already.
      for (const auto& [id, r] : plan_.RunningReservations()) {
        uint64_t used = 0;
        if (auto it = tasks_.find(id); it != tasks_.end()) used = it->second.used_bytes;
        *free -= std::min(*free, r.StorageBytes - std::min(r.StorageBytes, used));
      }
    }
    records.SetSpace(free);
    (void)plan_.Admit(*policy, records);
    // A job whose thread the system would not start waits in the queue.
    for (auto& job : records.TakeUnstarted()) {
      Logf("job {}: its thread cannot be started; it waits in the queue again", job.id);
      plan_.Release(job.id);
      tasks_.erase(job.id);
      plan_.Append(std::move(job));
    }
  }
}

void Engine::begin(Metadata m) {
  // The only writer of the record now: a cancel only stops the job's run
  // and a move to another project refuses a job the plan holds as running.
  const std::string id = m.ID;
  storage::CheckScope storage_checks(mounts_);  // findmnt once for the record and publication
  m.Status = kPreparing;
  (void)store_.Write(m);
  (void)syncWorkspace(m);
  std::string waited;
  if (!IsZero(m.CreatedAt)) {
    waited = " after " +
             FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                 env_.clock->Now() - m.CreatedAt)) +
             " in the queue";
  }
  Logf("job {}: admitted{}; holds {}", id, waited, Describe(m.Resources));
}

bool Engine::startThreadLocked(const std::string& id, std::stop_token daemon,
                               std::optional<Metadata> admitted) {
  tasks_[id];
  // The job stops when cancelled or when the daemon stops.
  return threads_.Start(
      id,
      [this, id, admitted = std::move(admitted)](std::stop_token job) mutable {
        const bool resume = !admitted;
        if (admitted) begin(std::move(*admitted));
        run(job, id, resume);
      },
      daemon);
}

void Engine::run(std::stop_token job, const std::string& id, bool resume) {
  auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      plan_.Release(id);
      tasks_.erase(id);
    }
    signal();
  };
  // The start is one operation: findmnt once per filesystem. The checks
  // after the run ask again.
  std::optional<storage::CheckScope> start_checks(std::in_place, mounts_);
  // A "preparing" or "running" record is written by this thread alone: a
  // cancel only stops the run and a move to another project refuses the job.
  auto m = store_.Load(id);
  if (!m) return finish();
  std::optional<RunOutcome> refused;
  if (!resume || m->Status != kRunning) {
    m->Status = kRunning;
    if (!resume || !m->StartedAt) m->StartedAt = env_.clock->Now();
    if (auto saved = store_.Save(*m); !saved) {
      // A job runs only once the node's copy says so: otherwise a restart
      // could take it for a job that never started and run it again.
      auto own = store_.LoadStored(id);
      if (!own || (own->Status != kRunning && own->Status != kPreparing)) {
        refused = RunOutcome{-1, Wrap(saved.error(), "cannot record the start of the job")};
      }
    }
    (void)syncWorkspace(*m);
  }
  start_checks.reset();
  // Cancelled or stopped between its admission and its start: nothing runs.
  if (!refused && job.stop_requested()) refused = RunOutcome{-1, Errorf("context canceled")};

  RunOutcome outcome = refused                  ? *refused
                       : resume ? runner_->Resume(job, *m)
                                : runner_->Run(job, *m);
  // Ended by the daemon's stop, not by Cancel: nothing is recorded, so the
  // next start finds the job "running" and marks it failed.
  if (job.stop_requested() && loopStop_.stop_requested()) {
    Logf("job {}: run cut short by the daemon's stop; the next start settles its end", id);
    return finish();
  }
  // The end is one operation: findmnt once per filesystem.
  storage::CheckScope end_checks(mounts_);
  m->FinishedAt = env_.clock->Now();
  m->ExitCode = outcome.exit_code;
  if (m->Task && outcome.task) m->Task = std::move(*outcome.task);
  std::string reason;
  {
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(id); it != tasks_.end()) reason = it->second.reason;
  }
  if (!reason.empty()) {
    m->Status = kFailed;
    m->Error = reason;
  } else if (job.stop_requested()) {
    m->Status = kCancelled;
    m->Error = "cancelled by administrator";
  } else if (outcome.error) {
    m->Status = kFailed;
    m->Error = outcome.error->message();
  } else {
    m->Status = kCompleted;
    m->Error.clear();
  }
  // The end is published before it is recorded: whoever reads a terminal
  // record finds the job's files in its project, and a job whose files
  // cannot be published is never seen "completed".
  if (auto published = syncWorkspace(*m); !published && m->Status == kCompleted) {
    m->Status = kFailed;
    m->Error = "workspace publish failed: " + published.error().message();
  }
  // An end that cannot be stored (a full disk) is kept and answered from
  // memory, and stored by a later pass. It is stored or kept before the job
  // leaves the running set: see Cancel.
  saveOrKeep(*m);
  logEnd(*m, true);
  finish();
}

RecordResult Engine::Cancel(const std::string& id) {
  // Where the job stands is looked up first and its record read once the
  // lock is released. A job seen running had not stored its end when it was
  // seen; a job that has left the running set stored (or kept) its end
  // before it left. So the record read afterwards tells a job that still
  // runs from one that has ended, whichever came first.
  bool queued, stop = false;
  {
    std::lock_guard lock(mu_);
    queued = plan_.Dequeue(id);
    stop = !queued && plan_.IsRunning(id) && tasks_.contains(id);
  }
  // The job is off the queue: the scheduler cannot start it any more.
  if (queued) {
    return store_.Modify(
        [&](RecordStore::Locked& records) { return cancelQueuedLocked(records, id); });
  }
  auto m = store_.Load(id);
  if (!m) return {std::nullopt, m.error()};
  // A job whose end is already recorded only has to let go of its
  // reservation: it is answered as finished, not as running. The stop is
  // requested without mu_: it runs the runner's stop callbacks.
  if (stop && !IsTerminal(m->Status)) {
    threads_.RequestStop(id);
    return {*m, std::nullopt};
  }
  if (IsTerminal(m->Status)) {
    return {*m, Errorf("job is already in terminal state {}", m->Status)};
  }
  return {*m, Errorf("job is not queued or running")};
}

RecordResult Engine::cancelQueuedLocked(RecordStore::Locked& records, const std::string& id) {
  auto m = records.Load(id);
  if (!m) return cancelUnreadableLocked(records, id, m.error());
  m->Status = kCancelled;
  m->FinishedAt = env_.clock->Now();
  m->ExitCode = -1;
  m->Error = "cancelled before execution";
  if (auto r = records.Save(*m); !r) return {std::nullopt, r.error()};
  metrics::CountJobEnd(kCancelled);
  logEnd(*m, false);
  // Published under the store's lock, in order with a concurrent move of
  // the job to another project.
  (void)syncWorkspace(*m);
  return {*m, std::nullopt};
}

RecordResult Engine::cancelUnreadableLocked(RecordStore::Locked& records, const std::string& id,
                                            const Error& why) {
  Logf("job engine: cancelling {}, whose record cannot be read: {}", id, why.message());
  // The unreadable file is kept beside the new record, not overwritten.
  if (store_.Owns(id)) {
    if (auto own = sys::Directory::Open(dataDir_, kOwnRecordsDir)) {
      const std::string name = id + ".json";
      const std::string aside = name + ".unreadable";
      (void)::renameat(own->fd(), name.c_str(), own->fd(), aside.c_str());
    }
  } else if (auto root = store_.Root()) {
    if (auto dir = sys::Directory::Open(*root, id)) {
      const std::string aside = std::string(kRecordFile) + ".unreadable";
      (void)::renameat(dir->fd(), kRecordFile, dir->fd(), aside.c_str());
    }
  }
  Metadata m;
  m.SchemaVersion = 1;
  m.Kind = kManagedKind;
  m.ID = id;
  if (id.starts_with("job-fastp-")) m.Tool = "fastp";
  m.Status = kCancelled;
  m.FinishedAt = env_.clock->Now();
  m.ExitCode = -1;
  m.Error = "cancelled before execution";
  metrics::CountJobEnd(kCancelled);
  (void)records.SaveOrKeep(m);
  return {m, std::nullopt};
}

void Engine::Oversee() {
  std::vector<std::pair<std::string, Resources>> running;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : plan_.RunningReservations()) {
      if (auto it = tasks_.find(id); it != tasks_.end() && it->second.reason.empty()) {
        running.emplace_back(id, r);
      }
    }
  }
  if (running.empty()) return;
  storage::CheckScope storage_checks(mounts_);  // findmnt once for the whole pass
  auto root = jobs::Root(dataDir_, env_);
  for (const auto& [id, r] : running) {
    uint64_t used = 0;
    auto reason = inspect(id, r, root ? *root : std::string(), used);
    bool stop = false;
    {
      std::lock_guard lock(mu_);
      auto it = tasks_.find(id);
      if (it == tasks_.end() || !plan_.IsRunning(id)) continue;  // ended meanwhile
      it->second.used_bytes = used;
      if (reason && it->second.reason.empty()) {
        it->second.reason = *reason;
        stop = true;
      }
    }
    if (stop) {
      Logf("job {}: ended by the node: {}", id, *reason);
      threads_.RequestStop(id);
    }
  }
}

std::optional<std::string> Engine::inspect(const std::string& id, const Resources& r,
                                           const std::string& root, uint64_t& used) {
  // A record without a storage reservation (none was stated) holds none.
  if (!root.empty() && r.StorageBytes > 0) {
    if (auto dir = sys::Directory::Open(root, id)) {
      auto measured = sys::MeasureTree(*dir, r.StorageBytes, kMaxMeasuredEntries);
      if (measured) {
        used = measured->bytes;
        if (measured->bytes > r.StorageBytes) {
          return fmt::format("storage exceeded: the job's directory holds at least {} bytes, "
                             "more than its storage_bytes of {}",
                             measured->bytes, r.StorageBytes);
        }
      }
    }
  }
  return runner_->LimitBroken(id);
}

Load Engine::CurrentLoad() {
  std::lock_guard lock(mu_);
  return plan_.CurrentLoad();
}

RecordResult Engine::AttachWorkspace(const std::string& id, const std::string& workspaceID,
                                     const std::string& projectID) {
  if (!workspace::ValidID(workspaceID) || !workspace::ValidID(projectID)) {
    return {std::nullopt, Errorf("invalid workspace/project id")};
  }
  // A queued job is held in the plan while its record is rewritten: the
  // admission pass writes "preparing" without the store's lock and would
  // otherwise race with this write. A job admitted before the hold shows
  // "preparing" by now, as the pass writes it before it lets mu_ go, and is
  // refused below.
  bool held, running;
  {
    std::lock_guard lock(mu_);
    held = plan_.Hold(id);
    running = !held && plan_.IsRunning(id);
  }
  // Admitted: its record may still say "queued" until its thread starts.
  if (running) {
    auto m = store_.Load(id);
    return {m ? std::optional<Metadata>(*m) : std::nullopt,
            Errorf("cannot reassign workspace while job is running")};
  }
  RecordResult result = store_.Modify([&](RecordStore::Locked& records) -> RecordResult {
    auto m = records.Load(id);
    if (!m) return {std::nullopt, m.error()};
    if (m->Status == kPreparing || m->Status == kRunning) {
      return {*m, Errorf("cannot reassign workspace while job is running")};
    }
    if (auto p = workspace::EnsureProject(dataDir_, workspaceID, projectID, env_); !p) {
      return {std::nullopt, p.error()};
    }
    auto root = workspace::Root(dataDir_, env_);
    if (!root) return {std::nullopt, root.error()};
    m->WorkspaceID = workspaceID;
    m->ProjectID = projectID;
    m->WorkspacePath = workspace::JobPath(*root, workspaceID, projectID, id);
    if (auto r = records.Save(*m); !r) return {std::nullopt, r.error()};
    if (auto r = syncWorkspace(*m); !r) return {std::nullopt, r.error()};
    return {*m, std::nullopt};
  });
  if (held) {
    {
      std::lock_guard lock(mu_);
      plan_.Unhold(id);
    }
    signal();  // it was passed over while held
  }
  return result;
}

Result<void> Engine::syncWorkspace(const Metadata& m) const {
  if (m.WorkspaceID.empty() || m.ProjectID.empty()) return {};
  storage::CheckScope storage_checks(mounts_);  // findmnt once for the whole publication
  auto root = jobs::Root(dataDir_, env_);
  if (!root) return Unexpected(root.error());
  std::vector<std::string> inputs, outputs;
  if (m.Task) {
    inputs = PublishedInputs(*m.Task);
    outputs = PublishedOutputs(*m.Task);
  }
  if (!m.InputFile.empty()) inputs.push_back(m.InputFile);
  for (const auto* name : {&m.OutputFile, &m.JSONReport, &m.HTMLReport, &m.LogFile}) {
    if (!name->empty() && !m.Task) outputs.push_back(*name);
  }
  auto manifest = workspace::SyncJob(dataDir_, m.WorkspaceID, m.ProjectID, m.ID, m.Tool, m.Status,
                                     sys::JoinPath(*root, m.ID), inputs, outputs, env_);
  if (!manifest) return Unexpected(manifest.error());
  return {};
}

}  // namespace zavik::jobengine
