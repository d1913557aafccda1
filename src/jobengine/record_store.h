// The job records of the engine. Each record has two copies: the node's
// own, "<data dir>/job-records/<ID>.json", which no job can reach and which
// is what every read of the store answers, and the published one,
// "zavik-job.json" in the job's directory under the "jobs" storage, which
// the job's container can write while it runs and which is written from
// the node's copy at every change but never read back as truth (only a job
// directory the node holds no copy of, from a daemon before this store, is
// read, and adopted at start-up: see Adopt). Every write writes the node's
// copy first, then publishes; a write is stored once both are. The ends of
// jobs whose record could not be stored (a full disk) are kept in memory,
// answered by Load and shown by ShowKept in the record's place, and written
// again by every WriteKept until they are stored.
//
// The store keeps the summaries of the task records in memory (Tasks,
// task_index.h): every write of the node's copy and every end kept in
// memory replaces its job's summary, so the index answers what Load would.
// IndexTasks fills it from the node's copies.
//
// Safe for concurrent use. The store's one lock, mu_, guards the kept ends
// and orders the writes made through it: Save, SaveOrKeep, WriteKept and
// every Modify (a read-modify-write of one record) happen one at a time.
// Reads take it only to look for a kept end. LoadPublished, LoadStored,
// Adopt, Republish and Write
// take no lock at all; they serve callers that hold the engine's lock, under
// which this store's lock is never taken. The task index's own lock is taken
// by the writes, inside mu_ or without it, and never with the engine's.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "jobengine/metadata.h"
#include "jobengine/task_index.h"
#include "jobs/jobs.h"
#include "sys/env.h"
#include "sys/file.h"

namespace zavik::jobengine {

// The directory of the node's copies of the records, in the data directory.
inline constexpr char kOwnRecordsDir[] = "job-records";

class RecordStore {
 public:
  RecordStore(std::string dataDir, const sys::Env& env);
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // The jobs directory, when the "jobs" storage is ready and verified.
  Result<std::string> Root() const;

  // The job's kept end, or else its record as stored. Errors name the
  // record file.
  Result<Metadata> Load(const std::string& id) const;
  // Writes the record; once it is stored, no end of that job is kept.
  Result<void> Save(const Metadata& m);
  // Save, and on failure keeps m to be written by later WriteKept calls.
  // True when stored.
  bool SaveOrKeep(const Metadata& m);
  // Writes the kept ends; those stored are forgotten.
  void WriteKept();
  // Replaces the status and record of job by its kept end, if there is one.
  void ShowKept(jobs::Job& job) const;
  // The same for every job of list, with the lock taken once.
  void ShowKept(std::vector<jobs::Job>& list) const;

  // The published record in an open job directory, as the job may have
  // left it: read without following a link or blocking, bounded, decoded.
  // Only for a job the node holds no copy of. No lock taken.
  static Result<Metadata> LoadPublished(const sys::Directory& jobDir);
  // The node's copy of the record, without the kept ends and without a
  // lock; for a job it holds no copy of, the published record (its errors:
  // IsNotFound() for a missing job). Errors name the file.
  Result<Metadata> LoadStored(const std::string& id) const;
  // True when the node holds its own copy of id's record.
  bool Owns(const std::string& id) const;
  // Takes the published record of a job the node holds no copy of as the
  // node's copy (a job made by an earlier daemon that kept none). Used at
  // start-up, before any job runs. No lock taken.
  Result<void> Adopt(const Metadata& m);
  // Writes the published record again from the node's copy when it differs
  // from it (a job rewrote, removed or replaced it). No lock taken; for
  // start-up and for a job whose processes are gone.
  void Republish(const Metadata& m);
  // Puts the summary of every task record the node holds a copy of into
  // the task index; records that cannot be read or decoded are left out,
  // each logged. Fails only when the node's records directory cannot be
  // listed (none at all is no error). For start-up, before any write.
  Result<void> IndexTasks();
  // The summaries of the task records. Lives as long as the store.
  const TaskIndex& Tasks() const { return tasks_; }
  // Writes the record and nothing else, without a lock.
  // REQUIRES: the caller is the only writer of m's record at this time and
  // the job has no kept end (a queued job that the engine's admission pass
  // has just taken off its queue).
  Result<void> Write(const Metadata& m);

  // What a read-modify-write reaches while it holds the store's lock.
  class Locked {
   public:
    Result<Metadata> Load(const std::string& id) const { return store_.loadLocked(id); }
    Result<void> Save(const Metadata& m) { return store_.saveLocked(m); }
    bool SaveOrKeep(const Metadata& m) { return store_.saveOrKeepLocked(m); }

   private:
    friend class RecordStore;
    explicit Locked(RecordStore& store) : store_(store) {}
    RecordStore& store_;
  };
  // Runs fn(Locked&) with the store's lock held and returns what it
  // returns: a read-modify-write of one record (with what must stay in
  // order with it, such as publishing the result) is not interleaved with
  // another write of the store. fn must not call the methods that take the
  // lock (it may call Root and LoadStored).
  template <typename F>
  auto Modify(F&& fn) {
    std::lock_guard lock(mu_);
    Locked held(*this);
    return std::forward<F>(fn)(held);
  }

 private:
  // REQUIRES: mu_ held.
  Result<Metadata> loadLocked(const std::string& id) const;
  Result<void> saveLocked(const Metadata& m);
  bool saveOrKeepLocked(const Metadata& m);

  // The node's copy of id's record.
  std::string ownPath(const std::string& id) const;
  Result<void> writeOwn(const Metadata& m);
  Result<void> publish(const Metadata& m);

  // Constant after construction.
  const std::string dataDir_;
  const sys::Env env_;

  // Guards kept_; held across every write made through the store.
  mutable std::mutex mu_;
  // Ends of jobs whose record could not be written, by job ID.
  std::map<std::string, Metadata> kept_;

  // Safe for concurrent use on its own (its lock is taken alone).
  TaskIndex tasks_;
};

}  // namespace zavik::jobengine
