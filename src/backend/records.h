// The records that cross the wire between a node and the network backend,
// shared by the daemon's client and the development backend. Keys, their
// order and the omission rules are part of the protocol: change none of
// them.
//
// Times are always written (the zero time as "0001-01-01T00:00:00Z") and
// read with any RFC 3339 offset; readers treat the zero time as unset.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "hardware/hardware.h"
#include "resources/resources.h"
#include "runtime/runtime.h"
#include "tools/detect.h"
#include "tools/manifest.h"

namespace zavik::backend {

// One input file behind a signed download URL.
struct RemoteInput {
  std::string Name{};
  std::string DownloadURL{};
  std::string SHA256{};     // hexadecimal, any case; empty means not checked
  int64_t SizeBytes = 0;  // 0 or less means unknown
  Time ExpiresAt = kZeroTime;  // the zero time means no expiry
};

// One requested result and the signed URL it goes to.
struct RemoteOutput {
  std::string Name{};
  std::string UploadURL{};
  Time ExpiresAt = kZeroTime;
};

// The reservation a remote job asks for; every key is always written.
struct RemoteResources {
  int64_t Threads = 0;
  uint64_t MemoryBytes = 0;
  uint64_t StorageBytes = 0;
  bool GPU = false;
};

// One job the backend offers to a node.
struct RemoteJob {
  std::string ID{};
  std::string ServerID{};
  std::string Tool{};
  std::string InputURL{};   // used only when Inputs is empty
  std::string InputName{};
  std::vector<RemoteInput> Inputs{};
  std::vector<RemoteOutput> Outputs{};
  std::string WorkspaceID{};
  std::string ProjectID{};
  RemoteResources Resources{};
  std::string Status{};
  Time CreatedAt = kZeroTime;
};

// One uploaded result.
struct UploadedArtifact {
  std::string Name{};
  std::string SHA256{};  // lower-case hexadecimal
  int64_t SizeBytes = 0;
};

// The body of every job callback: accept, progress, complete and fail.
struct RemoteJobUpdate {
  std::string ServerID{};
  std::string LocalJobID{};
  std::string Status{};
  std::string Error{};
  std::map<std::string, Json> Result{};
  std::vector<UploadedArtifact> Uploaded{};
  zavik::Time Time = kZeroTime;
};

// A node asks for a pairing code. Absent lists are written as null.
struct RegisterStartRequest {
  std::string DeviceID{};
  std::string AgentVersion{};
  hardware::Info Hardware{};
  resources::Policy ResourcePolicy{};
  std::optional<std::vector<tools::Tool>> Tools{};
  std::optional<std::vector<runtime::Runtime>> Runtimes{};
};

struct RegisterStartResponse {
  std::string ServerID{};
  std::string PairingCode{};
  std::string VerificationURI{};
  int64_t ExpiresIn = 0;     // seconds
  int64_t PollInterval = 0;  // seconds
};

struct RegisterStatusResponse {
  std::string Status{};  // "pending", "authorized", or passed on as received
  std::string ServerID{};
  std::string AccessToken{};
  std::string Mode{};
  std::string OrganizationID{};
  std::vector<std::string> AllowedDomains{};
  std::optional<resources::Policy> ResourcePolicy{};
};

// Every key is always written; absent lists as null.
struct HeartbeatRequest {
  std::string ServerID{};
  std::string DeviceID{};
  std::string AgentVersion{};
  std::string Status{};
  hardware::Info Hardware{};
  resources::Policy ResourcePolicy{};
  std::optional<std::vector<tools::Status>> Tools{};
  std::optional<std::vector<runtime::Runtime>> Runtimes{};
  zavik::Time Time = kZeroTime;
};

struct HeartbeatResponse {
  bool OK = false;
  std::optional<resources::Policy> ResourcePolicy{};
};

Json ToJson(const RemoteInput& v);
Result<void> FromJson(const Json& j, RemoteInput& v);
Json ToJson(const RemoteOutput& v);
Result<void> FromJson(const Json& j, RemoteOutput& v);
Json ToJson(const RemoteResources& v);
Result<void> FromJson(const Json& j, RemoteResources& v);
Json ToJson(const RemoteJob& v);
Result<void> FromJson(const Json& j, RemoteJob& v);
Json ToJson(const UploadedArtifact& v);
Result<void> FromJson(const Json& j, UploadedArtifact& v);
Json ToJson(const RemoteJobUpdate& v);
Result<void> FromJson(const Json& j, RemoteJobUpdate& v);
Json ToJson(const RegisterStartRequest& v);
Result<void> FromJson(const Json& j, RegisterStartRequest& v);
Json ToJson(const RegisterStartResponse& v);
Result<void> FromJson(const Json& j, RegisterStartResponse& v);
Json ToJson(const RegisterStatusResponse& v);
Result<void> FromJson(const Json& j, RegisterStatusResponse& v);
Json ToJson(const HeartbeatRequest& v);
Result<void> FromJson(const Json& j, HeartbeatRequest& v);
Json ToJson(const HeartbeatResponse& v);
Result<void> FromJson(const Json& j, HeartbeatResponse& v);

}  // namespace zavik::backend
