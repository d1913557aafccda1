// Submission of a fastp job: checks, the job directory with its input, the
// "queued" record, publication, and the queue.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/strings.h"
#include "containers/images.h"
#include "jobengine/engine.h"
#include "resources/resources.h"
#include "jobs/jobs.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "sys/sha256.h"
#include "tools/manifest.h"
#include "workspace/digests.h"
#include "workspace/workspace.h"

namespace zavik::jobengine {

namespace {

constexpr int64_t kDefaultThreads = 2;
constexpr uint64_t kDefaultMemory = 2ull << 30;
constexpr uint64_t kDefaultStorage = 4ull << 30;
constexpr uint64_t kMinSafeLimit = 1 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Copies at most limit+1 bytes of input into fd and hashes them on the way,
// so the input is read once; returns the count and the digest.
struct Copied {
  uint64_t bytes = 0;
  std::string sha256;
};
Result<Copied> copyInput(InputStream& input, int fd, uint64_t limit, const std::string& path) {
  sys::Sha256Pipe hash;
  Copied out;
  while (out.bytes <= limit) {
    char* buf = hash.Take();
    // Fill the buffer before writing it: large writes whatever the pieces
    // the input arrives in.
    size_t room = static_cast<size_t>(
        std::min<uint64_t>(sys::Sha256Pipe::kBufferBytes, limit + 1 - out.bytes));
    size_t have = 0;
    bool end = false;
    while (have < room) {
      auto n = input.Read(buf + have, room - have);
      if (!n) {
        hash.Return(buf);
        return Unexpected(n.error());
      }
      if (*n == 0) {
        end = true;
        break;
      }
      have += *n;
    }
    for (size_t off = 0; off < have;) {
      ssize_t w = ::write(fd, buf + off, have - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        hash.Return(buf);
        return Unexpected(ErrnoError(err, "write " + path));
      }
      off += static_cast<size_t>(w);
    }
    hash.Hash(buf, have);
    out.bytes += have;
    if (end) break;
  }
  auto digest = hash.Finish();
  if (!digest) return Unexpected(digest.error());
  out.sha256 = std::move(*digest);
  return out;
}

}  // namespace

Result<Metadata> Engine::SubmitFastp(InputStream& input, const SubmitRequest& request) {
  storage::CheckScope storage_checks;  // findmnt once for the whole submission
  auto policy = resources::Load(dataDir_);
  if (!policy) return Unexpected(policy.error());
  if (!policy->Configured) return Fail("resource policy is not configured");

  int64_t threads = request.threads < 1 ? kDefaultThreads : request.threads;
  uint64_t memory = request.memory_bytes == 0 ? kDefaultMemory : request.memory_bytes;
  uint64_t storage_bytes = request.storage_bytes == 0 ? kDefaultStorage : request.storage_bytes;
  std::string workspace_id =
      TrimSpace(request.workspace_id).empty() ? "local" : request.workspace_id;
  std::string project_id = TrimSpace(request.project_id).empty() ? "default" : request.project_id;
  if (!workspace::ValidID(workspace_id) || !workspace::ValidID(project_id)) {
    return Fail("invalid workspace/project id");
  }
  if (auto p = workspace::EnsureProject(dataDir_, workspace_id, project_id, env_); !p) {
    return Unexpected(p.error());
  }
  if (threads < 1 || threads > policy->CPUThreads) {
    return Fail("threads must be between 1 and {}", policy->CPUThreads);
  }
  if (memory > policy->MemoryBytes) return Fail("memory request exceeds shared policy");
  if (storage_bytes > policy->StorageBytes) return Fail("storage request exceeds shared policy");
  if (gate_ != nullptr) {
    if (auto open = gate_->CheckSubmission(threads, memory); !open) {
      return Unexpected(open.error());
    }
  }

  auto manifest = tools::Load(toolsManifest_);
  if (!manifest) return Unexpected(manifest.error());
  auto tool = containers::FindTool(*manifest, "fastp");
  if (!tool) return Unexpected(tool.error());
  auto image = containers::ImageFor(dataDir_, *tool);
  if (!image) return Unexpected(image.error());

  auto roles = storage::RoleStatuses(dataDir_, env_);
  if (!roles) return Unexpected(roles.error());
  auto jobs_role = storage::UsableRole(*roles, "jobs");
  if (!jobs_role) return Unexpected(jobs_role.error());
  if (storage_bytes > jobs_role->FreeBytes) {
    return Fail("job storage reservation exceeds currently free jobs storage");
  }

  std::string name = lower(TrimSpace(request.file_name));
  bool compressed;
  if (name.ends_with(".fastq.gz") || name.ends_with(".fq.gz")) {
    compressed = true;
  } else if (name.ends_with(".fastq") || name.ends_with(".fq")) {
    compressed = false;
  } else {
    return Fail("fastp input must end in .fastq, .fq, .fastq.gz, or .fq.gz");
  }

  // The job directory is made under a hidden name and gets its job ID only
  // once its input and record are complete, so a broken upload never
  // leaves a directory that looks like a job; the engine removes such
  // leftovers at start. On a clash of clock readings take a fresh one.
  if (auto r = sys::MkdirAll(jobs_role->Path); !r) return Unexpected(r.error());
  auto root = sys::Directory::Open(jobs_role->Path);
  if (!root) return Unexpected(root.error());
  std::string id, partial;
  for (;;) {
    id = "job-fastp-" + FormatIDStamp(Now());
    partial = jobs::kPartialPrefix + id;
    if (::mkdirat(root->fd(), partial.c_str(), sys::kDirMode) == 0) break;
    if (errno != EEXIST) return Unexpected(ErrnoError(errno, "mkdir " + root->PathOf(partial)));
  }
  std::string placed = partial;  // the directory's name now
  auto remove_dir = [&](Error e) -> Result<Metadata> {
    std::error_code ec;
    std::filesystem::remove_all(root->PathOf(placed), ec);
    return Unexpected(std::move(e));
  };
  auto dir = root->Sub(partial);
  if (!dir) return remove_dir(dir.error());
  (void)::fchmod(dir->fd(), sys::kDirMode);

  std::string input_name = compressed ? "input.fastq.gz" : "input.fastq";
  std::string input_path = dir->PathOf(input_name);
  auto fd = sys::OpenFile(*dir, input_name, O_WRONLY | O_CREAT | O_EXCL, sys::kFileMode);
  if (!fd) return remove_dir(fd.error());
  uint64_t limit = std::max<uint64_t>(storage_bytes / 2, kMinSafeLimit);
  auto copied = copyInput(input, fd->get(), limit, input_path);
  auto stamp = workspace::StampOfFd(fd->get(), input_path);
  int close_rc = ::close(fd->release());
  if (!copied) return remove_dir(copied.error());
  if (close_rc != 0) return remove_dir(ErrnoError(errno, "close " + input_path));
  if (copied->bytes > limit) {
    return remove_dir(
        Errorf("input exceeds safe limit for requested job storage ({} bytes)", storage_bytes));
  }
  // Publication takes this digest instead of reading the input again.
  if (stamp) workspace::RememberDigest(*stamp, copied->sha256);

  Metadata m;
  m.SchemaVersion = 1;
  m.Kind = kManagedKind;
  m.ID = id;
  m.Tool = "fastp";
  m.Status = kQueued;
  m.Resources = {.Threads = threads, .MemoryBytes = memory, .StorageBytes = storage_bytes,
                 .GPU = false};
  m.Container = {.Runtime = image->Runtime, .Path = image->Path, .SHA256 = image->SHA256,
                 .Source = image->Source};
  m.WorkspaceID = workspace_id;
  m.ProjectID = project_id;
  std::string_view original = request.file_name;
  if (auto slash = original.find_last_of('/'); slash != std::string_view::npos) {
    original.remove_prefix(slash + 1);
  }
  m.OriginalInput = std::string(original);
  m.InputFile = input_name;
  m.OutputFile = compressed ? "output.fastq.gz" : "output.fastq";
  m.JSONReport = "fastp.json";
  m.HTMLReport = "fastp.html";
  m.LogFile = "fastp.log";
  m.CreatedAt = env_.clock->Now();
  // The record is written in the hidden directory, which then takes the
  // job's name (a fresh one if another job took it meanwhile).
  for (;;) {
    if (auto r = sys::WriteFileAtomic(*dir, kRecordFile, EncodeIndented(EncodeValue(m))); !r) {
      return remove_dir(r.error());
    }
    if (request.before_naming) {
      if (auto r = request.before_naming(m.ID); !r) return remove_dir(r.error());
    }
    if (::renameat2(root->fd(), partial.c_str(), root->fd(), m.ID.c_str(), RENAME_NOREPLACE) == 0) {
      break;
    }
    if (errno != EEXIST) {
      return remove_dir(ErrnoError(errno, "rename " + root->PathOf(partial) + " " +
                                              root->PathOf(m.ID)));
    }
    m.ID = "job-fastp-" + FormatIDStamp(Now());
  }
  placed = m.ID;
  id = m.ID;
  if (auto r = syncWorkspace(m); !r) return remove_dir(r.error());
  auto ws_root = workspace::Root(dataDir_, env_);
  if (!ws_root) return remove_dir(ws_root.error());
  m.WorkspacePath = workspace::JobPath(*ws_root, workspace_id, project_id, id);
  if (auto r = store_.Save(m); !r) return remove_dir(r.error());

  {
    std::lock_guard lock(mu_);
    plan_.Append({id, m.Resources});
  }
  signal();
  return m;
}

}  // namespace zavik::jobengine
