// JSON forms of the workspace records.
#include "workspace/workspace.h"

namespace zavik::workspace {

// The order of the entries is the order of the keys in the encoded object: a workspace comes out
// as id, path, modified_at. The tests compare that text, so moving an entry changes the expected
// output.
constexpr RecordFields kWorkspaceFields{
    "Workspace",
    Field{"id", &Workspace::ID},
    Field{"path", &Workspace::Path},
    Field{"modified_at", &Workspace::ModifiedAt},
};

Json ToJson(const Workspace& w) { return kWorkspaceFields.Encode(w); }

Result<void> FromJson(const Json& j, Workspace& w) { return kWorkspaceFields.Decode(j, w); }

constexpr RecordFields kProjectFields{
    "Project",
    Field{"id", &Project::ID},
    Field{"workspace_id", &Project::WorkspaceID},
    Field{"path", &Project::Path},
    Field{"modified_at", &Project::ModifiedAt},
};

Json ToJson(const Project& p) { return kProjectFields.Encode(p); }

Result<void> FromJson(const Json& j, Project& p) { return kProjectFields.Decode(j, p); }

// tool and status are dropped from the object when empty, which is how a job without a readable
// manifest appears. updated_at has no such rule and is then written as 0001-01-01T00:00:00Z.
// manifest holds the path of the manifest file, not its contents.
constexpr RecordFields kJobRefFields{
    "JobRef",
    Field{"id", &JobRef::ID},
    Field{"tool", &JobRef::Tool, FieldRule::kOmitEmpty},
    Field{"status", &JobRef::Status, FieldRule::kOmitEmpty},
    Field{"updated_at", &JobRef::UpdatedAt},
    Field{"manifest", &JobRef::Manifest},
};

Json ToJson(const JobRef& r) { return kJobRefFields.Encode(r); }

Result<void> FromJson(const Json& j, JobRef& r) { return kJobRefFields.Decode(j, r); }

constexpr RecordFields kArtifactFields{
    "Artifact",
    Field{"name", &Artifact::Name},
    Field{"kind", &Artifact::Kind},
    Field{"size_bytes", &Artifact::SizeBytes},
    Field{"sha256", &Artifact::SHA256},
    Field{"relative_path", &Artifact::RelativePath},
};

Json ToJson(const Artifact& a) { return kArtifactFields.Encode(a); }

Result<void> FromJson(const Json& j, Artifact& a) { return kArtifactFields.Decode(j, a); }

// One table serves both writing and reading, and manifests stay on disk between the two, so
// renaming a key also changes what is looked for in files written earlier. Unlike in the JobRef
// table, tool and status carry no omit rule here.
constexpr RecordFields kManifestFields{
    "Manifest",
    Field{"schema_version", &Manifest::SchemaVersion},
    Field{"workspace_id", &Manifest::WorkspaceID},
    Field{"project_id", &Manifest::ProjectID},
    Field{"job_id", &Manifest::JobID},
    Field{"tool", &Manifest::Tool},
    Field{"status", &Manifest::Status},
    Field{"job_path", &Manifest::JobPath},
    Field{"updated_at", &Manifest::UpdatedAt},
    Field{"inputs", &Manifest::Inputs, FieldRule::kOmitEmpty},
    Field{"outputs", &Manifest::Outputs, FieldRule::kOmitEmpty},
};

Json ToJson(const Manifest& m) { return kManifestFields.Encode(m); }

Result<void> FromJson(const Json& j, Manifest& m) { return kManifestFields.Decode(j, m); }

}  // namespace zavik::workspace
