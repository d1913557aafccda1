// JSON forms of the workspace records.
#include "workspace/workspace.h"

namespace zavik::workspace {

Json ToJson(const Workspace& w) {
  return ObjectWriter().Add("id", w.ID).Add("path", w.Path).Add("modified_at", w.ModifiedAt).Take();
}

Result<void> FromJson(const Json& j, Workspace& w) {
  return ObjectReader(j, "Workspace")
      .Read("id", w.ID)
      .Read("path", w.Path)
      .Read("modified_at", w.ModifiedAt)
      .Done();
}

Json ToJson(const Project& p) {
  return ObjectWriter()
      .Add("id", p.ID)
      .Add("workspace_id", p.WorkspaceID)
      .Add("path", p.Path)
      .Add("modified_at", p.ModifiedAt)
      .Take();
}

Result<void> FromJson(const Json& j, Project& p) {
  return ObjectReader(j, "Project")
      .Read("id", p.ID)
      .Read("workspace_id", p.WorkspaceID)
      .Read("path", p.Path)
      .Read("modified_at", p.ModifiedAt)
      .Done();
}

Json ToJson(const JobRef& r) {
  return ObjectWriter()
      .Add("id", r.ID)
      .AddOmitEmpty("tool", r.Tool)
      .AddOmitEmpty("status", r.Status)
      .Add("updated_at", r.UpdatedAt)
      .Add("manifest", r.Manifest)
      .Take();
}

Result<void> FromJson(const Json& j, JobRef& r) {
  return ObjectReader(j, "JobRef")
      .Read("id", r.ID)
      .Read("tool", r.Tool)
      .Read("status", r.Status)
      .Read("updated_at", r.UpdatedAt)
      .Read("manifest", r.Manifest)
      .Done();
}

Json ToJson(const Artifact& a) {
  return ObjectWriter()
      .Add("name", a.Name)
      .Add("kind", a.Kind)
      .Add("size_bytes", a.SizeBytes)
      .Add("sha256", a.SHA256)
      .Add("relative_path", a.RelativePath)
      .Take();
}

Result<void> FromJson(const Json& j, Artifact& a) {
  return ObjectReader(j, "Artifact")
      .Read("name", a.Name)
      .Read("kind", a.Kind)
      .Read("size_bytes", a.SizeBytes)
      .Read("sha256", a.SHA256)
      .Read("relative_path", a.RelativePath)
      .Done();
}

Json ToJson(const Manifest& m) {
  return ObjectWriter()
      .Add("schema_version", m.SchemaVersion)
      .Add("workspace_id", m.WorkspaceID)
      .Add("project_id", m.ProjectID)
      .Add("job_id", m.JobID)
      .Add("tool", m.Tool)
      .Add("status", m.Status)
      .Add("job_path", m.JobPath)
      .Add("updated_at", m.UpdatedAt)
      .AddOmitEmpty("inputs", m.Inputs)
      .AddOmitEmpty("outputs", m.Outputs)
      .Take();
}

Result<void> FromJson(const Json& j, Manifest& m) {
  return ObjectReader(j, "Manifest")
      .Read("schema_version", m.SchemaVersion)
      .Read("workspace_id", m.WorkspaceID)
      .Read("project_id", m.ProjectID)
      .Read("job_id", m.JobID)
      .Read("tool", m.Tool)
      .Read("status", m.Status)
      .Read("job_path", m.JobPath)
      .Read("updated_at", m.UpdatedAt)
      .Read("inputs", m.Inputs)
      .Read("outputs", m.Outputs)
      .Done();
}

}  // namespace zavik::workspace
