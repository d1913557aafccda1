#include "jobs/jobs.h"

namespace zavik::jobs {

Json ToJson(const File& f) {
  return ObjectWriter()
      .Add("name", f.Name)
      .Add("size_bytes", f.Size)
      .Add("modified_at", f.ModTime)
      .Take();
}

Result<void> FromJson(const Json& j, File& f) {
  return ObjectReader(j, "File")
      .Read("name", f.Name)
      .Read("size_bytes", f.Size)
      .Read("modified_at", f.ModTime)
      .Done();
}

Json ToJson(const Job& j) {
  return ObjectWriter()
      .Add("id", j.ID)
      .Add("path", j.Path)
      .Add("modified_at", j.ModTime)
      .AddOmitEmpty("status", j.Status)
      .AddOmitEmpty("tool", j.Tool)
      .AddOmitEmpty("threads", j.Threads)
      .Add("created_at", j.CreatedAt)
      .AddOmitEmpty("workspace_id", j.WorkspaceID)
      .AddOmitEmpty("project_id", j.ProjectID)
      .AddOmitEmpty("files", j.Files)
      .AddOmitEmpty("metadata", j.Metadata)
      .Take();
}

Result<void> FromJson(const Json& j, Job& job) {
  ObjectReader reader(j, "Job");
  reader.Read("id", job.ID)
      .Read("path", job.Path)
      .Read("modified_at", job.ModTime)
      .Read("status", job.Status)
      .Read("tool", job.Tool)
      .Read("threads", job.Threads)
      .Read("created_at", job.CreatedAt)
      .Read("workspace_id", job.WorkspaceID)
      .Read("project_id", job.ProjectID)
      .Read("files", job.Files)
      .Read("metadata", job.Metadata);
  if (auto read = reader.Done(); !read) return read;
  if (!job.Metadata.is_null() && !job.Metadata.is_object()) {
    return TypeError(job.Metadata, "Job.metadata", "object");
  }
  return {};
}

}  // namespace zavik::jobs
