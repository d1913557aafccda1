/*
 * Converts the wire records to and from JSON. Each record has one constexpr table that ties a JSON
 * key to a struct member and, where needed, to a rule for leaving the key out; its ToJson and
 * FromJson both go through that table, so the two directions cannot drift apart. The order of the
 * entries is the order of the keys on the wire. A job's table refers to inputs, outputs and
 * resources, which have tables of their own. Nothing here checks what the values mean: defaults
 * and token checks belong to the client.
 */
#include "backend/records.h"

namespace zavik::backend {

// No key has an omission rule, so an unknown size goes out as 0 and a missing expiry as
// "0001-01-01T00:00:00Z". Readers have to take these as "not given" and not as real values.
constexpr RecordFields kRemoteInputFields{
    "RemoteInput",
    Field{"name", &RemoteInput::Name},
    Field{"download_url", &RemoteInput::DownloadURL},
    Field{"sha256", &RemoteInput::SHA256},
    Field{"size_bytes", &RemoteInput::SizeBytes},
    Field{"expires_at", &RemoteInput::ExpiresAt},
};

Json ToJson(const RemoteInput& v) { return kRemoteInputFields.Encode(v); }

Result<void> FromJson(const Json& j, RemoteInput& v) { return kRemoteInputFields.Decode(j, v); }

// Carries no size or digest: those are known only after the upload and are reported through
// UploadedArtifact.
constexpr RecordFields kRemoteOutputFields{
    "RemoteOutput",
    Field{"name", &RemoteOutput::Name},
    Field{"upload_url", &RemoteOutput::UploadURL},
    Field{"expires_at", &RemoteOutput::ExpiresAt},
};

Json ToJson(const RemoteOutput& v) { return kRemoteOutputFields.Encode(v); }

Result<void> FromJson(const Json& j, RemoteOutput& v) { return kRemoteOutputFields.Decode(j, v); }

// Zeros are written too: a default record gives
// {"threads":0,"memory_bytes":0,"storage_bytes":0,"gpu":false}.
constexpr RecordFields kRemoteResourcesFields{
    "RemoteResources",
    Field{"threads", &RemoteResources::Threads},
    Field{"memory_bytes", &RemoteResources::MemoryBytes},
    Field{"storage_bytes", &RemoteResources::StorageBytes},
    Field{"gpu", &RemoteResources::GPU},
};

Json ToJson(const RemoteResources& v) { return kRemoteResourcesFields.Encode(v); }

Result<void> FromJson(const Json& j, RemoteResources& v) {
  return kRemoteResourcesFields.Decode(j, v);
}

// An input can be given as input_url with input_name or as the inputs list, and the single form
// counts only when the list is empty. Both forms, and outputs, are left out when empty; the
// remaining keys are always written, even as empty strings.
constexpr RecordFields kRemoteJobFields{
    "RemoteJob",
    Field{"id", &RemoteJob::ID},
    Field{"server_id", &RemoteJob::ServerID},
    Field{"tool", &RemoteJob::Tool},
    Field{"input_url", &RemoteJob::InputURL, FieldRule::kOmitEmpty},
    Field{"input_name", &RemoteJob::InputName, FieldRule::kOmitEmpty},
    Field{"inputs", &RemoteJob::Inputs, FieldRule::kOmitEmpty},
    Field{"outputs", &RemoteJob::Outputs, FieldRule::kOmitEmpty},
    Field{"workspace_id", &RemoteJob::WorkspaceID},
    Field{"project_id", &RemoteJob::ProjectID},
    Field{"resources", &RemoteJob::Resources},
    Field{"status", &RemoteJob::Status},
    Field{"created_at", &RemoteJob::CreatedAt},
};

Json ToJson(const RemoteJob& v) { return kRemoteJobFields.Encode(v); }

// One field of the wrong type fails the whole record, for example a string under resources. The
// client decodes list entries one at a time for this reason, so the failure stays with that job.
Result<void> FromJson(const Json& j, RemoteJob& v) { return kRemoteJobFields.Decode(j, v); }

// The same three facts the client returns as UploadedFile. A size of 0 is written, since an empty
// file is a valid result.
constexpr RecordFields kUploadedArtifactFields{
    "UploadedArtifact",
    Field{"name", &UploadedArtifact::Name},
    Field{"sha256", &UploadedArtifact::SHA256},
    Field{"size_bytes", &UploadedArtifact::SizeBytes},
};

Json ToJson(const UploadedArtifact& v) { return kUploadedArtifactFields.Encode(v); }

Result<void> FromJson(const Json& j, UploadedArtifact& v) {
  return kUploadedArtifactFields.Decode(j, v);
}

// One shape serves accept, progress, complete and fail, so the parts that only some of them need
// are omitted when empty. With ServerID "s" and Status "accepted" alone set, the result is
// {"server_id":"s","status":"accepted","time":"0001-01-01T00:00:00Z"}.
constexpr RecordFields kRemoteJobUpdateFields{
    "RemoteJobUpdate",
    Field{"server_id", &RemoteJobUpdate::ServerID},
    Field{"local_job_id", &RemoteJobUpdate::LocalJobID, FieldRule::kOmitEmpty},
    Field{"status", &RemoteJobUpdate::Status},
    Field{"error", &RemoteJobUpdate::Error, FieldRule::kOmitEmpty},
    Field{"result", &RemoteJobUpdate::Result, FieldRule::kOmitEmpty},
    Field{"uploaded", &RemoteJobUpdate::Uploaded, FieldRule::kOmitEmpty},
    Field{"time", &RemoteJobUpdate::Time},
};

Json ToJson(const RemoteJobUpdate& v) { return kRemoteJobUpdateFields.Encode(v); }

Result<void> FromJson(const Json& j, RemoteJobUpdate& v) {
  return kRemoteJobUpdateFields.Decode(j, v);
}

// Tools and Runtimes are optional lists without an omission rule: an unset one is written as null,
// which stays distinct from an empty list. The key container_runtimes differs from its member's
// name, so renaming the member must not touch it.
constexpr RecordFields kRegisterStartRequestFields{
    "RegisterStartRequest",
    Field{"device_id", &RegisterStartRequest::DeviceID},
    Field{"agent_version", &RegisterStartRequest::AgentVersion},
    Field{"hardware", &RegisterStartRequest::Hardware},
    Field{"resource_policy", &RegisterStartRequest::ResourcePolicy},
    Field{"tools", &RegisterStartRequest::Tools},
    Field{"container_runtimes", &RegisterStartRequest::Runtimes},
};

Json ToJson(const RegisterStartRequest& v) { return kRegisterStartRequestFields.Encode(v); }

Result<void> FromJson(const Json& j, RegisterStartRequest& v) {
  return kRegisterStartRequestFields.Decode(j, v);
}

// The two intervals are decoded as received, even 0 or less. The client replaces values below 1
// afterwards, so other users of this decoder see the raw numbers.
constexpr RecordFields kRegisterStartResponseFields{
    "RegisterStartResponse",
    Field{"server_id", &RegisterStartResponse::ServerID, FieldRule::kOmitEmpty},
    Field{"pairing_code", &RegisterStartResponse::PairingCode},
    Field{"verification_uri", &RegisterStartResponse::VerificationURI},
    Field{"expires_in_seconds", &RegisterStartResponse::ExpiresIn},
    Field{"poll_interval_seconds", &RegisterStartResponse::PollInterval},
};

Json ToJson(const RegisterStartResponse& v) { return kRegisterStartResponseFields.Encode(v); }

Result<void> FromJson(const Json& j, RegisterStartResponse& v) {
  return kRegisterStartResponseFields.Decode(j, v);
}

// A pending answer may be just {"status":"pending"}, as absent keys are not errors. The policy is
// an optional member, so "no policy sent" can be told from a policy whose values are all zero.
constexpr RecordFields kRegisterStatusResponseFields{
    "RegisterStatusResponse",
    Field{"status", &RegisterStatusResponse::Status},
    Field{"server_id", &RegisterStatusResponse::ServerID, FieldRule::kOmitEmpty},
    Field{"access_token", &RegisterStatusResponse::AccessToken, FieldRule::kOmitEmpty},
    Field{"mode", &RegisterStatusResponse::Mode, FieldRule::kOmitEmpty},
    Field{"organization_id", &RegisterStatusResponse::OrganizationID, FieldRule::kOmitEmpty},
    Field{"allowed_domains", &RegisterStatusResponse::AllowedDomains, FieldRule::kOmitEmpty},
    Field{"resource_policy", &RegisterStatusResponse::ResourcePolicy, FieldRule::kIfSet},
};

Json ToJson(const RegisterStatusResponse& v) { return kRegisterStatusResponseFields.Encode(v); }

// The access token is taken as it comes; RegisterStatus runs CheckAccessToken on it after
// decoding.
Result<void> FromJson(const Json& j, RegisterStatusResponse& v) {
  return kRegisterStatusResponseFields.Decode(j, v);
}

// Unlike in the registration request, tools holds tools::Status entries and not tools::Tool, so
// the lists are not interchangeable although the key is the same.
constexpr RecordFields kHeartbeatRequestFields{
    "HeartbeatRequest",
    Field{"server_id", &HeartbeatRequest::ServerID},
    Field{"device_id", &HeartbeatRequest::DeviceID},
    Field{"agent_version", &HeartbeatRequest::AgentVersion},
    Field{"status", &HeartbeatRequest::Status},
    Field{"hardware", &HeartbeatRequest::Hardware},
    Field{"resource_policy", &HeartbeatRequest::ResourcePolicy},
    Field{"tools", &HeartbeatRequest::Tools},
    Field{"container_runtimes", &HeartbeatRequest::Runtimes},
    Field{"time", &HeartbeatRequest::Time},
};

Json ToJson(const HeartbeatRequest& v) { return kHeartbeatRequestFields.Encode(v); }

Result<void> FromJson(const Json& j, HeartbeatRequest& v) {
  return kHeartbeatRequestFields.Decode(j, v);
}

// ok is always written, so a refusal appears as an explicit false. A reader cannot tell that from
// an empty answer, which leaves OK at its default of false.
constexpr RecordFields kHeartbeatResponseFields{
    "HeartbeatResponse",
    Field{"ok", &HeartbeatResponse::OK},
    Field{"resource_policy", &HeartbeatResponse::ResourcePolicy, FieldRule::kIfSet},
};

Json ToJson(const HeartbeatResponse& v) { return kHeartbeatResponseFields.Encode(v); }

Result<void> FromJson(const Json& j, HeartbeatResponse& v) {
  return kHeartbeatResponseFields.Decode(j, v);
}

}  // namespace zavik::backend
