// The remote jobs this node has taken on: for each, the backend's job ID,
// the local job that runs it, and how far its life has been reported back.
// Kept in memory and written whole to "remote-jobs.json" after every change,
// so a restarted daemon goes on reporting the jobs it accepted before.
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

 private:
  Store(std::string path, sys::Clock& clock) : path_(std::move(path)), clock_(clock) {}
  Result<void> saveLocked() const;

  // Constant after construction.
  const std::string path_;
  sys::Clock& clock_;

  mutable std::mutex mu_;  // guards mappings_ and the file
  std::map<std::string, Mapping> mappings_;
};

}  // namespace zavik::remote
