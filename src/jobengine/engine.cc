#include "jobengine/engine.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/log.h"
#include "jobs/jobs.h"
#include "metrics/metrics.h"
#include "resources/resources.h"
#include "storage/storage.h"
#include "sys/file.h"
#include "sys/link.h"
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
    if (!info || !info->IsDir()) continue;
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

std::vector<QueuedJob>::iterator findQueued(std::vector<QueuedJob>& queue, const std::string& id) {
  return std::find_if(queue.begin(), queue.end(), [&](const QueuedJob& q) { return q.id == id; });
}

// The longest wait between two scheduling passes.
constexpr std::chrono::milliseconds kTick{500};

}  // namespace

Engine::Engine(std::string dataDir, std::string toolsManifest, const sys::Env& env)
    : Engine(dataDir, toolsManifest, std::make_unique<FastpRunner>(dataDir, toolsManifest, env),
             env) {}

Engine::Engine(std::string dataDir, std::string toolsManifest, std::unique_ptr<JobRunner> runner,
               const sys::Env& env)
    : dataDir_(std::move(dataDir)),
      toolsManifest_(std::move(toolsManifest)),
      runner_(std::move(runner)),
      env_(env) {}

Engine::~Engine() {
  loopStop_.request_stop();
  if (loop_.joinable()) loop_.join();
  std::map<std::string, std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, job] : running_) job.cancel->request_stop();
    tasks = std::move(tasks_);
    tasks_.clear();
  }
  // A task takes mu_ as it ends: joined without it.
  for (auto& [id, task] : tasks) task.join();
  // A last try, so that a restart does not take a stored end for a job
  // that was still running.
  saveUnsaved();
}

Result<std::string> Engine::jobsRoot() const {
  auto root = jobs::Root(dataDir_, env_);
  if (!root) return Unexpected(root.error());
  return *root;
}

Result<Metadata> Engine::load(const std::string& id) const {
  if (!jobs::ValidID(id)) return Fail("invalid job id");
  {
    std::lock_guard lock(unsavedMu_);
    if (auto it = unsaved_.find(id); it != unsaved_.end()) return it->second;
  }
  auto root = jobsRoot();
  if (!root) return Unexpected(root.error());
  return loadFrom(*root, id);
}

Result<Metadata> Engine::loadFrom(const std::string& root, const std::string& id) const {
  auto dir = sys::Directory::Open(root, id);
  if (!dir) return Unexpected(dir.error());
  auto text = sys::ReadFile(*dir, kRecordFile, jobs::kMaxRecordBytes);
  if (!text) return Unexpected(text.error());
  Metadata m;
  if (auto r = DecodeRecord(*text, m); !r) {
    return Unexpected(Wrap(r.error(), "decode {}", dir->PathOf(kRecordFile)));
  }
  if (m.Kind != kManagedKind) return Fail("job is not managed by v0.4 engine");
  return m;
}

Result<void> Engine::save(const Metadata& m) {
  if (!jobs::ValidID(m.ID)) return Fail("invalid job id");
  auto root = jobsRoot();
  if (!root) return Unexpected(root.error());
  auto dir = sys::Directory::Open(*root, m.ID, /*create=*/true);
  if (!dir) return Unexpected(dir.error());
  if (auto r = sys::WriteFileAtomic(*dir, kRecordFile, EncodeIndented(EncodeValue(m))); !r) {
    return r;
  }
  std::lock_guard lock(unsavedMu_);
  unsaved_.erase(m.ID);
  return {};
}

void Engine::saveOrKeep(const Metadata& m) {
  if (IsTerminal(m.Status)) metrics::CountJobEnd(m.Status);
  auto saved = save(m);
  if (saved) return;
  bool first;
  {
    std::lock_guard lock(unsavedMu_);
    first = !unsaved_.contains(m.ID);
    unsaved_[m.ID] = m;
  }
  if (first) {
    Logf("job engine: cannot save the record of {} ({}): {}; kept in memory, retrying", m.ID,
         m.Status, saved.error().message());
  }
}

void Engine::saveUnsaved() {
  std::map<std::string, Metadata> pending;
  {
    std::lock_guard lock(unsavedMu_);
    pending = unsaved_;
  }
  for (const auto& [id, m] : pending) {
    std::lock_guard record(recordMu_);
    {
      // Attachment may have stored a newer record meanwhile.
      std::lock_guard lock(unsavedMu_);
      if (!unsaved_.contains(id)) continue;
    }
    if (save(m)) Logf("job engine: saved the record of {} ({})", id, m.Status);
  }
}

Result<Metadata> Engine::Status(const std::string& id) { return load(id); }

void Engine::ShowUnsaved(std::vector<jobs::Job>& list) const {
  for (auto& job : list) ShowUnsaved(job);
}

void Engine::ShowUnsaved(jobs::Job& job) const {
  std::lock_guard lock(unsavedMu_);
  auto it = unsaved_.find(job.ID);
  if (it == unsaved_.end()) return;
  job.Status = it->second.Status;
  job.Metadata = ToJson(it->second);
}

Result<void> Engine::Start(std::stop_token daemon) {
  if (auto r = recover(); !r) return r;
  // The loop stops with the daemon or with this engine, whichever is first.
  auto stop = std::make_shared<std::stop_callback<std::function<void()>>>(
      daemon, [this] { loopStop_.request_stop(); });
  loop_ = std::jthread([this, stop] { loop(loopStop_.get_token()); });
  signal();
  return {};
}

Result<void> Engine::recover() {
  auto root = jobs::Root(dataDir_, env_);
  if (!root) return {};  // unusable jobs storage: nothing to repair or queue
  auto names = listJobDirectories(*root);
  if (!names) return Unexpected(names.error());
  for (const auto& name : *names) {
    // A record write cut short by a crash leaves its temporary file.
    if (auto dir = sys::Directory::Open(*root, name); dir) {
      (void)sys::RemoveStaleTemporaries(*dir, kRecordFile);
    }
    auto m = loadFrom(*root, name);
    if (!m) continue;
    if (m->Status == kQueued) {
      queue_.push_back({m->ID, m->Resources});
    } else if (m->Status == kPreparing || m->Status == kRunning) {
      m->Status = kFailed;
      m->FinishedAt = env_.clock->Now();
      m->ExitCode = -1;
      m->Error = "daemon restarted during job execution";
      (void)save(*m);
      (void)syncWorkspace(*m);
    }
  }
  std::sort(queue_.begin(), queue_.end(),
            [](const QueuedJob& a, const QueuedJob& b) { return a.id < b.id; });
  return {};
}

void Engine::signal() {
  std::lock_guard lock(wakeMu_);
  wakePending_ = true;
  if (wakeSleep_ != nullptr) wakeSleep_->request_stop();
}

void Engine::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // A pass at least every 500 ms, at once after a signal.
    std::stop_source wake;
    std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
    bool sleep;
    {
      std::lock_guard lock(wakeMu_);
      sleep = !wakePending_;
      if (sleep) wakeSleep_ = &wake;
    }
    if (sleep) (void)env_.clock->SleepUntil(env_.clock->SteadyNow() + kTick, wake.get_token());
    {
      std::lock_guard lock(wakeMu_);
      wakeSleep_ = nullptr;
      wakePending_ = false;
    }
    if (stop.stop_requested()) break;
    reapFinished();
    saveUnsaved();
    auto started = env_.clock->SteadyNow();
    schedule(stop);
    auto took = env_.clock->SteadyNow() - started;
    auto& counters = metrics::Global();
    counters.SchedulerPasses.fetch_add(1, std::memory_order_relaxed);
    counters.SchedulerPassNanos.fetch_add(
        static_cast<uint64_t>(std::chrono::nanoseconds(took).count()), std::memory_order_relaxed);
  }
  std::lock_guard lock(mu_);
  for (auto& [id, job] : running_) job.cancel->request_stop();
}

std::vector<Resources> Engine::reservationsLocked() const {
  std::vector<Resources> held;
  held.reserve(running_.size());
  for (const auto& [id, job] : running_) held.push_back(job.resources);
  return held;
}

void Engine::reapFinished() {
  std::vector<std::jthread> ended;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : finished_) {
      if (auto it = tasks_.find(id); it != tasks_.end()) {
        ended.push_back(std::move(it->second));
        tasks_.erase(it);
      }
    }
    finished_.clear();
  }
  for (auto& task : ended) task.join();
}

void Engine::schedule(std::stop_token daemon) {
  storage::CheckScope storage_checks;  // findmnt once per filesystem for the whole pass
  auto policy = resources::Load(dataDir_);
  if (!policy || !policy->Configured) return;
  // Queue positions before this one hold only jobs passed over in this pass
  // because their record could not be read.
  size_t from = 0;
  for (;;) {
    std::unique_lock lock(mu_);
    auto pos = FirstAdmissible(reservationsLocked(), queue_, *policy, from);
    if (!pos) return;
    const std::string id = queue_[*pos].id;
    Metadata m;
    {
      std::lock_guard record(recordMu_);
      auto loaded = load(id);
      if (!loaded) {
        // Passed over: it stays queued until its record can be read.
        from = *pos + 1;
        continue;
      }
      m = std::move(*loaded);
      // The record decides: a reservation changed on disk since the job was
      // queued must fit too, or the job is passed over in this pass.
      const QueuedJob asStored{id, m.Resources};
      if (!FirstAdmissible(reservationsLocked(), {&asStored, 1}, *policy)) {
        from = *pos + 1;
        continue;
      }
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(*pos));
      running_[id] = runningJob{m.Resources, std::make_shared<std::stop_source>()};
      m.Status = kPreparing;
      (void)save(m);
    }
    (void)syncWorkspace(m);
    std::shared_ptr<std::stop_source> cancel = running_[id].cancel;
    tasks_[id] = std::jthread([this, id, cancel, daemon] {
      // The job stops when cancelled or when the daemon stops.
      std::stop_callback on_daemon(daemon, [cancel] { cancel->request_stop(); });
      run(cancel->get_token(), id);
    });
    from = 0;
  }
}

void Engine::run(std::stop_token job, const std::string& id) {
  auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      running_.erase(id);
      finished_.push_back(id);
    }
    signal();
  };
  // The start is one operation: findmnt once per filesystem. The checks
  // after the run ask again.
  std::optional<storage::CheckScope> start_checks(std::in_place);
  auto m = load(id);
  if (!m) return finish();
  m->Status = kRunning;
  m->StartedAt = env_.clock->Now();
  (void)save(*m);
  (void)syncWorkspace(*m);
  start_checks.reset();

  RunOutcome outcome = runner_->Run(job, *m);
  // Ended by the daemon's stop, not by Cancel: nothing is recorded, so the
  // next start finds the job "running" and marks it failed.
  if (job.stop_requested() && loopStop_.stop_requested()) return finish();
  m->FinishedAt = env_.clock->Now();
  m->ExitCode = outcome.exit_code;
  if (job.stop_requested()) {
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
  // memory, and stored by a later pass.
  saveOrKeep(*m);
  finish();
}

RecordResult Engine::Cancel(const std::string& id) {
  auto m = load(id);
  if (!m) {
    std::unique_lock lock(mu_);
    auto it = findQueued(queue_, id);
    if (it == queue_.end()) return {std::nullopt, m.error()};
    queue_.erase(it);
    lock.unlock();
    return cancelUnreadable(id, m.error());
  }
  std::unique_lock lock(mu_);
  // A job whose end is already recorded is only publishing it before its
  // task lets go: it is answered as finished, not as running.
  if (auto it = running_.find(id); it != running_.end() && !IsTerminal(m->Status)) {
    it->second.cancel->request_stop();
    return {*m, std::nullopt};
  }
  if (auto it = findQueued(queue_, id); it != queue_.end()) {
    queue_.erase(it);
    lock.unlock();
    {
      std::lock_guard record(recordMu_);
      auto current = load(id);
      if (current) m = std::move(current);
      m->Status = kCancelled;
      m->FinishedAt = env_.clock->Now();
      m->ExitCode = -1;
      m->Error = "cancelled before execution";
      if (auto r = save(*m); !r) return {std::nullopt, r.error()};
      metrics::CountJobEnd(kCancelled);
    }
    (void)syncWorkspace(*m);
    return {*m, std::nullopt};
  }
  lock.unlock();
  if (IsTerminal(m->Status)) {
    return {*m, Errorf("job is already in terminal state {}", m->Status)};
  }
  return {*m, Errorf("job is not queued or running")};
}

RecordResult Engine::cancelUnreadable(const std::string& id, const Error& why) {
  Logf("job engine: cancelling {}, whose record cannot be read: {}", id, why.message());
  std::lock_guard record(recordMu_);
  // The unreadable file is kept beside the new record, not overwritten.
  if (auto root = jobsRoot()) {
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
  saveOrKeep(m);
  return {m, std::nullopt};
}

Load Engine::CurrentLoad() {
  std::lock_guard lock(mu_);
  Load load{.Queued = queue_.size(), .Running = running_.size()};
  for (const auto& [id, job] : running_) {
    load.Threads += job.resources.Threads;
    load.MemoryBytes += job.resources.MemoryBytes;
    load.StorageBytes += job.resources.StorageBytes;
  }
  return load;
}

RecordResult Engine::AttachWorkspace(const std::string& id, const std::string& workspaceID,
                                     const std::string& projectID) {
  if (!workspace::ValidID(workspaceID) || !workspace::ValidID(projectID)) {
    return {std::nullopt, Errorf("invalid workspace/project id")};
  }
  std::lock_guard record(recordMu_);
  auto m = load(id);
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
  if (auto r = save(*m); !r) return {std::nullopt, r.error()};
  if (auto r = syncWorkspace(*m); !r) return {std::nullopt, r.error()};
  return {*m, std::nullopt};
}

Result<void> Engine::syncWorkspace(const Metadata& m) const {
  if (m.WorkspaceID.empty() || m.ProjectID.empty()) return {};
  storage::CheckScope storage_checks;  // findmnt once for the whole publication
  auto root = jobs::Root(dataDir_, env_);
  if (!root) return Unexpected(root.error());
  std::vector<std::string> inputs, outputs;
  if (!m.InputFile.empty()) inputs.push_back(m.InputFile);
  for (const auto* name : {&m.OutputFile, &m.JSONReport, &m.HTMLReport, &m.LogFile}) {
    if (!name->empty()) outputs.push_back(*name);
  }
  auto manifest = workspace::SyncJob(dataDir_, m.WorkspaceID, m.ProjectID, m.ID, m.Tool, m.Status,
                                     sys::JoinPath(*root, m.ID), inputs, outputs, env_);
  if (!manifest) return Unexpected(manifest.error());
  return {};
}

}  // namespace zavik::jobengine
