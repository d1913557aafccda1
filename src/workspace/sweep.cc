// Start-up removal of what a daemon killed while publishing left in the
// workspace tree.
#include <set>

#include "storage/roles.h"
#include "sys/file.h"
#include "sys/link.h"
#include "workspace/internal.h"
#include "workspace/workspace.h"

namespace zavik::workspace {

namespace {

// The names in dir that are directories (symbolic links not followed);
// nothing when dir cannot be read.
std::vector<std::string> subdirs(const sys::Directory& dir) {
  std::vector<std::string> out;
  auto names = sys::ReadDirNames(dir);
  if (!names) return out;
  for (auto& name : *names) {
    if (auto info = sys::Lstat(dir, name); info && info->IsDir()) out.push_back(std::move(name));
  }
  return out;
}

// How far below "inputs" and "outputs" the sweep looks: nested artifact
// names are a few levels deep, and a tree planted deeper is not walked.
constexpr int kMaxCopyDepth = 16;

// The temporaries of unfinished copies in dir (rel, as the manifest names
// it: "outputs" or a directory below it) and in its subdirectories down
// to depth levels below it, except the names the manifest lists as
// published files.
int removeCopiesIn(const sys::Directory& dir, const std::string& rel,
                   const std::set<std::string>& published, int depth) {
  auto names = sys::ReadDirNames(dir);
  if (!names) return 0;
  int removed = 0;
  for (const auto& name : *names) {
    const std::string path = rel + "/" + name;
    auto info = sys::Lstat(dir, name);
    if (!info) continue;
    if (info->IsDir()) {
      // Opened without following a link, should one have taken its place.
      if (depth <= 0) continue;
      if (auto sub = dir.Sub(name)) removed += removeCopiesIn(*sub, path, published, depth - 1);
      continue;
    }
    if (!sys::IsTemporaryName(name) || published.contains(path)) continue;
    if (!(info->IsRegular() || info->IsSymlink())) continue;
    if (sys::RemoveFile(dir, name)) ++removed;
  }
  return removed;
}

// The temporaries of unfinished copies in "inputs" or "outputs" of a job
// folder.
int removeCopies(const sys::Directory& jobDir, const std::string& kind,
                 const std::set<std::string>& published) {
  auto dir = jobDir.Sub(kind);
  if (!dir) return 0;
  return removeCopiesIn(*dir, kind, published, kMaxCopyDepth);
}

// One job folder: its manifest's temporaries, and those of its copies
// when the manifest tells which files were published (or none was).
int sweepJob(const sys::Directory& jobDir) {
  auto n = sys::RemoveStaleTemporaries(jobDir, kManifestFile);
  int removed = n ? *n : 0;
  std::set<std::string> published;
  auto text = sys::ReadFile(jobDir, kManifestFile, internal::kMaxManifestBytes);
  if (text) {
    Manifest m;
    if (!DecodeRecord(*text, m)) return removed;  // cannot tell: keep everything
    for (const auto* list : {&m.Inputs, &m.Outputs}) {
      for (const auto& a : *list) published.insert(a.RelativePath);
    }
  } else if (!text.error().IsNotFound()) {
    return removed;
  }
  for (const char* kind : {"inputs", "outputs"}) removed += removeCopies(jobDir, kind, published);
  return removed;
}

}  // namespace

Result<int> RemoveStaleTemporaries(const std::string& dataDir, const sys::Env& env) {
  auto statuses = storage::RoleStatuses(dataDir, env);
  if (!statuses) return Unexpected(statuses.error());
  auto role = storage::UsableRole(*statuses, "workspace");
  if (!role) return 0;
  auto workspaces = sys::Directory::Open(role->Path, "workspaces");
  if (!workspaces) {
    if (workspaces.error().IsNotFound()) return 0;
    return Unexpected(workspaces.error());
  }
  int removed = 0;
  for (const auto& ws : subdirs(*workspaces)) {
    auto projects = workspaces->Sub(ws + "/projects");
    if (!projects) continue;
    for (const auto& project : subdirs(*projects)) {
      auto jobs = projects->Sub(project + "/jobs");
      if (!jobs) continue;
      for (const auto& job : subdirs(*jobs)) {
        if (auto dir = jobs->Sub(job)) removed += sweepJob(*dir);
      }
    }
  }
  return removed;
}

}  // namespace zavik::workspace
