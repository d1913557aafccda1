// Workspaces: plain directories on the "workspace" storage role where users
// find the files of their jobs, grouped into workspaces and projects.
//
//   ROOT/workspaces/ID/projects/PROJECT/jobs/JOB/
//       manifest.json   what was published, with size and SHA-256 per file
//       inputs/         the job's input file
//       outputs/        its results
//
// ROOT is the Path of the "workspace" role's status. Every operation takes
// the daemon's data directory first, checks its identifiers, then asks for
// that status afresh and refuses to work unless it is ready and verified;
// nothing is kept in memory. Directories are created with mode 0750, files
// with 0640.
//
// All operations are safe to call from any thread. SyncJob serialises the
// publications of one job; different jobs publish in parallel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "sys/env.h"

namespace zavik::workspace {

inline constexpr char kManifestFile[] = "manifest.json";

struct Workspace {
  std::string ID;
  std::string Path;  // absolute path of workspaces/ID
  Time ModifiedAt = kZeroTime;  // of that directory, UTC
};

struct Project {
  std::string ID;
  std::string WorkspaceID;
  std::string Path;  // absolute path of the project directory
  Time ModifiedAt = kZeroTime;
};

// One entry of a project's job list. Tool, Status and UpdatedAt come from
// the job's manifest and stay empty (zero time) when it cannot be read.
struct JobRef {
  std::string ID;  // the job directory's name
  std::string Tool;
  std::string Status;
  Time UpdatedAt = kZeroTime;
  std::string Manifest;  // absolute path of the job's "manifest.json"
};

// One published file.
struct Artifact {
  std::string Name;  // its path in the job directory: "reads.fastq", "out/sample.bam"
  std::string Kind;  // "input" or "output"
  int64_t SizeBytes = 0;
  std::string SHA256;        // 64 lower-case hex digits
  std::string RelativePath;  // "inputs/NAME" or "outputs/NAME"
};

// The content of a published job's "manifest.json".
struct Manifest {
  int SchemaVersion = 1;
  std::string WorkspaceID;
  std::string ProjectID;
  std::string JobID;
  std::string Tool;
  std::string Status;   // the job's status when published
  std::string JobPath;  // the job's own directory, where the files come from
  Time UpdatedAt = kZeroTime;
  std::vector<Artifact> Inputs;   // written only when not empty
  std::vector<Artifact> Outputs;  // written only when not empty
};

Json ToJson(const Workspace& w);
Result<void> FromJson(const Json& j, Workspace& w);
Json ToJson(const Project& p);
Result<void> FromJson(const Json& j, Project& p);
Json ToJson(const JobRef& r);  // "tool" and "status" left out when empty
Result<void> FromJson(const Json& j, JobRef& r);
Json ToJson(const Artifact& a);
Result<void> FromJson(const Json& j, Artifact& a);
Json ToJson(const Manifest& m);
Result<void> FromJson(const Json& j, Manifest& m);

// The rule for workspace, project and job identifiers: 1 to 64 bytes of
// ASCII letters, digits, ".", "_" and "-", not starting with "." or "-",
// and no ".." anywhere. Case-sensitive. Surrounding white space is not
// trimmed, so " a" is refused.
bool ValidID(std::string_view id);

// The workspace root: the "workspace" role's path when that role is ready
// and verified. Otherwise fails with "workspace storage is not
// ready/verified: REASON" (REASON being "workspace storage is not
// configured" when the role gives none); RoleStatuses' own error is
// returned unchanged.
Result<std::string> Root(const std::string& dataDir, const sys::Env& env);

// Where a job's files are published: root/workspaces/WORKSPACE/projects/
// PROJECT/jobs/JOB.
std::string JobPath(const std::string& root, const std::string& workspaceID,
                    const std::string& projectID, const std::string& jobID);

// Creates workspaces/ID/projects when missing; succeeds whether or not the
// workspace existed. Errors: "invalid workspace id: use 1-64 letters,
// numbers, '.', '_' or '-'", Root's, and those of creating the directories.
Result<Workspace> EnsureWorkspace(const std::string& dataDir, const std::string& id,
                                  const sys::Env& env);

// EnsureWorkspace, then creates the project's jobs/ directory. The project
// ID is checked first: "invalid project id: use 1-64 letters, numbers, '.',
// '_' or '-'"; then EnsureWorkspace's errors.
Result<Project> EnsureProject(const std::string& dataDir, const std::string& workspaceID,
                              const std::string& projectID, const sys::Env& env);

// The workspaces, sorted by ID. Creates workspaces/ when missing, so a fresh
// node lists none. Entries that are not directories (symbolic links are not
// followed) or whose names break the identifier rule are left out.
Result<std::vector<Workspace>> List(const std::string& dataDir, const sys::Env& env);

// One workspace. Errors: "invalid workspace id", Root's, "stat PATH: ..."
// answering IsNotFound() for a missing workspace, and "workspace is not a
// directory".
Result<Workspace> Get(const std::string& dataDir, const std::string& id, const sys::Env& env);

// The workspace's projects, sorted by ID. Nothing is created: a missing
// workspace gives "open PATH: no such file or directory". Errors also
// "invalid workspace id" and Root's.
Result<std::vector<Project>> ListProjects(const std::string& dataDir,
                                          const std::string& workspaceID, const sys::Env& env);

// Every directory in the project's jobs/, newest manifest first (entries
// with equal times in ID order). A job whose manifest is missing or
// unreadable is listed with its ID and manifest path only. Errors: "invalid
// workspace/project id", Root's, and the listing's ("open PATH: ...").
Result<std::vector<JobRef>> ListJobs(const std::string& dataDir, const std::string& workspaceID,
                                     const std::string& projectID, const sys::Env& env);

// The manifest of one published job. Errors: "invalid workspace/project/job
// id", Root's, and the read or decode error unchanged; a missing workspace,
// project or job answers IsNotFound().
Result<Manifest> GetJob(const std::string& dataDir, const std::string& workspaceID,
                        const std::string& projectID, const std::string& jobID,
                        const sys::Env& env);

// Publishes the job's files into workspaces/WS/projects/PROJECT/jobs/JOB
// and replaces its "manifest.json" atomically; returns the manifest written.
//
// inputNames and outputNames are paths inside jobPath made of plain names
// ("fastp.json", "out/sample.bam"), reached without following a symbolic
// link anywhere below jobPath. Each is hard-linked into "inputs" or
// "outputs" under the same path, its directories made there as needed (a
// name already linked to the same file is kept; another file of that name
// is replaced); across filesystems it is copied with its permission bits
// masked to at most 0640. Every call rebuilds the manifest, where an
// artifact's Name is its path as given; a file is hashed again only when
// it changed since its digest was last taken (workspace/digests.h). A name
// that does not exist in jobPath (nor a directory on its way) is left out
// without error; the "inputs" and "outputs" keys are absent when no file
// of that kind exists.
//
// Errors, before anything is touched: "invalid job id", then EnsureProject's
// and Root's. While publishing: "invalid artifact name" (empty, absolute,
// holding an empty, "." or ".." component or a NUL byte), "artifact NAME
// is not a regular file" (directory, symbolic link, device, pipe, socket),
// "open PATH: is a symbolic link" for a link in place of a directory on
// its way, in the job directory or the workspace, a link error other than
// the cross-device one, a copy or hash error. On any error the previous
// manifest stays in place; files published before the error stay too.
//
// Calls for the same job run one after another; others run in parallel.
//
// A file copied across filesystems is written under a temporary name
// beside its final one and renamed into place once whole and flushed, so a
// full disk leaves no part of it under the name: the temporary is removed,
// an earlier copy of that name stays, the manifest is not rewritten, and
// the error names the file ("write PATH: no space left on device", code
// ENOSPC).
Result<Manifest> SyncJob(const std::string& dataDir, const std::string& workspaceID,
                         const std::string& projectID, const std::string& jobID,
                         const std::string& tool, const std::string& status,
                         const std::string& jobPath, const std::vector<std::string>& inputNames,
                         const std::vector<std::string>& outputNames, const sys::Env& env);

// Removes what a daemon killed while publishing left in every job folder of
// the workspace tree (workspaces/*/projects/*/jobs/*, three fixed levels,
// no symbolic link followed): the temporaries of "manifest.json", and in
// "inputs" and "outputs" and their subdirectories (down to 16 levels below
// them) those of unfinished copies (sys::TemporaryName's form), except
// any name the folder's manifest lists as published; a
// folder whose manifest exists but cannot be read keeps its copies. Call
// once at start-up, before anything publishes. Returns how many were
// removed; 0 when the workspace storage is not ready/verified (there is
// nothing to sweep). Errors: RoleStatuses', and opening "workspaces" for
// another reason than its absence; folders that cannot be read are passed
// over.
Result<int> RemoveStaleTemporaries(const std::string& dataDir, const sys::Env& env);

}  // namespace zavik::workspace
