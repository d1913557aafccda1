/*
 * Fetches tool images and decides whether a stored one may be used. Pull writes to a partial file,
 * renames it into place, and then stores a record of the file's path, size and digest. StatusFor
 * later compares the file with that record, and the lookups that return a record go through it, so
 * an image that no longer matches is refused. Pulls of one tool take turns through a slot keyed by
 * tool ID, which covers everything from clearing the partial file to storing the record.
 */
#include "containers/images.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "containers/apptainer.h"
#include "containers/internal.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "sys/keyed_lock.h"
#include "sys/process.h"
#include "sys/sha256.h"

namespace zavik::containers {

namespace {

// Follows symbolic links, so the size is that of the file a link leads to.
Result<int64_t> fileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(ErrnoError(errno, "stat " + path));
  return static_cast<int64_t>(st.st_size);
}

// The tools whose pull is under way. A pull of a tool waits here until no
// other pull of it runs, so two pulls never share the partial file.
sys::KeyedLock& pullSlots() {
  // Allocated once and not deleted, so no destructor runs at process exit while a thread may still
  // hold or await a slot.
  static sys::KeyedLock* slots = new sys::KeyedLock;
  return *slots;
}

}  // namespace

namespace internal {

// Keeps ASCII letters, digits, '.', '_' and '-', turns each run of other bytes into one '_', then
// trims punctuation from both ends. "../../etc" becomes ".._.._etc" and then "etc". The result has
// no slash and can be empty, which callers must handle.
std::string safeName(std::string_view s) {
  auto allowed = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  };
  std::string out;
  bool inRun = false;
  for (unsigned char c : s) {
    if (allowed(c)) {
      out.push_back(static_cast<char>(c));
      inRun = false;
    } else if (!inRun) {
      out.push_back('_');
      inRun = true;
    }
  }
  auto edge = [](char c) { return c == '.' || c == '_' || c == '-'; };
  size_t b = 0, e = out.size();
  while (b < e && edge(out[b])) ++b;
  while (e > b && edge(out[e - 1])) --e;
  return out.substr(b, e - b);
}

std::string imageFileName(std::string_view toolID, std::string_view version) {
  std::string v = safeName(version);
  return safeName(toolID) + "-" + (v.empty() ? "pinned" : v) + ".sif";
}

// The partial file lies in the same directory as the final one, so the rename in Pull stays within
// one directory and can replace the old image in a single step.
std::string partialPath(const std::string& finalPath) {
  std::string_view base = finalPath;
  if (HasSuffix(base, ".sif")) base.remove_suffix(4);
  return std::string(base) + ".partial.sif";
}

}  // namespace internal

// Fields are filled as the checks advance, so an early return still shows how far they came: a
// missing file leaves Path and SHA256 set but Cached false.
Status StatusFor(const std::string& dataDir, const tools::Tool& tool) {
  Status st;
  st.ToolID = tool.ID;
  st.Source = tool.Container.Image;
  st.Pinned = !TrimSpace(tool.Container.Image).empty();
  if (!st.Pinned) {
    st.Reason = "container image is not pinned in the tool manifest";
    return st;
  }
  auto records = LoadRecords(dataDir);
  if (!records) {
    st.Reason = records.error().message();
    return st;
  }
  auto it = records->find(tool.ID);
  if (it == records->end()) {
    st.Reason = "container is not cached";
    return st;
  }
  const ImageRecord& rec = it->second;
  st.Path = rec.Path;
  st.SHA256 = rec.SHA256;
  st.SizeBytes = rec.SizeBytes;
  auto size = fileSize(rec.Path);
  if (!size) {
    st.Reason = "cached image is unavailable: " + size.error().message();
    return st;
  }
  st.Cached = true;
  if (*size != rec.SizeBytes) {
    st.Reason = "cached image size changed";
    return st;
  }
  // Reading the whole file is the costly step, so it comes last; a file of the right size can
  // still hold other bytes.
  auto digest = sys::FileSHA256(rec.Path);
  if (!digest) {
    st.Reason = digest.error().message();
    return st;
  }
  if (*digest != rec.SHA256) {
    st.Reason = "cached image checksum mismatch";
    return st;
  }
  st.Verified = true;
  return st;
}

Result<ImageRecord> ImageFor(const std::string& dataDir, const tools::Tool& tool) {
  Status st = StatusFor(dataDir, tool);
  if (!st.Verified) return Fail("container for {} is not verified: {}", tool.ID, st.Reason);
  // Status lacks the tool name, version and pull time, so the full record is loaded again. The
  // records file may have changed since StatusFor read it, hence the second check that the entry
  // exists.
  auto records = LoadRecords(dataDir);
  if (!records) return Unexpected(records.error());
  auto it = records->find(tool.ID);
  if (it == records->end()) {
    return Fail("container for {} is not verified: container is not cached", tool.ID);
  }
  return it->second;
}

Result<ImageRecord> VerifiedImage(const std::string& dataDir, const tools::Manifest& manifest,
                                  const std::string& toolID) {
  auto tool = FindTool(manifest, toolID);
  if (!tool) return Unexpected(tool.error());
  return ImageFor(dataDir, *tool);
}

Result<ImageRecord> LoadVerifiedImage(const std::string& dataDir, const std::string& manifestPath,
                                      const std::string& toolID) {
  auto manifest = tools::Load(manifestPath);
  if (!manifest) return Unexpected(manifest.error());
  return VerifiedImage(dataDir, *manifest, toolID);
}

Result<ImageRecord> Pull(std::stop_token stop, const std::string& dataDir,
                         const tools::Manifest& manifest, const std::string& toolID,
                         const sys::Env& env) {
  auto tool = FindTool(manifest, toolID);
  if (!tool) return Unexpected(tool.error());
  if (!tool->Enabled) return Fail("tool {} is disabled", tool->ID);
  // This trimmed form is what gets checked, pulled and recorded.
  const std::string source(TrimSpace(tool->Container.Image));
  if (source.empty()) return Fail("tool {} does not yet have a pinned container image", tool->ID);
  if (!HasPrefix(source, "docker://") && !HasPrefix(source, "oras://") &&
      !HasPrefix(source, "library://")) {
    return Fail("unsupported container source {}", Quote(source));
  }
  if (auto r = internal::validatePublishedSource(stop, source, env.settings); !r)
    return Unexpected(r.error());
  if (!env.LookPath(kApptainer)) {
    return Fail("apptainer is required; install it before pulling tool containers");
  }
  auto roles = storage::RoleStatuses(dataDir, env);
  if (!roles) return Unexpected(roles.error());
  // With both roles unusable, the error names "containers", as it is tested first.
  if (auto r = storage::UsableRole(*roles, "containers"); !r) return Unexpected(r.error());
  if (auto r = storage::UsableRole(*roles, "cache"); !r) return Unexpected(r.error());
  const std::string containersDir = roles->at("containers").Path;
  const std::string cacheDir = roles->at("cache").Path;
  if (auto r = sys::MkdirAll(containersDir); !r) return Unexpected(r.error());
  if (auto r = MakeApptainerDirs(cacheDir); !r) return Unexpected(r.error());

  // Taken after the refusals, so a request that cannot succeed does not wait. Distinct tools have
  // distinct keys and can pull at the same time.
  auto slot = pullSlots().Lock(tool->ID, stop);
  if (!slot) return Fail("pull of {} cancelled while waiting for another pull of it", tool->ID);

  const std::string finalPath =
      sys::JoinPath(containersDir, internal::imageFileName(tool->ID, tool->Container.Version));
  // A file already here is a leftover, since the slot keeps other pulls of this tool in the
  // process away.
  const std::string partial = internal::partialPath(finalPath);
  ::unlink(partial.c_str());

  ApptainerResult pulled = PullImage(stop, cacheDir, partial, source, env);
  if (!pulled.Succeeded()) {
    ::unlink(partial.c_str());
    const Error& cause = *pulled.error;
    return Unexpected(Error(fmt::format("apptainer pull failed: {}: {}", cause.message(),
                                        TrimOutput(pulled.output)),
                            cause.code(), cause.HttpStatus()));
  }
  // Until this succeeds, the previous image and its record are intact.
  if (::rename(partial.c_str(), finalPath.c_str()) != 0) {
    // Saved first because unlink can overwrite errno.
    int err = errno;
    ::unlink(partial.c_str());
    return Unexpected(ErrnoError(err, "rename " + partial + " " + finalPath));
  }
  // From here on a failure leaves the old record in place. If it names this same path and the
  // bytes differ, StatusFor reports the image as not verified until a later pull is recorded.
  auto digest = sys::FileSHA256(finalPath);
  if (!digest) return Unexpected(digest.error());
  auto size = fileSize(finalPath);
  if (!size) return Unexpected(size.error());

  ImageRecord rec;
  rec.ToolID = tool->ID;
  rec.ToolName = tool->Name;
  rec.Source = source;
  rec.Version = tool->Container.Version;
  rec.Path = finalPath;
  rec.SHA256 = *digest;
  rec.SizeBytes = *size;
  rec.PulledAt = env.clock->Now();
  rec.Runtime = kRuntimeApptainer;

  if (auto r = internal::putRecord(dataDir, rec); !r) return Unexpected(r.error());
  return rec;
}

}  // namespace zavik::containers
