/*
 * Keeps the backend's pairings, servers, jobs and uploaded objects in memory, with one mutex
 * guarding them all. StartRegistration files a pairing under a short code, and Authorize turns it
 * into a server with a token, which Heartbeat, Queue and Callback then demand. CreateFastpJob
 * needs such a server and offers it a job with signed URLs; callbacks move the job's status along,
 * and PutObject accepts results only for a job that exists. Results are returned as copies, so
 * callers read them without the lock. Random values are drawn before locking, so a failed draw
 * changes nothing.
 */
#include "devbackend/store.h"

#include <algorithm>

#include <fmt/format.h>

#include "devbackend/signing.h"
#include "sys/secure_random.h"
#include "sys/sha256.h"

namespace zavik::devbackend {

namespace {


// XXXX-XXXX over 0-9 and A-F.
Result<std::string> shortCode() {
  // Four random bytes are eight hexadecimal digits: "9f3a01bc" becomes "9F3A-01BC". Upper-casing
  // leaves digits and the dash as they are.
  auto hex = sys::RandomHex(4);
  if (!hex) return Unexpected(hex.error());
  std::string code = hex->substr(0, 4) + "-" + hex->substr(4);
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return code;
}

// For kinds whose message the routes supply themselves, so detail stays empty.
StoreError refused(StoreError::Kind kind) { return StoreError{.kind = kind}; }

// Keeps the cause in detail, which the routes send as the text of a 500.
StoreError noRandom(const Error& e) {
  return StoreError{.kind = StoreError::Kind::kNoRandom, .detail = e.message()};
}

}  // namespace

// Token has no entry here, so the server listing is written without it. An empty organization is
// left out.
constexpr RecordFields kDevServerFields{
    "DevServer",
    Field{"server_id", &DevServer::ServerID},
    Field{"device_id", &DevServer::DeviceID},
    Field{"mode", &DevServer::Mode},
    Field{"organization_id", &DevServer::Org, FieldRule::kOmitEmpty},
    Field{"last_seen", &DevServer::LastSeen},
};

Json ToJson(const DevServer& s) { return kDevServerFields.Encode(s); }

// Only what the backend adds to the offered job. The omitted keys appear once a callback has
// filled them, while updated_at is written for every job.
constexpr RecordFields kDevJobFields{
    "DevJob",
    Field{"local_job_id", &DevJob::LocalJobID, FieldRule::kOmitEmpty},
    Field{"error", &DevJob::Error, FieldRule::kOmitEmpty},
    Field{"result", &DevJob::Result, FieldRule::kOmitEmpty},
    Field{"uploaded", &DevJob::Uploaded, FieldRule::kOmitEmpty},
    Field{"updated_at", &DevJob::UpdatedAt},
};

Json ToJson(const DevJob& j) {
  // The offered job's own keys come first, at the top level.
  Json out = backend::ToJson(j.Job);
  Json own = kDevJobFields.Encode(j);
  // Merged at the top level, so a key present in both would end with the value from own; new field
  // names must not clash with the job's.
  for (auto& [key, value] : own.items()) out[key] = value;
  return out;
}

// Data has no entry, so listings and answers describe an object without its content.
constexpr RecordFields kStoredObjectFields{
    "StoredObject",
    Field{"name", &StoredObject::Name},
    Field{"size_bytes", &StoredObject::SizeBytes},
    Field{"sha256", &StoredObject::SHA256},
    Field{"stored_at", &StoredObject::StoredAt},
};

Json ToJson(const StoredObject& o) { return kStoredObjectFields.Encode(o); }

constexpr RecordFields kFastpJobRequestFields{
    "fastpJobRequest",
    Field{"server_id", &FastpJobRequest::ServerID},
    Field{"workspace_id", &FastpJobRequest::WorkspaceID},
    Field{"project_id", &FastpJobRequest::ProjectID},
    Field{"threads", &FastpJobRequest::Threads},
    Field{"memory_bytes", &FastpJobRequest::MemoryBytes},
    Field{"storage_bytes", &FastpJobRequest::StorageBytes},
};

Result<void> FromJson(const Json& j, FastpJobRequest& r) {
  return kFastpJobRequestFields.Decode(j, r);
}

// Built once on first use and then shared; C++ makes the first call of a static initializer
// thread-safe. Each of the two reads has 32 bases and 32 quality characters, as FASTQ requires
// equal lengths, and takes 16 + 32 + 3 + 32 + 1 = 84 bytes, 168 in total. The job's size and
// digest come from this same string that the download route serves, so they stay in step.
const std::string& SampleFastq() {
  static const std::string sample = [] {
    std::string acgt, tgca;
    for (int i = 0; i < 8; ++i) {
      acgt += "ACGT";
      tgca += "TGCA";
    }
    std::string quality(32, 'I');
    return "@ZAVIK_REMOTE_1\n" + acgt + "\n+\n" + quality + "\n@ZAVIK_REMOTE_2\n" + tgca +
           "\n+\n" + quality + "\n";
  }();
  return sample;
}

Store::Store(std::string origin, std::string key) : origin_(std::move(origin)), key_(std::move(key)) {}

StoreResult<std::string> Store::StartRegistration(const std::string& deviceID,
                                                  hardware::Info hardware) {
  auto code = shortCode();
  if (!code) return std::unexpected(noRandom(code.error()));
  std::lock_guard lock(mu_);
  // Drawing a code that is already in use would replace the earlier pairing. The entry starts out
  // unauthorized, with the hardware kept for the later policy check.
  byCode_[*code] = Pending{.DeviceID = deviceID, .Code = *code, .Hardware = std::move(hardware)};
  return *code;
}

std::optional<Pending> Store::Registration(const std::string& code, const std::string& deviceID) {
  std::lock_guard lock(mu_);
  auto it = byCode_.find(code);
  // A wrong device is reported exactly like an unknown code.
  if (it == byCode_.end() || it->second.DeviceID != deviceID) return std::nullopt;
  return it->second;
}

// Looks up by code alone, for the page a developer opens; the node's own poll goes through
// Registration, which also wants the device ID.
std::optional<Pending> Store::Pairing(const std::string& code) {
  std::lock_guard lock(mu_);
  auto it = byCode_.find(code);
  if (it == byCode_.end()) return std::nullopt;
  return it->second;
}

StoreResult<std::string> Store::Authorize(const std::string& code, const std::string& mode,
                                          const std::string& org,
                                          std::optional<resources::Policy> policy,
                                          const AuthorizeCheck& check) {
  // Both draws come before the lock and before the pairing is touched, so no half-authorized
  // pairing can result from a failure.
  auto serverHex = sys::RandomHex(8);
  if (!serverHex) return std::unexpected(noRandom(serverHex.error()));
  auto tokenHex = sys::RandomHex(24);
  if (!tokenHex) return std::unexpected(noRandom(tokenHex.error()));

  std::lock_guard lock(mu_);
  auto it = byCode_.find(code);
  if (it == byCode_.end()) return std::unexpected(refused(StoreError::Kind::kUnknownCode));
  Pending& p = it->second;
  // Runs under the lock and before the first write, so the pairing cannot change between check and
  // authorization, and a refusal leaves it pending. An empty check accepts everything.
  if (check) {
    if (auto reason = check(p)) {
      return std::unexpected(StoreError{.kind = StoreError::Kind::kRefused, .detail = *reason});
    }
  }
  p.Authorized = true;
  p.ServerID = "srv_" + *serverHex;
  p.Token = "dev_" + *tokenHex;
  // An empty mode keeps what the pairing already had. This must come before the server record
  // below, which copies p.Mode.
  if (!mode.empty()) p.Mode = mode;
  p.Org = org;
  p.Policy = std::move(policy);
  // The server gets its own copy of the token and identity; later calls are checked against this
  // record, while the pairing keeps its copy for the node's status poll.
  servers_[p.ServerID] = DevServer{.ServerID = p.ServerID,
                                   .DeviceID = p.DeviceID,
                                   .Token = p.Token,
                                   .Mode = p.Mode,
                                   .Org = p.Org};
  return p.ServerID;
}

StoreResult<void> Store::Heartbeat(const std::string& serverID, const std::string& token,
                                   Time now) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(serverID);
  // An unknown server and a wrong token give the same error. The order matters too, since it may
  // be followed only when it is not the end.
  if (it == servers_.end() || it->second.Token != token) {
    return std::unexpected(refused(StoreError::Kind::kUnauthorized));
  }
  it->second.LastSeen = now;
  return {};
}

std::vector<DevServer> Store::Servers() {
  std::lock_guard lock(mu_);
  std::vector<DevServer> out;
  for (const auto& [id, s] : servers_) out.push_back(s);
  return out;
}

StoreResult<DevJob> Store::CreateFastpJob(FastpJobRequest req, Time now) {
  auto idHex = sys::RandomHex(8);
  if (!idHex) return std::unexpected(noRandom(idHex.error()));

  std::lock_guard lock(mu_);
  // With exactly one server paired, an empty ID means that one. With none or several the ID stays
  // empty and is refused below as unknown.
  if (req.ServerID.empty() && servers_.size() == 1) req.ServerID = servers_.begin()->first;
  if (!servers_.contains(req.ServerID)) {
    return std::unexpected(refused(StoreError::Kind::kUnknownServer));
  }
  if (req.WorkspaceID.empty()) req.WorkspaceID = "remote";
  if (req.ProjectID.empty()) req.ProjectID = "default";
  // Zero and negative thread counts become 2. A memory or storage size of 0 counts as not given
  // and becomes 2 GiB (2147483648 bytes) or 4 GiB (4294967296 bytes).
  if (req.Threads < 1) req.Threads = 2;
  if (req.MemoryBytes == 0) req.MemoryBytes = 2ull << 30;
  if (req.StorageBytes == 0) req.StorageBytes = 4ull << 30;

  // The ID is fixed before the URLs are made because each signature covers it. One expiry is used
  // for the input and all outputs, so they lapse together.
  const std::string id = "rjob_" + *idHex;
  const Time expires = now + kURLLifetime;
  DevJob job;
  job.Job.ID = id;
  job.Job.ServerID = req.ServerID;
  job.Job.Tool = "fastp";
  job.Job.Inputs = {backend::RemoteInput{
      .Name = kSampleName,
      .DownloadURL = SignedObjectURL(origin_, key_, "GET", id, kSampleName, expires),
      .SHA256 = sys::SHA256Hex(SampleFastq()),
      .SizeBytes = static_cast<int64_t>(SampleFastq().size()),
      .ExpiresAt = expires}};
  // One upload URL per expected output, signed for PUT and for that name alone, so a URL cannot be
  // used to store a different output.
  for (const char* name : kOutputNames) {
    job.Job.Outputs.push_back(backend::RemoteOutput{
        .Name = name,
        .UploadURL = SignedObjectURL(origin_, key_, "PUT", id, name, expires),
        .ExpiresAt = expires});
  }
  job.Job.WorkspaceID = req.WorkspaceID;
  job.Job.ProjectID = req.ProjectID;
  job.Job.Resources = {.Threads = req.Threads,
                       .MemoryBytes = req.MemoryBytes,
                       .StorageBytes = req.StorageBytes,
                       .GPU = false};
  job.Job.Status = "queued";
  job.Job.CreatedAt = now;
  job.UpdatedAt = now;
  // Stored as a copy, since the job is also returned to the caller.
  jobs_[id] = job;
  return job;
}

std::vector<DevJob> Store::Jobs() {
  std::lock_guard lock(mu_);
  std::vector<DevJob> out;
  for (const auto& [id, j] : jobs_) out.push_back(j);
  // Newest first; the stable sort leaves jobs created at the same time in the order of the map.
  std::stable_sort(out.begin(), out.end(), [](const DevJob& a, const DevJob& b) {
    return a.Job.CreatedAt > b.Job.CreatedAt;
  });
  return out;
}

StoreResult<std::vector<backend::RemoteJob>> Store::Queue(const std::string& serverID,
                                                          const std::string& token) {
  std::lock_guard lock(mu_);
  auto server = servers_.find(serverID);
  if (server == servers_.end() || server->second.Token != token) {
    return std::unexpected(refused(StoreError::Kind::kUnauthorized));
  }
  std::vector<backend::RemoteJob> queued;
  for (const auto& [id, j] : jobs_) {
    // Only this server's jobs, and only the offered part: results and the backend's own fields
    // stay behind.
    if (j.Job.ServerID == serverID && j.Job.Status == "queued") queued.push_back(j.Job);
  }
  // Oldest first, the reverse of Jobs, so that a node sees the longest-waiting job at the front.
  std::stable_sort(queued.begin(), queued.end(),
                   [](const auto& a, const auto& b) { return a.CreatedAt < b.CreatedAt; });
  return queued;
}

StoreResult<std::string> Store::Callback(const std::string& jobID, const std::string& action,
                                         const std::string& token,
                                         const backend::RemoteJobUpdate& update, Time now) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(jobID);
  if (it == jobs_.end()) return std::unexpected(refused(StoreError::Kind::kUnknownJob));
  DevJob& job = it->second;
  auto server = servers_.find(job.Job.ServerID);
  // The token must belong to the server the job was given to, and the update must name that server
  // too. A paired node therefore cannot report on another node's job.
  if (server == servers_.end() || server->second.Token != token ||
      update.ServerID != job.Job.ServerID) {
    return std::unexpected(refused(StoreError::Kind::kUnauthorized));
  }
  // Applies to every action; an update without a local ID keeps the one reported earlier.
  if (!update.LocalJobID.empty()) job.LocalJobID = update.LocalJobID;
  if (action == "accept") {
    job.Job.Status = "accepted";
  } else if (action == "progress") {
    // Taken as the node words it, unlike accept and complete, which set a fixed status.
    job.Job.Status = update.Status;
  } else if (action == "complete") {
    job.Job.Status = "completed";
    job.Result = update.Result;
    job.Uploaded = update.Uploaded;
  } else {  // "fail"
    // The node may give a more specific end status; "failed" stands in when it gives none.
    job.Job.Status = update.Status.empty() ? "failed" : update.Status;
    job.Error = update.Error;
  }
  job.UpdatedAt = now;
  return job.Job.Status;
}

bool Store::HasJob(const std::string& jobID) {
  std::lock_guard lock(mu_);
  return jobs_.contains(jobID);
}

StoreResult<void> Store::PutObject(const std::string& jobID, StoredObject object) {
  std::lock_guard lock(mu_);
  if (!jobs_.contains(jobID)) return std::unexpected(refused(StoreError::Kind::kUnknownJob));
  std::string name = object.Name;
  // A second upload under the same name replaces the first. The job check above keeps objects from
  // being filed under an unknown job.
  objects_[jobID][name] = std::move(object);
  return {};
}

std::vector<StoredObject> Store::Objects(const std::string& jobID) {
  std::vector<StoredObject> out;
  std::lock_guard lock(mu_);
  // Uses find rather than the subscript, so asking about an unknown job adds no empty entry and
  // returns an empty list.
  if (auto it = objects_.find(jobID); it != objects_.end()) {
    for (const auto& [name, o] : it->second) {  // map order: by name
      out.push_back(StoredObject{
          .Name = o.Name, .SizeBytes = o.SizeBytes, .SHA256 = o.SHA256, .StoredAt = o.StoredAt});
    }
  }
  return out;
}

}  // namespace zavik::devbackend
