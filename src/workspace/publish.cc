// Publication of a job's files into its project: links (or copies), digests
// and the manifest.
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sys/file.h"
#include "sys/keyed_lock.h"
#include "sys/link.h"
#include "workspace/digests.h"
#include "workspace/internal.h"
#include "jobs/status.h"
#include "workspace/workspace.h"

namespace zavik::workspace {

namespace {

// Publications of one job (keyed by its workspace directory) never overlap:
// they write the same manifest and the same names in inputs/ and outputs/.
sys::KeyedLock& jobLocks() {
  static sys::KeyedLock* locks = new sys::KeyedLock;
  return *locks;
}

// The digest of the whole file name in dir, never through a link; a file
// unchanged since it was last hashed is not read again. `before` is its
// stamp before this publication linked it (a link moves only the change
// time).
Result<std::string> fileSHA256(const sys::Directory& dir, const std::string& name,
                               const std::optional<FileStamp>& before) {
  return FileDigest(dir, name, before);
}

// Copies src/name to dst/name whole or not at all (a full disk leaves no
// part of it under the name); the copy is never more permissive than
// rw-r-----.
Result<void> copyFile(const sys::Directory& src, const sys::Directory& dst,
                      const std::string& name, mode_t perm) {
  return sys::CopyFileAtomic(src, dst, name, perm & 0640);
}

// The directory part of a plain relative path ("" for a bare name) and
// its last name.
std::pair<std::string, std::string> splitName(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {"", name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// Makes dstDir/name the file jobDir/name (a hard link, or a copy across
// filesystems) and describes it; name is a path of plain names, and the
// directories it names are made beneath dstDir once the file is found. A
// missing source (or a missing directory on its way) gives an error
// answering IsNotFound(). Every directory is opened beneath one already
// open without following a link, so a symbolic link planted in the job
// directory or the workspace is never followed.
Result<Artifact> linkArtifact(const sys::Directory& jobDir, const sys::Directory& dstDir,
                              const std::string& name, const std::string& kind) {
  if (!sys::IsPlainPath(name)) return Fail("invalid artifact name");
  const auto [parent, base] = splitName(name);
  std::optional<sys::Directory> nested;
  if (!parent.empty()) {
    auto opened = sys::OpenDirs(jobDir, parent);
    if (!opened) return Unexpected(opened.error());
    nested.emplace(std::move(*opened));
  }
  const sys::Directory& srcDir = nested ? *nested : jobDir;
  // A symbolic link is refused rather than followed: the job directory is
  // written by the tool, and a link there must not publish (and hand to the
  // uploader) a file from elsewhere on the node.
  auto info = sys::Lstat(srcDir, base);
  if (!info) return Unexpected(info.error());
  if (!info->IsRegular()) return Fail("artifact {} is not a regular file", name);

  std::optional<sys::Directory> madeDir;
  if (!parent.empty()) {
    auto made = sys::MakeDirs(dstDir, parent);
    if (!made) return Unexpected(made.error());
    madeDir.emplace(std::move(*made));
  }
  const sys::Directory& toDir = madeDir ? *madeDir : dstDir;

  std::optional<FileStamp> before;
  if (auto stamp = StampOf(srcDir, base)) before = *stamp;
  auto existing = sys::Lstat(toDir, base);
  if (!existing || !existing->SameFile(*info)) {
    // Across filesystems the file is copied, and the copy replaces an
    // earlier one only once it is whole; on one filesystem a link cannot
    // replace another file, so that goes first.
    auto dst = sys::Stat(toDir);
    bool copy = dst && dst->Device != info->Device;
    if (!copy) {
      if (existing) (void)sys::RemoveFile(toDir, base);
      auto link = sys::Link(srcDir, toDir, base);
      if (!link && !link.error().Is(std::errc::cross_device_link)) {
        return Unexpected(link.error());
      }
      copy = !link;
    }
    if (copy) {
      if (auto r = copyFile(srcDir, toDir, base, info->Permissions()); !r) {
        return Unexpected(r.error());
      }
    }
  }
  auto digest = fileSHA256(srcDir, base, before);
  if (!digest) return Unexpected(digest.error());
  return Artifact{name, kind, info->SizeBytes, *digest, kind + "s/" + name};
}

// Publishes each name of one kind, leaving out the names that do not exist.
Result<std::vector<Artifact>> linkAll(const sys::Directory& jobDir, const sys::Directory& dstDir,
                                      const std::vector<std::string>& names,
                                      const std::string& kind) {
  std::vector<Artifact> out;
  for (const auto& name : names) {
    auto a = linkArtifact(jobDir, dstDir, name, kind);
    if (a) {
      out.push_back(std::move(*a));
    } else if (!a.error().IsNotFound()) {
      return Unexpected(a.error());
    }
  }
  return out;
}

}  // namespace

Result<Manifest> SyncJob(const std::string& dataDir, const std::string& workspaceID,
                         const std::string& projectID, const std::string& jobID,
                         const std::string& tool, const std::string& status,
                         const std::string& jobPath, const std::vector<std::string>& inputNames,
                         const std::vector<std::string>& outputNames, const sys::Env& env) {
  if (!ValidID(jobID)) return Fail("invalid job id");
  if (auto r = internal::CheckProjectIDs(workspaceID, projectID); !r) {
    return Unexpected(r.error());
  }
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  auto project = internal::EnsureProjectAt(*root, workspaceID, projectID);
  if (!project) return Unexpected(project.error());
  const std::string rel = "jobs/" + jobID;

  auto guard = jobLocks().Lock(project->PathOf(rel));
  auto dir = project->Sub(rel, /*create=*/true);
  if (!dir) return Unexpected(dir.error());
  auto inputs = dir->Sub("inputs", /*create=*/true);
  if (!inputs) return Unexpected(inputs.error());
  auto outputs = dir->Sub("outputs", /*create=*/true);
  if (!outputs) return Unexpected(outputs.error());
  // The job's own directory is reached from the jobs storage without
  // following a link; a missing one publishes no files.
  auto jobDir = sys::Directory::Open(sys::Dir(jobPath), sys::Base(jobPath));
  if (!jobDir && !jobDir.error().IsNotFound()) return Unexpected(jobDir.error());

  Manifest m;
  m.SchemaVersion = 1;
  m.WorkspaceID = workspaceID;
  m.ProjectID = projectID;
  m.JobID = jobID;
  m.Tool = tool;
  m.Status = status;
  m.JobPath = jobPath;
  m.UpdatedAt = env.clock->Now();
  if (jobDir) {
    auto in = linkAll(*jobDir, *inputs, inputNames, "input");
    if (!in) return Unexpected(in.error());
    m.Inputs = std::move(*in);
    auto out = linkAll(*jobDir, *outputs, outputNames, "output");
    if (!out) return Unexpected(out.error());
    m.Outputs = std::move(*out);
  }

  const std::string text = EncodeIndented(ToJson(m));
  // Flushed once the job has ended; the manifests on its way there are
  // written again by the next publication.
  const bool ended = status == jobs::kCompleted || status == jobs::kFailed ||
                     status == jobs::kCancelled || status == jobs::kRejected;
  if (auto r = sys::WriteFileAtomic(*dir, kManifestFile, text, sys::kFileMode,
                                    ended ? sys::Sync::kDurable : sys::Sync::kAtomic);
      !r) {
    return Unexpected(r.error());
  }
  return m;
}

}  // namespace zavik::workspace
