// Submission of a fastp job: checks, the job directory with its input, the
// "queued" record, publication, and the queue.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "containers/images.h"
#include "jobengine/engine.h"
#include "jobengine/submit_internal.h"
#include "resources/resources.h"
#include "jobs/jobs.h"
#include "storage/roles.h"
#include "tools/manifest.h"
#include "sys/file.h"
#include "sys/sha256.h"
#include "workspace/digests.h"
#include "workspace/workspace.h"

namespace zavik::jobengine {

namespace submission {

constexpr int64_t kDefaultThreads = 2;
constexpr uint64_t kDefaultMemory = 2ull << 30;
constexpr uint64_t kDefaultStorage = 4ull << 30;

// The codes of Refused's errors: a Refusal's value plus one, so that no
// kind is the empty code.
class RefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "refusal"; }
  std::string message(int value) const override {
    switch (static_cast<Refusal>(value - 1)) {
      case Refusal::kRequest: return "refused: the request's fault";
      case Refusal::kNodeState: return "refused: the node's state";
      case Refusal::kUnavailable: return "refused: unavailable";
    }
    return "refused";
  }
};

const std::error_category& refusalCategory() {
  static const RefusalCategory category;
  return category;
}


std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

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


// The catalog's reservations of the tool toolID: none when the manifest
// cannot be loaded or has no such tool, which the image lookup that follows
// reports.
tools::Resources catalogResources(const std::string& manifestPath, const std::string& toolID) {
  auto manifest = tools::Load(manifestPath);
  if (!manifest) return {};
  auto tool = containers::FindTool(*manifest, toolID);
  return tool ? tool->Resources : tools::Resources{};
}

// A reservation below the minimum of the tool's catalog entry, refused
// with both figures.
Result<void> checkMinimum(const Checked& c, const tools::Reservation& min,
                          const std::string& toolID) {
  if (c.threads < min.Threads) {
    return refuse("threads request of {} is below {}'s minimum of {} (its catalog entry)",
                  c.threads, toolID, min.Threads);
  }
  if (c.memory < min.MemoryBytes) {
    return refuse("memory request of {} is below {}'s minimum of {} (its catalog entry)",
                  FormatExactBytes(c.memory), toolID, FormatExactBytes(min.MemoryBytes));
  }
  if (c.storage_bytes < min.StorageBytes) {
    return refuse("storage request of {} is below {}'s minimum of {} (its catalog entry)",
                  FormatExactBytes(c.storage_bytes), toolID, FormatExactBytes(min.StorageBytes));
  }
  return {};
}

// A figure the request leaves out takes the tool's default, else the
// node's default raised to the tool's minimum.
Result<Checked> checkRequest(const SubmitRequest& request, const ToolResources& toolList,
                             const std::string& dataDir, const sys::Env& env, const Gate* gate) {
  auto policy = resources::Load(dataDir);
  if (!policy) return Unexpected(policy.error());
  if (!policy->Configured) return Fail("resource policy is not configured");

  auto figure = [](auto given, auto toolDefault, auto toolMinimum, auto nodeDefault) {
    using T = decltype(given);
    if (given != 0) return given;
    if (toolDefault != 0) return static_cast<T>(toolDefault);
    return std::max(static_cast<T>(nodeDefault), static_cast<T>(toolMinimum));
  };
  // Several tools (a task's steps): each figure the largest of theirs.
  tools::Reservation def, min;
  for (const auto& [id, tool] : toolList) {
    def.Threads = std::max(def.Threads, tool.Default.Threads);
    def.MemoryBytes = std::max(def.MemoryBytes, tool.Default.MemoryBytes);
    def.StorageBytes = std::max(def.StorageBytes, tool.Default.StorageBytes);
    min.Threads = std::max(min.Threads, tool.Minimum.Threads);
    min.MemoryBytes = std::max(min.MemoryBytes, tool.Minimum.MemoryBytes);
    min.StorageBytes = std::max(min.StorageBytes, tool.Minimum.StorageBytes);
  }
  Checked c;
  c.threads = figure(request.threads < 1 ? int64_t{0} : request.threads, def.Threads, min.Threads,
                     kDefaultThreads);
  c.memory = figure(request.memory_bytes, def.MemoryBytes, min.MemoryBytes, kDefaultMemory);
  c.storage_bytes =
      figure(request.storage_bytes, def.StorageBytes, min.StorageBytes, kDefaultStorage);
  if (request.fit_defaults) {
    // A figure the client left out never asks more than the policy shares,
    // nor less than the tools' minimum.
    auto fit = [](auto value, auto given, auto limit, auto minimum) {
      using T = decltype(value);
      if (given != 0 || value <= static_cast<T>(limit)) return value;
      return std::max(static_cast<T>(limit), static_cast<T>(minimum));
    };
    c.threads = fit(c.threads, request.threads < 1 ? int64_t{0} : request.threads,
                    policy->CPUThreads, min.Threads);
    c.memory = fit(c.memory, request.memory_bytes, policy->MemoryBytes, min.MemoryBytes);
    c.storage_bytes =
        fit(c.storage_bytes, request.storage_bytes, policy->StorageBytes, min.StorageBytes);
  }
  for (const auto& [id, tool] : toolList) {
    if (auto r = checkMinimum(c, tool.Minimum, id); !r) return Unexpected(r.error());
  }
  c.workspace_id = TrimSpace(request.workspace_id).empty() ? "local" : request.workspace_id;
  c.project_id = TrimSpace(request.project_id).empty() ? "default" : request.project_id;
  if (!workspace::ValidID(c.workspace_id) || !workspace::ValidID(c.project_id)) {
    return refuse("invalid workspace/project id");
  }
  if (auto p = workspace::EnsureProject(dataDir, c.workspace_id, c.project_id, env); !p) {
    return Unexpected(p.error());
  }
  // Each refusal begins as it always has, then names the request and the
  // policy's limit it is over.
  if (c.threads < 1 || c.threads > policy->CPUThreads) {
    return refuse("threads must be between 1 and {}: {} requested, the shared policy's "
                  "cpu_threads is {}",
                  policy->CPUThreads, c.threads, policy->CPUThreads);
  }
  if (c.memory > policy->MemoryBytes) {
    return refuse("memory request exceeds shared policy: {} requested, the shared policy's "
                  "memory_bytes is {}",
                  FormatExactBytes(c.memory), FormatExactBytes(policy->MemoryBytes));
  }
  if (c.storage_bytes > policy->StorageBytes) {
    return refuse("storage request exceeds shared policy: {} requested, the shared policy's "
                  "storage_bytes is {}",
                  FormatExactBytes(c.storage_bytes), FormatExactBytes(policy->StorageBytes));
  }
  if (request.gpu && !policy->GPUEnabled) {
    return refuse("GPU requested, but the shared policy shares no GPU");
  }
  if (gate != nullptr) {
    if (auto open = gate->CheckSubmission(c.threads, c.memory); !open) {
      return Unexpected(open.error());
    }
  }
  return c;
}

// The "jobs" role when it is usable and has room for the reservation.
Result<storage::Status> jobsRoleFor(const std::string& dataDir, const sys::Env& env,
                                    uint64_t storage_bytes) {
  auto roles = storage::RoleStatuses(dataDir, env);
  if (!roles) return Unexpected(roles.error());
  auto jobs_role = storage::UsableRole(*roles, "jobs");
  if (!jobs_role) return Unexpected(jobs_role.error());
  if (storage_bytes > jobs_role->FreeBytes) {
    return refuse("job storage reservation exceeds currently free jobs storage: {} reserved, "
                  "{} free",
                  FormatExactBytes(storage_bytes), FormatExactBytes(jobs_role->FreeBytes));
  }
  return jobs_role;
}

// True for a gzip-compressed FASTQ name, false for a plain one; an error
// for any other name.
Result<bool> compressedInput(std::string_view file_name) {
  std::string name = lower(TrimSpace(file_name));
  if (name.ends_with(".fastq.gz") || name.ends_with(".fq.gz")) return true;
  if (name.ends_with(".fastq") || name.ends_with(".fq")) return false;
  return refuse("fastp input must end in .fastq, .fq, .fastq.gz, or .fq.gz");
}


// The size limit of a submission's input for its storage reservation.
uint64_t inputLimit(uint64_t storage_bytes) { return InputLimit(storage_bytes); }

Unexpected overLimit(uint64_t storage_bytes) {
  return refuse("input exceeds safe limit for requested job storage ({} bytes)", storage_bytes);
}

// Copies the input into dir as inputName, refusing more than the storage
// reservation allows; publication later takes the digest computed on the
// way instead of reading the input again.
Result<Copied> takeInputWithin(InputStream& input, const sys::Directory& dir,
                               const std::string& inputName, uint64_t limit,
                               uint64_t storage_bytes) {
  std::string input_path = dir.PathOf(inputName);
  auto fd = sys::OpenFile(dir, inputName, O_WRONLY | O_CREAT | O_EXCL, sys::kFileMode);
  if (!fd) return Unexpected(fd.error());
  auto copied = copyInput(input, fd->get(), limit, input_path);
  auto stamp = workspace::StampOfFd(fd->get(), input_path);
  int close_rc = ::close(fd->release());
  if (!copied) return Unexpected(copied.error());
  if (close_rc != 0) return Unexpected(ErrnoError(errno, "close " + input_path));
  if (copied->bytes > limit) return overLimit(storage_bytes);
  if (stamp) workspace::RememberDigest(*stamp, copied->sha256);
  return copied;
}

Result<uint64_t> takeInput(InputStream& input, const sys::Directory& dir,
                           const std::string& inputName, uint64_t storage_bytes) {
  auto copied = takeInputWithin(input, dir, inputName, inputLimit(storage_bytes), storage_bytes);
  if (!copied) return Unexpected(copied.error());
  return copied->bytes;
}

// Moves the input file into dir as inputName, within the storage
// reservation; the digest taken when it was written is remembered for the
// file as it now is (a rename changes its change time). A file that is not
// regular (a link included) or not on dir's filesystem is refused, and
// stays where it was, as on any refusal here.
Result<uint64_t> adoptInput(const AdoptedInput& input, const sys::Directory& dir,
                            const std::string& inputName, uint64_t storage_bytes) {
  std::filesystem::path from(input.path);
  auto parent = sys::Directory::Open(from.parent_path().string());
  if (!parent) return Unexpected(parent.error());
  const std::string name = from.filename().string();
  struct stat st{}, dir_st{};
  if (::fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(ErrnoError(errno, "lstat " + input.path));
  }
  if (!S_ISREG(st.st_mode)) return Fail("adopt {}: not a regular file", input.path);
  if (::fstat(dir.fd(), &dir_st) != 0) {
    return Unexpected(ErrnoError(errno, "stat " + dir.PathOf("")));
  }
  if (st.st_dev != dir_st.st_dev) {
    return Fail("adopt {}: not on the filesystem of the jobs storage", input.path);
  }
  if (static_cast<uint64_t>(st.st_size) > inputLimit(storage_bytes)) {
    return overLimit(storage_bytes);
  }
  const std::string to = dir.PathOf(inputName);
  if (::renameat2(parent->fd(), name.c_str(), dir.fd(), inputName.c_str(), RENAME_NOREPLACE) != 0) {
    return Unexpected(ErrnoError(errno, "rename " + input.path + " " + to));
  }
  if (::fchmodat(dir.fd(), inputName.c_str(), sys::kFileMode, 0) != 0) {
    return Unexpected(ErrnoError(errno, "chmod " + to));
  }
  auto stamp = workspace::StampOf(dir, inputName);
  if (stamp) workspace::RememberDigest(*stamp, input.sha256);
  return static_cast<uint64_t>(st.st_size);
}

// The "queued" record of a new job.
Metadata queuedRecord(const std::string& id, const Checked& c,
                      const containers::ImageRecord& image, std::string_view fileName,
                      bool compressed, Time now) {
  Metadata m;
  m.SchemaVersion = 1;
  m.Kind = kManagedKind;
  m.ID = id;
  m.Tool = "fastp";
  m.Status = kQueued;
  m.Resources = {.Threads = c.threads, .MemoryBytes = c.memory, .StorageBytes = c.storage_bytes,
                 .GPU = false};
  m.Container = {.Runtime = image.Runtime, .Path = image.Path, .SHA256 = image.SHA256,
                 .Source = image.Source};
  m.WorkspaceID = c.workspace_id;
  m.ProjectID = c.project_id;
  if (auto slash = fileName.find_last_of('/'); slash != std::string_view::npos) {
    fileName.remove_prefix(slash + 1);
  }
  m.OriginalInput = std::string(fileName);
  m.InputFile = compressed ? "input.fastq.gz" : "input.fastq";
  m.OutputFile = compressed ? "output.fastq.gz" : "output.fastq";
  m.JSONReport = "fastp.json";
  m.HTMLReport = "fastp.html";
  m.LogFile = "fastp.log";
  m.CreatedAt = now;
  return m;
}

}  // namespace submission

using namespace submission;

Result<Metadata> Engine::SubmitFastp(InputStream& input, const SubmitRequest& request) {
  return submit(request, [&](const sys::Directory& dir, const std::string& name,
                             uint64_t storage_bytes) {
    return takeInput(input, dir, name, storage_bytes);
  });
}

Result<Metadata> Engine::AdoptFastp(const AdoptedInput& input, const SubmitRequest& request) {
  return submit(request, [&](const sys::Directory& dir, const std::string& name,
                             uint64_t storage_bytes) {
    return adoptInput(input, dir, name, storage_bytes);
  });
}

Result<Metadata> Engine::submit(const SubmitRequest& request, const PlaceInput& place) {
  storage::CheckScope storage_checks(mounts_);  // findmnt once for the whole submission
  auto checked = checkRequest(request, {{"fastp", catalogResources(toolsManifest_, "fastp")}},
                              dataDir_, env_, gate_);
  if (!checked) return Unexpected(checked.error());
  auto image = containers::LoadVerifiedImage(dataDir_, toolsManifest_, "fastp");
  if (!image) return Unexpected(image.error());
  auto jobs_role = jobsRoleFor(dataDir_, env_, checked->storage_bytes);
  if (!jobs_role) return Unexpected(jobs_role.error());
  auto compressed = compressedInput(request.file_name);
  if (!compressed) return Unexpected(compressed.error());

  JobDir dir(*env_.clock);
  if (auto r = dir.Make(jobs_role->Path); !r) return Unexpected(r.error());
  const std::string input_name = *compressed ? "input.fastq.gz" : "input.fastq";
  auto input_bytes = place(dir.Dir(), input_name, checked->storage_bytes);
  if (!input_bytes) return Unexpected(input_bytes.error());
  Metadata m = queuedRecord(dir.ID(), *checked, *image, request.file_name, *compressed,
                            env_.clock->Now());
  if (auto r = dir.Name(m, request); !r) return Unexpected(r.error());
  if (auto r = syncWorkspace(m); !r) return Unexpected(r.error());
  auto ws_root = workspace::Root(dataDir_, env_);
  if (!ws_root) return Unexpected(ws_root.error());
  m.WorkspacePath = workspace::JobPath(*ws_root, m.WorkspaceID, m.ProjectID, m.ID);
  if (auto r = store_.Save(m); !r) return Unexpected(r.error());
  dir.Keep();

  // Logged before the scheduler can see the job, so its admission comes
  // after in the log.
  Logf("job {}: submitted{}{}: {}, {}; input {} ({}); project {}/{}", m.ID,
       request.origin.empty() ? "" : " by ", request.origin, m.Tool, Describe(m.Resources),
       Quote(m.OriginalInput), FormatBytes(*input_bytes), m.WorkspaceID, m.ProjectID);
  {
    std::lock_guard lock(mu_);
    plan_.Append({m.ID, m.Resources});
  }
  signal();
  return m;
}

Refusal RefusalOf(const Error& e) {
  std::error_code code = e.code();
  if (code.category() != refusalCategory()) return Refusal::kNodeState;
  return static_cast<Refusal>(code.value() - 1);
}

Error Refused(Refusal kind, std::string message) {
  return Error(std::move(message), std::error_code(static_cast<int>(kind) + 1, refusalCategory()));
}

}  // namespace zavik::jobengine
