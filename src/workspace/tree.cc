// The workspace tree: identifiers, the root, and the create and list
// operations.
#include <algorithm>

#include "storage/roles.h"
#include "sys/file.h"
#include "sys/link.h"
#include "workspace/internal.h"
#include "workspace/workspace.h"

namespace zavik::workspace {

namespace {

// Used by the operations that create directories; the reading ones answer with shorter texts of
// their own. The tests compare both forms word for word.
constexpr char kInvalidWorkspaceID[] =
    "invalid workspace id: use 1-64 letters, numbers, '.', '_' or '-'";
constexpr char kInvalidProjectID[] =
    "invalid project id: use 1-64 letters, numbers, '.', '_' or '-'";

std::string workspacesDir(const std::string& root) { return sys::JoinPath(root, "workspaces"); }

std::string workspaceDir(const std::string& root, const std::string& id) {
  return sys::JoinPath(workspacesDir(root), id);
}

// Spelled out as ASCII ranges, so the answer does not depend on the locale and the bytes of a
// UTF-8 letter such as 0xC3 0xA9 are refused.
bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// The names in dir that are directories themselves (symbolic links are not
// followed) with their metadata; entries that cannot be examined are left
// out.
Result<std::vector<std::pair<std::string, sys::FileInfo>>> subdirectories(
    const sys::Directory& dir) {
  auto names = sys::ReadDirNames(dir);
  if (!names) return Unexpected(names.error());
  std::vector<std::pair<std::string, sys::FileInfo>> out;
  for (auto& name : *names) {
    auto info = sys::Lstat(dir, name);
    // An entry that vanishes between reading the names and this call is skipped, so a concurrent
    // removal does not fail the whole listing.
    if (!info || !info->IsDir()) continue;
    out.emplace_back(std::move(name), *info);
  }
  // No order is promised here; List, ListProjects and ListJobs each sort their own results.
  return out;
}

// The path of a directory below the workspace root, relative to it.
std::string projectRel(const std::string& workspaceID, const std::string& projectID) {
  // Plain concatenation with no checks: an identifier holding a slash or ".." would change which
  // directory is named, so ValidID has to come first.
  return "workspaces/" + workspaceID + "/projects/" + projectID;
}

}  // namespace

// Composes text only, without checking the identifiers or looking at the disk: root /ws with lab,
// rna and j1 gives /ws/workspaces/lab/projects/rna/jobs/j1.
std::string JobPath(const std::string& root, const std::string& workspaceID,
                    const std::string& projectID, const std::string& jobID) {
  return sys::JoinPath(root, projectRel(workspaceID, projectID) + "/jobs/" + jobID);
}

// An accepted identifier is exactly one path component, which lets the other functions paste it
// into paths. The limit counts bytes: 64 pass, 65 do not.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // Refusing a leading dot covers hidden names as well as "." and ".." themselves.
  if (id.front() == '.' || id.front() == '-') return false;
  if (!std::all_of(id.begin(), id.end(), idChar)) return false;
  // Two dots in a row are refused anywhere, so a.b passes and a..b does not.
  return id.find("..") == std::string_view::npos;
}

// Operations here ask for the root on each call and keep nothing between calls. An unusable role
// ends them at this point, before a path below the root is opened or created.
Result<std::string> Root(const std::string& dataDir, const sys::Env& env) {
  auto statuses = storage::RoleStatuses(dataDir, env);
  if (!statuses) return Unexpected(statuses.error());
  auto workspace = storage::UsableRole(*statuses, "workspace");
  if (!workspace) return Unexpected(workspace.error());
  return workspace->Path;
}

Result<Workspace> EnsureWorkspace(const std::string& dataDir, const std::string& id,
                                  const sys::Env& env) {
  if (!ValidID(id)) return Fail("{}", kInvalidWorkspaceID);
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  auto dir = sys::Directory::Open(*root, "workspaces/" + id, /*create=*/true);
  if (!dir) return Unexpected(dir.error());
  // Only the existence of the directory matters, so the handle is dropped at once. ListProjects
  // opens projects without creating it and would answer not found for a new workspace otherwise.
  if (auto projects = dir->Sub("projects", /*create=*/true); !projects) {
    return Unexpected(projects.error());
  }
  // Read after projects has been made, because adding an entry changes the modification time of
  // the parent directory.
  auto info = sys::Stat(*dir);
  if (!info) return Unexpected(info.error());
  return Workspace{id, dir->path(), info->ModifiedAt};
}

Result<void> internal::CheckProjectIDs(const std::string& workspaceID,
                                       const std::string& projectID) {
  // The project is checked first, so when both identifiers are bad the caller gets the project
  // message.
  if (!ValidID(projectID)) return Fail("{}", kInvalidProjectID);
  if (!ValidID(workspaceID)) return Fail("{}", kInvalidWorkspaceID);
  return {};
}

Result<sys::Directory> internal::EnsureProjectAt(const std::string& root,
                                                 const std::string& workspaceID,
                                                 const std::string& projectID) {
  if (auto r = CheckProjectIDs(workspaceID, projectID); !r) return Unexpected(r.error());
  // Creating along the whole relative path also makes a workspace that does not exist yet,
  // including its projects directory.
  auto dir = sys::Directory::Open(root, projectRel(workspaceID, projectID), /*create=*/true);
  if (!dir) return Unexpected(dir.error());
  if (auto jobs = dir->Sub("jobs", /*create=*/true); !jobs) return Unexpected(jobs.error());
  return dir;
}

Result<Project> EnsureProject(const std::string& dataDir, const std::string& workspaceID,
                              const std::string& projectID, const sys::Env& env) {
  // EnsureProjectAt checks again, but only after the root is known. Checking here as well lets a
  // bad identifier be reported even when the storage is not usable.
  if (auto r = internal::CheckProjectIDs(workspaceID, projectID); !r) {
    return Unexpected(r.error());
  }
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  auto dir = internal::EnsureProjectAt(*root, workspaceID, projectID);
  if (!dir) return Unexpected(dir.error());
  auto info = sys::Stat(*dir);
  if (!info) return Unexpected(info.error());
  return Project{projectID, workspaceID, dir->path(), info->ModifiedAt};
}

Result<std::vector<Workspace>> List(const std::string& dataDir, const sys::Env& env) {
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  // Created when absent, so a fresh root gives an empty list instead of a not found error.
  auto dir = sys::Directory::Open(*root, "workspaces", /*create=*/true);
  if (!dir) return Unexpected(dir.error());
  auto dirs = subdirectories(*dir);
  if (!dirs) return Unexpected(dirs.error());
  std::vector<Workspace> out;
  for (const auto& [name, info] : *dirs) {
    // Directories whose names ValidID refuses are left out, since Get and ListProjects would
    // reject them as identifiers.
    if (ValidID(name)) out.push_back({name, dir->PathOf(name), info.ModifiedAt});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

Result<Workspace> Get(const std::string& dataDir, const std::string& id, const sys::Env& env) {
  if (!ValidID(id)) return Fail("invalid workspace id");
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  const std::string path = workspaceDir(*root, id);
  // Lstat does not follow a symbolic link, so a link to a workspace is reported as not a
  // directory, in line with List leaving it out. A missing entry returns the error of Lstat
  // unchanged.
  auto info = sys::Lstat(path);
  if (!info) return Unexpected(info.error());
  if (!info->IsDir()) return Fail("workspace is not a directory");
  return Workspace{id, path, info->ModifiedAt};
}

Result<std::vector<Project>> ListProjects(const std::string& dataDir,
                                          const std::string& workspaceID, const sys::Env& env) {
  if (!ValidID(workspaceID)) return Fail("invalid workspace id");
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  // Opened without create: asking for the projects of an unknown workspace fails and leaves no
  // directories behind.
  auto dir = sys::Directory::Open(*root, "workspaces/" + workspaceID + "/projects");
  if (!dir) return Unexpected(dir.error());
  auto dirs = subdirectories(*dir);
  if (!dirs) return Unexpected(dirs.error());
  std::vector<Project> out;
  for (const auto& [name, info] : *dirs) {
    if (ValidID(name)) out.push_back({name, workspaceID, dir->PathOf(name), info.ModifiedAt});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

Result<std::vector<JobRef>> ListJobs(const std::string& dataDir, const std::string& workspaceID,
                                     const std::string& projectID, const sys::Env& env) {
  if (!ValidID(workspaceID) || !ValidID(projectID)) return Fail("invalid workspace/project id");
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  auto dir = sys::Directory::Open(*root, projectRel(workspaceID, projectID) + "/jobs");
  if (!dir) return Unexpected(dir.error());
  auto dirs = subdirectories(*dir);
  if (!dirs) return Unexpected(dirs.error());
  std::vector<JobRef> out;
  // Job names are not put through ValidID, unlike those of workspaces and projects, so a directory
  // called .odd is listed too.
  for (const auto& [name, info] : *dirs) {
    JobRef ref;
    ref.ID = name;
    // Filled in from the name alone, whether or not the file exists.
    ref.Manifest = sys::JoinPath(dir->PathOf(name), kManifestFile);
    Manifest m;
    auto job = dir->Sub(name);
    if (!job) continue;  // removed meanwhile
    // A manifest that cannot be read or decoded does not drop the job: it stays listed with empty
    // Tool and Status and a zero UpdatedAt. The fields are copied only after a complete decode, so
    // half-read values do not reach the reference.
    if (auto text = sys::ReadFile(*job, kManifestFile, internal::kMaxManifestBytes);
        text && DecodeRecord(*text, m)) {
      ref.Tool = m.Tool;
      ref.Status = m.Status;
      ref.UpdatedAt = m.UpdatedAt;
    }
    out.push_back(std::move(ref));
  }
  std::sort(out.begin(), out.end(), [](const JobRef& a, const JobRef& b) {
    // Newest first, which puts the zero times of jobs without a usable manifest last. Equal times
    // fall back to the ID, which is unique within the directory, so the order is fixed.
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ID < b.ID;
  });
  return out;
}

// Stricter than ListJobs: here a manifest that cannot be read or decoded is returned as an error,
// because there is nothing else to answer with.
Result<Manifest> GetJob(const std::string& dataDir, const std::string& workspaceID,
                        const std::string& projectID, const std::string& jobID,
                        const sys::Env& env) {
  if (!ValidID(workspaceID) || !ValidID(projectID) || !ValidID(jobID)) {
    return Fail("invalid workspace/project/job id");
  }
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  auto dir = sys::Directory::Open(*root, projectRel(workspaceID, projectID) + "/jobs/" + jobID);
  if (!dir) return Unexpected(dir.error());
  auto text = sys::ReadFile(*dir, kManifestFile, internal::kMaxManifestBytes);
  if (!text) return Unexpected(text.error());
  Manifest m;
  if (auto r = DecodeRecord(*text, m); !r) return Unexpected(r.error());
  return m;
}

}  // namespace zavik::workspace
