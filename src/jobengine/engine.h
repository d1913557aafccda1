// The job engine: the queue of waiting jobs, admission under the resource
// policy, one task per admitted job, cancellation, workspace attachment and
// repair of jobs a previous run left unfinished.
//
// All job state lives in the job records (RecordStore, record_store.h): the
// node's own copy in the data directory, which is what status, cancel,
// admission, recovery and the listing of a job not yet ended go by, and
// the copy published in the job's directory, which the job can write and
// which is never read back as truth. In memory the engine keeps its Plan
// (plan.h): the queue with each queued job's reservation (read at recovery
// and submission) and the reservations of the jobs it started; beside it
// the running jobs' stop sources and threads, and, in the record store, the
// end of any job whose record could not be written (a full disk): that end
// is what Status, Cancel and ShowUnsaved answer, and its record is written
// again on every scheduler pass until it is stored. Admission is decided in
// memory (admission.h); the record of the job chosen is read before it
// starts, and a job whose record cannot be read is passed over. Running a
// job is the JobRunner's (runner.h). A job's end is published into its
// workspace project before its record turns terminal. While the node drains
// (drain.h) no queued job is admitted.
//
// Running jobs are held to what they reserved beyond what the runner
// enforces: every kGuardPeriod the overseer measures each running job's
// directory (a bounded walk, sys::MeasureTree) and ends a job holding more
// than its storage_bytes, and ends a job whose runner reports a broken
// limit (JobRunner::LimitBroken: a task limit); such a job fails with the
// reason, naming the figures. Admission also keeps a queued job waiting
// while the jobs filesystem lacks the free space its reservation still
// needs beside what the running jobs may still write. Safe for concurrent
// use after Start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_set.h"
#include "jobengine/admission.h"
#include "jobengine/drain.h"
#include "jobengine/gate.h"
#include "jobengine/refusal.h"
#include "jobengine/metadata.h"
#include "jobengine/plan.h"
#include "jobengine/record_store.h"
#include "jobengine/runner.h"
#include "jobengine/task_index.h"
#include "jobs/jobs.h"
#include "sys/env.h"
#include "sys/file.h"
#include "sys/loop.h"

namespace zavik::jobengine {

// How often the overseer measures the running jobs.
inline constexpr std::chrono::seconds kGuardPeriod{10};
// The bound of one job directory's measurement.
inline constexpr uint64_t kMaxMeasuredEntries = 200000;

// The input of a submission, read once from the start.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Up to n bytes into buf; 0 at the end of the input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

struct SubmitRequest {
  // Below 1 (threads) or 0: the tool's default in its catalog entry, else
  // 2 threads, 2 GiB of memory and 4 GiB of storage, raised to the tool's
  // minimum.
  int64_t threads = 0;
  uint64_t memory_bytes = 0;
  uint64_t storage_bytes = 0;
  bool gpu = false;
  // A figure left out takes its default only as far as the policy shares
  // (never below the tool's minimum): tasks, whose clients often send no
  // figure at all. fastp jobs keep the plain defaults.
  bool fit_defaults = false;
  std::string file_name;      // decides plain or gzip-compressed input
  std::string workspace_id;   // blank: "local"
  std::string project_id;     // blank: "default"
  // Who asked, for the job's log line ("local API, socket uid 1000 pid 42",
  // "remote job rjob_1"); may be empty.
  std::string origin;
  // When set, called with the job ID just before the job's directory takes
  // it (again with the new ID should the name be taken meanwhile): a caller
  // that must find its job after a crash records the ID here. An error
  // ends the submission with that error.
  std::function<Result<void>(const std::string& id)> before_naming;
};

// The uploaded files of a task's submission, one part after the other.
class UploadParts {
 public:
  virtual ~UploadParts() = default;
  // The next part's name; nothing after the last. Its content is then read
  // through Content to its end.
  virtual Result<std::optional<std::string>> Next() = 0;
  virtual InputStream& Content() = 0;
};

// An input that already sits in the jobs storage, with its digest known
// (a download that was hashed while it was written).
struct AdoptedInput {
  std::string path;    // a regular file on the jobs storage's filesystem
  std::string sha256;  // of its contents, lower-case hex
};

// A record returned together with an error (Cancel, AttachWorkspace): the
// local API answers both.
struct RecordResult {
  std::optional<Metadata> record;
  std::optional<Error> error;
};

class Engine {
 public:
  // Runs jobs with a FastpRunner.
  Engine(std::string dataDir, std::string toolsManifest, const sys::Env& env);
  // env's clock gives the scheduler's ticks and the times written into
  // records (job IDs keep the real time); its runner and clock must outlive
  // the engine. The storage checks run their programs through env. A gate,
  // when given, must outlive the engine; it is asked before every
  // admission pass and submission.
  Engine(std::string dataDir, std::string toolsManifest, std::unique_ptr<JobRunner> runner,
         const sys::Env& env, const Gate* gate = nullptr);
  // Stops the scheduler, cancels running jobs and joins their threads.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Fills the task index (Tasks) from the node's records, removes the job
  // directories a broken submission left half made, repairs
  // jobs a previous run left "preparing" or "running" (they become
  // "failed", unless the runner can follow them again: then they are
  // running again, with their reservations) and queues the "queued" ones in ID order, unless the "jobs"
  // storage is unusable; then starts the scheduler, which runs until
  // `daemon` is stopped. Fails only when the jobs directory cannot be
  // listed; nothing is started then. Call once.
  Result<void> Start(std::stop_token daemon);

  // Checks the request (against the policy, then the gate), stores the input in a new job directory, writes and
  // publishes the "queued" record and queues the job. The directory appears
  // under its job ID only once its input and record are complete. On error
  // no job directory remains.
  Result<Metadata> SubmitFastp(InputStream& input, const SubmitRequest& request);

  // SubmitFastp for an input already in the jobs storage: the file is
  // renamed into the new job's directory, not copied, and its digest is
  // taken as given for publication. Every check, step and error of
  // SubmitFastp stays; the size limit is checked before the move. On error
  // the file stays where it was (the caller's to remove); once the move is
  // done a later error removes it with the job directory, and a crash
  // leaves it in the hidden directory that Start removes.
  Result<Metadata> AdoptFastp(const AdoptedInput& input, const SubmitRequest& request);

  // Checks a task (task.h) and queues it as a job whose ID starts
  // "job-TOOL-" (tool a catalog tool's ID or kAnyTool): every step's image
  // resolved through the catalog and pinned by its verified digest, the
  // reservation (absent figures from the tools' catalog defaults, none
  // below a tool's minimum) against the policy and the gate, each file://
  // input and output inside the allowed directories, each http(s) input
  // from a trusted origin; then the inline inputs and the uploaded parts
  // (uploads, when given; each part named by one upload input) written into
  // the new job directory, hashed on the way, and the record written,
  // published and queued as SubmitFastp does. Inputs together may take at
  // most half the storage reservation. file:// and http(s) inputs are
  // fetched when the job starts. Every refusal is the request's fault
  // unless the node's state or the gate causes it; on error no job
  // directory remains.
  Result<Metadata> SubmitTask(TaskSubmission submission, const std::string& tool,
                              UploadParts* uploads, const std::string& origin);

  // Records a task the node refused (why: an image outside the catalog, an
  // input outside the allowed directories, a reservation above the policy)
  // as a job that ended "rejected" with why as its error, so that whoever
  // submitted it finds it and its reason; it is never queued. Logged.
  // Errors: the jobs storage's and the record's.
  Result<Metadata> RejectTask(TaskSubmission submission, const std::string& tool,
                              const Error& why, const std::string& origin);

  // The engine's storage checks (and its runner's) reuse the mount
  // identities kept in cache (storage::MountCache) instead of asking
  // findmnt for each submission, start and publication. Call before Start;
  // cache must outlive the engine.
  void SetMountCache(storage::MountCache* cache) {
    mounts_ = cache;
    runner_->SetMountCache(cache);
  }

  // The places tasks may read and write files and fetch URLs from. Call
  // before Start; constant afterwards.
  void SetTaskPlaces(TaskPlaces places) { places_ = std::move(places); }

  // The job's record as stored, or its end when that could not be stored
  // yet. Errors name the record file.
  Result<Metadata> Status(const std::string& id);

  // The summaries of the task records (task_index.h), in step with every
  // record the engine writes and filled from the node's records by Start:
  // what Status would answer, without reading the disk. Lives as long as
  // the engine; safe for concurrent use, and its lock is never taken with
  // the engine's.
  const TaskIndex& Tasks() const { return store_.Tasks(); }

  // Cancels a queued job at once or asks a running one to stop (its task
  // writes "cancelled"). A finished or unknown-to-the-engine job fails with
  // its record. A queued job whose record cannot be read is cancelled too:
  // the unreadable file is kept as "zavik-job.json.unreadable" and a
  // "cancelled" record takes its place.
  RecordResult Cancel(const std::string& id);

  // Shows, in a listing of the jobs storage, the ends that could not be
  // stored yet: their status and record replace what the disk says.
  void ShowUnsaved(std::vector<jobs::Job>& list) const;
  void ShowUnsaved(jobs::Job& job) const;

  // From memory only: no record is read.
  Load CurrentLoad();

  // One pass of the overseer (see above), now. The engine runs one every
  // kGuardPeriod after Start; tests call it directly.
  void Oversee();

  // Starts or ends draining. While draining, submissions still queue and
  // running jobs run to their end, but the scheduler admits none of the
  // queued jobs; once resumed it admits them at once. The state is stored
  // in "drain.json" in the data directory before it takes effect, and
  // Start reads it back. Fails with the write error, the state unchanged.
  // Draining again keeps the time draining began.
  Result<void> SetDraining(bool draining);
  // From memory only: the state last set, or read by Start.
  bool Draining() const { return draining_.load(); }

  // Moves a job that is not running into another workspace project.
  RecordResult AttachWorkspace(const std::string& id, const std::string& workspaceID,
                               const std::string& projectID);

 private:
  class Admission;
  // A started job's thread and what stops its run.
  // What the engine knows of a started job beside its thread (threads_).
  struct task {
    // Why the overseer ended the run; empty when it did not.
    std::string reason;
    // What the job's directory held at the overseer's last pass.
    uint64_t used_bytes = 0;
  };

  // Writes m through the store; an end that cannot be stored is kept.
  void saveOrKeep(const Metadata& m);
  // REQUIRES: store_'s lock held (inside store_.Modify).
  RecordResult cancelQueuedLocked(RecordStore::Locked& records, const std::string& id);
  RecordResult cancelUnreadableLocked(RecordStore::Locked& records, const std::string& id,
                                      const Error& why);

  // The jobs found still running elsewhere (JobRunner::Resumable), to be
  // followed again; they hold their reservations in plan_ already.
  Result<std::vector<std::string>> recover();
  // Takes the drain state from "drain.json". A file that cannot be read or
  // decoded leaves the node draining (an administrator asked for it) and is
  // logged with its path.
  void loadDrainState();
  // One pass of the scheduler: joins ended job threads, writes kept ends,
  // admits what fits.
  void pass(std::stop_token daemon);
  void signal() { scheduler_.Wake(); }
  void schedule(std::stop_token daemon);
  // Writes "preparing" for the job just admitted with the record m and
  // publishes it: the first step of its thread, outside mu_.
  void begin(Metadata m);
  // REQUIRES: mu_ held. Gives the job its entry in tasks_ and starts its
  // thread in threads_: for a job just admitted with the record admitted,
  // begin and then run; without one, a job followed again after a restart
  // (run with resume). False when the system would not start a thread.
  bool startThreadLocked(const std::string& id, std::stop_token daemon,
                         std::optional<Metadata> admitted);
  // The reason a running job must end, if it broke a limit; its
  // directory's use in used.
  std::optional<std::string> inspect(const std::string& id, const Resources& r,
                                     const std::string& root, uint64_t& used);
  // Stops the runs of all started jobs (their stop sources are copied under
  // mu_ and stopped after it is released).
  void stopAll();
  // Joins the threads of jobs that have ended.
  void reapFinished();
  // A job's thread: writes "running", runs the job (or, with resume,
  // follows the run an earlier daemon started) and records its end.
  void run(std::stop_token job, const std::string& id, bool resume);
  Result<void> syncWorkspace(const Metadata& m) const;
  // Puts a submission's input into its job directory as name, within the
  // reservation's storage_bytes; its size in bytes.
  using PlaceInput = std::function<Result<uint64_t>(
      const sys::Directory& dir, const std::string& name, uint64_t storage_bytes)>;
  // SubmitFastp and AdoptFastp: the checks, the job directory, the input
  // placed by place, the record, publication and the queue.
  Result<Metadata> submit(const SubmitRequest& request, const PlaceInput& place);

  // Constant after construction.
  const std::string dataDir_;
  const std::string toolsManifest_;
  const std::unique_ptr<JobRunner> runner_;
  const sys::Env env_;
  const Gate* const gate_;
  TaskPlaces places_;  // set before Start, constant after
  storage::MountCache* mounts_ = nullptr;  // likewise

  // The records and the kept ends. Safe for concurrent use on its own; its
  // lock is never taken while mu_ is held, nor mu_ while it is.
  RecordStore store_;

  // mu_ is the engine's lock. It is held for an admission pass (which
  // reads the chosen jobs' records and starts their threads; each thread
  // writes "preparing" and publishes it without the lock),
  // for the lookup and queue removal of a cancel, for the queue append of a
  // submission, for the release at the end of a run and for the
  // bookkeeping of threads and for a change of the drain state (which
  // writes "drain.json"); never while a job runs, a thread is joined or a
  // stop is requested (stop callbacks take the runner's own locks). No other
  // lock of the engine (store_'s, the scheduler loop's) is taken while it is
  // held.
  mutable std::mutex mu_;
  // Protected by mu_:
  Plan plan_;
  // Every job started whose run has not ended. A job is running (in plan_)
  // from its admission until its run has written its end.
  std::map<std::string, task> tasks_;
  // Queued jobs the last admission passes kept waiting for free space,
  // each logged once while it waits.
  std::set<std::string> waitingForSpace_;
  Time drainingSince_ = kZeroTime;
  // Written under mu_, once "drain.json" holds the new state; read under
  // mu_ by the admission pass and without it by Draining().
  std::atomic<bool> draining_{false};

  // The scheduler: a pass at once, every tick after the last one ends, and
  // at once when signalled (its wake-up lock is taken alone).
  sys::Loop scheduler_;
  // The overseer, on a thread of its own; its pass takes mu_ only to copy
  // the running jobs and to record what it found.
  sys::Loop guard_;
  std::stop_source loopStop_;
  std::jthread loop_;
  std::jthread guardThread_;

  // The job threads, by job ID, each stopped by Cancel, the overseer or
  // the daemon's stop; reaped by the scheduler's passes, joined by
  // ~Engine. Its lock is its own; it is started under mu_, and stops are
  // requested without mu_ (they run the runner's stop callbacks). Last, so
  // that it is gone before anything its threads use.
  ThreadSet threads_;
};

}  // namespace zavik::jobengine
