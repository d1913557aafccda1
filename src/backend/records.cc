#include "backend/records.h"

namespace zavik::backend {

Json ToJson(const RemoteInput& v) {
  return ObjectWriter()
      .Add("name", v.Name)
      .Add("download_url", v.DownloadURL)
      .Add("sha256", v.SHA256)
      .Add("size_bytes", v.SizeBytes)
      .Add("expires_at", v.ExpiresAt)
      .Take();
}

Result<void> FromJson(const Json& j, RemoteInput& v) {
  return ObjectReader(j, "RemoteInput")
      .Read("name", v.Name)
      .Read("download_url", v.DownloadURL)
      .Read("sha256", v.SHA256)
      .Read("size_bytes", v.SizeBytes)
      .Read("expires_at", v.ExpiresAt)
      .Done();
}

Json ToJson(const RemoteOutput& v) {
  return ObjectWriter()
      .Add("name", v.Name)
      .Add("upload_url", v.UploadURL)
      .Add("expires_at", v.ExpiresAt)
      .Take();
}

Result<void> FromJson(const Json& j, RemoteOutput& v) {
  return ObjectReader(j, "RemoteOutput")
      .Read("name", v.Name)
      .Read("upload_url", v.UploadURL)
      .Read("expires_at", v.ExpiresAt)
      .Done();
}

Json ToJson(const RemoteResources& v) {
  return ObjectWriter()
      .Add("threads", v.Threads)
      .Add("memory_bytes", v.MemoryBytes)
      .Add("storage_bytes", v.StorageBytes)
      .Add("gpu", v.GPU)
      .Take();
}

Result<void> FromJson(const Json& j, RemoteResources& v) {
  return ObjectReader(j, "RemoteResources")
      .Read("threads", v.Threads)
      .Read("memory_bytes", v.MemoryBytes)
      .Read("storage_bytes", v.StorageBytes)
      .Read("gpu", v.GPU)
      .Done();
}

Json ToJson(const RemoteJob& v) {
  return ObjectWriter()
      .Add("id", v.ID)
      .Add("server_id", v.ServerID)
      .Add("tool", v.Tool)
      .AddOmitEmpty("input_url", v.InputURL)
      .AddOmitEmpty("input_name", v.InputName)
      .AddOmitEmpty("inputs", v.Inputs)
      .AddOmitEmpty("outputs", v.Outputs)
      .Add("workspace_id", v.WorkspaceID)
      .Add("project_id", v.ProjectID)
      .Add("resources", v.Resources)
      .Add("status", v.Status)
      .Add("created_at", v.CreatedAt)
      .Take();
}

Result<void> FromJson(const Json& j, RemoteJob& v) {
  return ObjectReader(j, "RemoteJob")
      .Read("id", v.ID)
      .Read("server_id", v.ServerID)
      .Read("tool", v.Tool)
      .Read("input_url", v.InputURL)
      .Read("input_name", v.InputName)
      .Read("inputs", v.Inputs)
      .Read("outputs", v.Outputs)
      .Read("workspace_id", v.WorkspaceID)
      .Read("project_id", v.ProjectID)
      .Read("resources", v.Resources)
      .Read("status", v.Status)
      .Read("created_at", v.CreatedAt)
      .Done();
}

Json ToJson(const UploadedArtifact& v) {
  return ObjectWriter()
      .Add("name", v.Name)
      .Add("sha256", v.SHA256)
      .Add("size_bytes", v.SizeBytes)
      .Take();
}

Result<void> FromJson(const Json& j, UploadedArtifact& v) {
  return ObjectReader(j, "UploadedArtifact")
      .Read("name", v.Name)
      .Read("sha256", v.SHA256)
      .Read("size_bytes", v.SizeBytes)
      .Done();
}

Json ToJson(const RemoteJobUpdate& v) {
  return ObjectWriter()
      .Add("server_id", v.ServerID)
      .AddOmitEmpty("local_job_id", v.LocalJobID)
      .Add("status", v.Status)
      .AddOmitEmpty("error", v.Error)
      .AddOmitEmpty("result", v.Result)
      .AddOmitEmpty("uploaded", v.Uploaded)
      .Add("time", v.Time)
      .Take();
}

Result<void> FromJson(const Json& j, RemoteJobUpdate& v) {
  return ObjectReader(j, "RemoteJobUpdate")
      .Read("server_id", v.ServerID)
      .Read("local_job_id", v.LocalJobID)
      .Read("status", v.Status)
      .Read("error", v.Error)
      .Read("result", v.Result)
      .Read("uploaded", v.Uploaded)
      .Read("time", v.Time)
      .Done();
}

Json ToJson(const RegisterStartRequest& v) {
  return ObjectWriter()
      .Add("device_id", v.DeviceID)
      .Add("agent_version", v.AgentVersion)
      .Add("hardware", v.Hardware)
      .Add("resource_policy", v.ResourcePolicy)
      .Add("tools", v.Tools)
      .Add("container_runtimes", v.Runtimes)
      .Take();
}

Result<void> FromJson(const Json& j, RegisterStartRequest& v) {
  return ObjectReader(j, "RegisterStartRequest")
      .Read("device_id", v.DeviceID)
      .Read("agent_version", v.AgentVersion)
      .Read("hardware", v.Hardware)
      .Read("resource_policy", v.ResourcePolicy)
      .Read("tools", v.Tools)
      .Read("container_runtimes", v.Runtimes)
      .Done();
}

Json ToJson(const RegisterStartResponse& v) {
  return ObjectWriter()
      .AddOmitEmpty("server_id", v.ServerID)
      .Add("pairing_code", v.PairingCode)
      .Add("verification_uri", v.VerificationURI)
      .Add("expires_in_seconds", v.ExpiresIn)
      .Add("poll_interval_seconds", v.PollInterval)
      .Take();
}

Result<void> FromJson(const Json& j, RegisterStartResponse& v) {
  return ObjectReader(j, "RegisterStartResponse")
      .Read("server_id", v.ServerID)
      .Read("pairing_code", v.PairingCode)
      .Read("verification_uri", v.VerificationURI)
      .Read("expires_in_seconds", v.ExpiresIn)
      .Read("poll_interval_seconds", v.PollInterval)
      .Done();
}

Json ToJson(const RegisterStatusResponse& v) {
  return ObjectWriter()
      .Add("status", v.Status)
      .AddOmitEmpty("server_id", v.ServerID)
      .AddOmitEmpty("access_token", v.AccessToken)
      .AddOmitEmpty("mode", v.Mode)
      .AddOmitEmpty("organization_id", v.OrganizationID)
      .AddOmitEmpty("allowed_domains", v.AllowedDomains)
      .AddIfSet("resource_policy", v.ResourcePolicy)
      .Take();
}

Result<void> FromJson(const Json& j, RegisterStatusResponse& v) {
  return ObjectReader(j, "RegisterStatusResponse")
      .Read("status", v.Status)
      .Read("server_id", v.ServerID)
      .Read("access_token", v.AccessToken)
      .Read("mode", v.Mode)
      .Read("organization_id", v.OrganizationID)
      .Read("allowed_domains", v.AllowedDomains)
      .Read("resource_policy", v.ResourcePolicy)
      .Done();
}

Json ToJson(const HeartbeatRequest& v) {
  return ObjectWriter()
      .Add("server_id", v.ServerID)
      .Add("device_id", v.DeviceID)
      .Add("agent_version", v.AgentVersion)
      .Add("status", v.Status)
      .Add("hardware", v.Hardware)
      .Add("resource_policy", v.ResourcePolicy)
      .Add("tools", v.Tools)
      .Add("container_runtimes", v.Runtimes)
      .Add("time", v.Time)
      .Take();
}

Result<void> FromJson(const Json& j, HeartbeatRequest& v) {
  return ObjectReader(j, "HeartbeatRequest")
      .Read("server_id", v.ServerID)
      .Read("device_id", v.DeviceID)
      .Read("agent_version", v.AgentVersion)
      .Read("status", v.Status)
      .Read("hardware", v.Hardware)
      .Read("resource_policy", v.ResourcePolicy)
      .Read("tools", v.Tools)
      .Read("container_runtimes", v.Runtimes)
      .Read("time", v.Time)
      .Done();
}

Json ToJson(const HeartbeatResponse& v) {
  return ObjectWriter().Add("ok", v.OK).AddIfSet("resource_policy", v.ResourcePolicy).Take();
}

Result<void> FromJson(const Json& j, HeartbeatResponse& v) {
  return ObjectReader(j, "HeartbeatResponse")
      .Read("ok", v.OK)
      .Read("resource_policy", v.ResourcePolicy)
      .Done();
}

}  // namespace zavik::backend
