// The job records of the engine: "zavik-job.json" in each job's directory
// under the "jobs" storage, reached without following symbolic links, and
// the ends of jobs whose record could not be written (a full disk). Such an
// end is kept in memory, answered by Load and shown by ShowKept in its
// record's place, and written again by every WriteKept until it is stored.
//
// Safe for concurrent use. The store's one lock, mu_, guards the kept ends
// and orders the writes made through it: Save, SaveOrKeep, WriteKept and
// every Modify (a read-modify-write of one record) happen one at a time.
// Reads take it only to look for a kept end. LoadFrom, LoadStored and Write
// take no lock at all; they serve callers that hold the engine's lock, under
// which this store's lock is never taken.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "jobengine/metadata.h"
#include "jobs/jobs.h"
#include "sys/env.h"

namespace zavik::jobengine {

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

  // The record as stored below root, a jobs directory the caller has
  // verified. No kept end is consulted and no lock taken.
  static Result<Metadata> LoadFrom(const std::string& root, const std::string& id);
  // The record in an open job directory, as LoadFrom.
  static Result<Metadata> LoadFrom(const sys::Directory& jobDir);
  // The record as stored, without the kept ends and without a lock.
  Result<Metadata> LoadStored(const std::string& id) const;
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
  // lock (it may call Root, LoadStored and LoadFrom).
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

  // Constant after construction.
  const std::string dataDir_;
  const sys::Env env_;

  // Guards kept_; held across every write made through the store.
  mutable std::mutex mu_;
  // Ends of jobs whose record could not be written, by job ID.
  std::map<std::string, Metadata> kept_;
};

}  // namespace zavik::jobengine
