/*
 * Converts files and jobs to and from JSON through one constant table per type, so writing and
 * reading share the same keys.
 */
#include "jobs/jobs.h"

namespace zavik::jobs {

constexpr RecordFields kFileFields{
    "File",
    Field{"name", &File::Name},
    Field{"size_bytes", &File::Size},
    Field{"modified_at", &File::ModTime},
};

Json ToJson(const File& f) { return kFileFields.Encode(f); }

Result<void> FromJson(const Json& j, File& f) { return kFileFields.Decode(j, f); }

// Keys are written in this order. Fields without kOmitEmpty appear even when zero, and RecordError
// has no entry, so it stays out of the JSON.
constexpr RecordFields kJobFields{
    "Job",
    Field{"id", &Job::ID},
    Field{"path", &Job::Path},
    Field{"modified_at", &Job::ModTime},
    Field{"status", &Job::Status, FieldRule::kOmitEmpty},
    Field{"tool", &Job::Tool, FieldRule::kOmitEmpty},
    Field{"threads", &Job::Threads, FieldRule::kOmitEmpty},
    Field{"created_at", &Job::CreatedAt},
    Field{"workspace_id", &Job::WorkspaceID, FieldRule::kOmitEmpty},
    Field{"project_id", &Job::ProjectID, FieldRule::kOmitEmpty},
    Field{"files", &Job::Files, FieldRule::kOmitEmpty},
    Field{"metadata", &Job::Metadata, FieldRule::kOmitEmpty},
};

Json ToJson(const Job& j) { return kJobFields.Encode(j); }

Result<void> FromJson(const Json& j, Job& job) {
  if (auto read = kJobFields.Decode(j, job); !read) return read;
  // Metadata is held as any JSON value; only an object (or nothing) is valid.
  if (!job.Metadata.is_null() && !job.Metadata.is_object()) {
    // For example, "metadata":"text" decodes above but fails here, while a missing or null
    // metadata passes.
    return TypeError(job.Metadata, "Job.metadata", "object");
  }
  return {};
}

}  // namespace zavik::jobs
