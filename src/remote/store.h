// The remote jobs this node has taken on: for each, the backend's job ID,
// the local job that runs it, and how far its life has been reported back.
// Kept in memory and written whole to "remote-jobs.json" after every change,
// so a restarted daemon goes on reporting the jobs it accepted before.
//
// Beside them the store keeps, in "remote-submissions.json", the mapping
// each local submission under way will get, written before the local job
// takes its ID: a daemon killed between the submission and the write of
// the mapping finds there which local job belongs to which remote job.
//
// What a mapping keeps of the backend's job is bounded: the texts no report
// needs are cut (see Bounded), and mappings whose end was reported long ago
// are pruned, so the file, rewritten whole on every change, stays small.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/records.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "sys/clock.h"

namespace zavik::remote {

inline constexpr char kStoreFile[] = "remote-jobs.json";
inline constexpr char kSubmissionsFile[] = "remote-submissions.json";
// The longest text kept of a field of the backend's job that no report
// uses.
inline constexpr size_t kMaxInfoBytes = 1024;

struct Mapping {
  std::string RemoteJobID{};
  std::string LocalJobID{};
  backend::RemoteJob RemoteJob{};
  std::string BackendURL{};
  std::string ServerID{};
  bool Accepted = false;
  bool TerminalReported = false;
  std::string LastLocalStatus{};
  Time UpdatedAt = kZeroTime;
};

Json ToJson(const Mapping& m);
Result<void> FromJson(const Json& j, Mapping& m);

// The mapping with what no report needs cut down: the job's server ID,
// tool, status, input URL and name, and each input's name, URL and digest
// to kMaxInfoBytes bytes (on a UTF-8 character boundary), and the inputs to
// the first one. The IDs, the outputs (names and upload URLs), the
// workspace and project IDs and the resources are kept whole; the worker
// refuses jobs whose such fields are too long.
Mapping Bounded(Mapping m);

// Safe for concurrent use. Values are copied in and out.
class Store {
 public:
  // Loads "remote-jobs.json" from dataDir when there is one; entries
  // without both IDs are dropped. A missing file is an empty store. Errors:
  // other read errors, and "decode PATH: ..." for a file that is not a list
  // of mappings. clock must outlive the store.
  static Result<std::unique_ptr<Store>> Open(const std::string& dataDir,
                                             sys::Clock& clock = sys::SystemClock());

  std::optional<Mapping> Get(const std::string& remoteJobID) const;
  // Stamps UpdatedAt, stores the mapping (the change stands in memory
  // whatever happens next) and writes the file atomically: sorted by remote
  // job ID, indented, mode 0640. Returns the write's error.
  Result<void> Put(Mapping m);
  // Every mapping, newest UpdatedAt first.
  std::vector<Mapping> List() const;
  // Removes the mappings whose end was reported (TerminalReported) and
  // that were last stored before cutoff, and writes the file when any went.
  // Gives how many went; they are gone from memory even when the write
  // fails, which is the error returned.
  Result<size_t> PruneReported(Time cutoff);

  // Records, under its remote job ID, the mapping a submission under way
  // will get (stamped like Put) and writes "remote-submissions.json"
  // atomically. Returns the write's error.
  Result<void> RecordSubmission(Mapping m);
  // Forgets the submission of a remote job and writes the file.
  Result<void> ClearSubmission(const std::string& remoteJobID);
  // The submissions recorded and not cleared, in remote job ID order.
  std::vector<Mapping> Submissions() const;

 private:
  Store(std::string dir, sys::Clock& clock);
  Result<void> saveLocked() const;
  Result<void> saveSubmissionsLocked() const;

  // Constant after construction.
  const std::string path_;
  const std::string submissionsPath_;
  sys::Clock& clock_;

  mutable std::mutex mu_;  // guards mappings_, submissions_ and both files
  std::map<std::string, Mapping> mappings_;
  std::map<std::string, Mapping> submissions_;
};

}  // namespace zavik::remote
