// The development backend's whole state, in memory: pairings, paired
// servers, remote jobs and uploaded objects. Nothing survives a restart.
//
// One lock guards everything; every method takes it for its whole run and
// hands out copies. Callers decode request bodies before calling, so no
// request is read while the lock is held.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/records.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "hardware/hardware.h"
#include "resources/resources.h"

namespace zavik::devbackend {

// A pairing, pending or authorized. Entries are never removed.
struct Pending {
  std::string DeviceID{};
  std::string Code{};
  // The inventory the node sent when it started the pairing; all empty
  // when it sent none.
  hardware::Info Hardware{};
  bool Authorized = false;
  std::string ServerID{};
  std::string Token{};
  std::string Mode = "personal";
  std::string Org{};
  std::optional<resources::Policy> Policy{};
};

// A paired server; the token is never written out.
struct DevServer {
  std::string ServerID{};
  std::string DeviceID{};
  std::string Token{};
  std::string Mode{};
  std::string Org{};
  Time LastSeen = kZeroTime;
};
Json ToJson(const DevServer& s);

// A remote job as the backend keeps it: the offered job plus what the node
// reported last.
struct DevJob {
  backend::RemoteJob Job{};
  std::string LocalJobID{};
  std::string Error{};
  std::map<std::string, Json> Result{};
  std::vector<backend::UploadedArtifact> Uploaded{};
  Time UpdatedAt = kZeroTime;
};
// The keys of the job at the top level, then "local_job_id", "error",
// "result", "uploaded" (each left out when empty) and "updated_at".
Json ToJson(const DevJob& j);

// One uploaded object.
struct StoredObject {
  std::string Name{};
  int64_t SizeBytes = 0;
  std::string SHA256{};
  Time StoredAt = kZeroTime;
  std::string Data{};  // never written out
};
Json ToJson(const StoredObject& o);

// A request to create a remote fastp job; zero values take the defaults.
struct FastpJobRequest {
  std::string ServerID{};
  std::string WorkspaceID{};
  std::string ProjectID{};
  int64_t Threads = 0;
  uint64_t MemoryBytes = 0;
  uint64_t StorageBytes = 0;
};
Result<void> FromJson(const Json& j, FastpJobRequest& r);

// The built-in input of every created job, "sample.fastq": two reads, 168
// bytes.
const std::string& SampleFastq();
inline constexpr char kSampleName[] = "sample.fastq";
// The results every created job asks for, in order.
inline constexpr const char* kOutputNames[] = {"output.fastq", "fastp.json", "fastp.html",
                                               "fastp.log", "manifest.json"};
// How long the signed URLs of a job live.
inline constexpr std::chrono::seconds kURLLifetime{1800};

// Why the store refused a request. The routes answer each kind with a
// status of their own; the store knows nothing of HTTP.
struct StoreError {
  enum class Kind {
    kUnknownServer,  // no such server (or none named while not exactly one is paired)
    kUnauthorized,   // the token is not the server's own, or the update names another server
    kUnknownJob,     // no such job
    kUnknownCode,    // no pairing with that code
    kRefused,        // the caller's check refused the pairing; detail says why
    kNoRandom,       // the secure random source failed; detail says how
  };
  Kind kind;
  std::string detail{};  // kNoRandom and kRefused only

  bool Is(Kind k) const { return kind == k; }
};
template <class T>
using StoreResult = std::expected<T, StoreError>;

class Store {
 public:
  // origin: where signed URLs and the pairing page point
  // ("http://127.0.0.1:9090"). key: the signing key.
  Store(std::string origin, std::string key);

  // Moves the origin to the address actually listened on. Call before the
  // store is shared with other threads.
  void SetOrigin(std::string origin) { origin_ = std::move(origin); }
  const std::string& Origin() const { return origin_; }
  const std::string& Key() const { return key_; }

  // A new pending pairing for deviceID, with the inventory its node sent,
  // under a fresh code (replacing one with the same code); returns the
  // code. Fails only with kNoRandom.
  StoreResult<std::string> StartRegistration(const std::string& deviceID,
                                             hardware::Info hardware = {});
  // The pairing with that code when its device ID matches.
  std::optional<Pending> Registration(const std::string& code, const std::string& deviceID);
  // The pairing with that code, whichever device it is for.
  std::optional<Pending> Pairing(const std::string& code);

  // Why a pairing may not be authorized, or nothing when it may. Called
  // with the store's lock held: it must not call the store.
  using AuthorizeCheck = std::function<std::optional<std::string>(const Pending&)>;
  // Authorizes the pairing: a new server ID and token, and a new server.
  // An empty mode keeps the pairing's. When check is given it sees the
  // pairing first, under the same lock; its reason refuses the
  // authorization with kRefused and nothing changes. Returns the new
  // server ID; fails with kUnknownCode, kRefused or kNoRandom.
  StoreResult<std::string> Authorize(const std::string& code, const std::string& mode,
                                     const std::string& org,
                                     std::optional<resources::Policy> policy,
                                     const AuthorizeCheck& check = {});
  // Records a heartbeat; kUnauthorized when the server is unknown or the
  // token differs.
  StoreResult<void> Heartbeat(const std::string& serverID, const std::string& token, Time now);
  std::vector<DevServer> Servers();

  // The new job; fails with kUnknownServer or kNoRandom.
  StoreResult<DevJob> CreateFastpJob(FastpJobRequest req, Time now);
  // Every job, newest first.
  std::vector<DevJob> Jobs();
  // The server's "queued" jobs, oldest first; kUnauthorized unless the
  // token is the server's.
  StoreResult<std::vector<backend::RemoteJob>> Queue(const std::string& serverID,
                                                     const std::string& token);
  // One of "accept", "progress", "complete", "fail"; returns the job's new
  // status. Fails with kUnknownJob, or kUnauthorized when the token is not
  // that of the job's server or the update names another server.
  StoreResult<std::string> Callback(const std::string& jobID, const std::string& action,
                                    const std::string& token,
                                    const backend::RemoteJobUpdate& update, Time now);

  bool HasJob(const std::string& jobID);
  // Stores the object under the job, replacing one of the same name;
  // kUnknownJob when the job is unknown.
  StoreResult<void> PutObject(const std::string& jobID, StoredObject object);
  // The job's objects sorted by name, without their Data.
  std::vector<StoredObject> Objects(const std::string& jobID);

 private:
  // Constant once the store is shared.
  std::string origin_;
  const std::string key_;

  std::mutex mu_;  // guards everything below
  std::map<std::string, Pending> byCode_;
  std::map<std::string, DevServer> servers_;
  std::map<std::string, DevJob> jobs_;
  std::map<std::string, std::map<std::string, StoredObject>> objects_;
};

}  // namespace zavik::devbackend
