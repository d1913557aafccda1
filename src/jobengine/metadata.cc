#include "jobengine/metadata.h"

namespace zavik::jobengine {

bool IsTerminal(const std::string& status) {
  return status == kCompleted || status == kFailed || status == kCancelled || status == kRejected;
}

Json ToJson(const Resources& r) {
  return ObjectWriter()
      .Add("threads", r.Threads)
      .Add("memory_bytes", r.MemoryBytes)
      .Add("storage_bytes", r.StorageBytes)
      .Add("gpu", r.GPU)
      .Take();
}

Result<void> FromJson(const Json& j, Resources& r) {
  return ObjectReader(j, "Resources")
      .Read("threads", r.Threads)
      .Read("memory_bytes", r.MemoryBytes)
      .Read("storage_bytes", r.StorageBytes)
      .Read("gpu", r.GPU)
      .Done();
}

Json ToJson(const ContainerInfo& c) {
  return ObjectWriter()
      .Add("runtime", c.Runtime)
      .Add("path", c.Path)
      .Add("sha256", c.SHA256)
      .Add("source", c.Source)
      .Take();
}

Result<void> FromJson(const Json& j, ContainerInfo& c) {
  return ObjectReader(j, "ContainerInfo")
      .Read("runtime", c.Runtime)
      .Read("path", c.Path)
      .Read("sha256", c.SHA256)
      .Read("source", c.Source)
      .Done();
}

Json ToJson(const Metadata& m) {
  return ObjectWriter()
      .Add("schema_version", m.SchemaVersion)
      .Add("kind", m.Kind)
      .Add("id", m.ID)
      .Add("tool", m.Tool)
      .Add("status", m.Status)
      .Add("resources", m.Resources)
      .Add("container", m.Container)
      .AddOmitEmpty("workspace_id", m.WorkspaceID)
      .AddOmitEmpty("project_id", m.ProjectID)
      .AddOmitEmpty("workspace_path", m.WorkspacePath)
      .AddOmitEmpty("original_input", m.OriginalInput)
      .AddOmitEmpty("input_file", m.InputFile)
      .AddOmitEmpty("output_file", m.OutputFile)
      .AddOmitEmpty("json_report", m.JSONReport)
      .AddOmitEmpty("html_report", m.HTMLReport)
      .AddOmitEmpty("log_file", m.LogFile)
      .Add("created_at", m.CreatedAt)
      .AddIfSet("started_at", m.StartedAt)
      .AddIfSet("finished_at", m.FinishedAt)
      .AddIfSet("exit_code", m.ExitCode)
      .AddOmitEmpty("error", m.Error)
      .Take();
}

Result<void> FromJson(const Json& j, Metadata& m) {
  return ObjectReader(j, "Metadata")
      .Read("schema_version", m.SchemaVersion)
      .Read("kind", m.Kind)
      .Read("id", m.ID)
      .Read("tool", m.Tool)
      .Read("status", m.Status)
      .Read("resources", m.Resources)
      .Read("container", m.Container)
      .Read("workspace_id", m.WorkspaceID)
      .Read("project_id", m.ProjectID)
      .Read("workspace_path", m.WorkspacePath)
      .Read("original_input", m.OriginalInput)
      .Read("input_file", m.InputFile)
      .Read("output_file", m.OutputFile)
      .Read("json_report", m.JSONReport)
      .Read("html_report", m.HTMLReport)
      .Read("log_file", m.LogFile)
      .Read("created_at", m.CreatedAt)
      .Read("started_at", m.StartedAt)
      .Read("finished_at", m.FinishedAt)
      .Read("exit_code", m.ExitCode)
      .Read("error", m.Error)
      .Done();
}

}  // namespace zavik::jobengine
