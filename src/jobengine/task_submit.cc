// Submission of a task: its images through the catalog, its reservation,
// the places its files come from and go to, its inline and uploaded
// inputs in a new job directory, the "queued" record and the queue.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "containers/catalog.h"
#include "jobengine/engine.h"
#include "jobengine/submit_internal.h"
#include "net/url.h"
#include "sys/file.h"
#include "sys/sha256.h"
#include "workspace/digests.h"
#include "workspace/workspace.h"

namespace zavik::jobengine {

using submission::refuse;

namespace {

// The parent directory and last name of a path below the job directory.
std::pair<std::string, std::string> splitRel(const std::string& rel) {
  // "in/r1.fq" gives {"in", "r1.fq"}; "ref.fa" gives {"", "ref.fa"}, and the empty parent tells
  // parentOf that the file lies in dir itself.
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The directory below dir that holds rel's last name, made when missing,
// no link followed.
Result<sys::Directory> parentOf(const sys::Directory& dir, const std::string& rel) {
  auto [parent, name] = splitRel(rel);
  // Opened anew by its path, so that the caller gets a Directory of its own in both cases.
  if (parent.empty()) return sys::Directory::Open(dir.path());
  return sys::MakeDirs(dir, parent);
}

// The origin of a URL the node may fetch from, else why not.
Result<void> checkOrigin(const std::string& url, const std::vector<std::string>& trusted) {
  auto target = net::ParseOrigin(url);
  if (!target) return refuse("input URL {} cannot be parsed", Quote(url));
  for (const auto& candidate : trusted) {
    // An entry of the list that does not parse as an origin matches nothing and is passed over; it
    // does not fail the submission, since a later entry may still match.
    auto origin = net::ParseOrigin(std::string(TrimSpace(candidate)));
    if (origin && net::SameOrigin(*origin, *target)) return {};
  }
  if (trusted.empty()) {
    return refuse("input URL {} is not from a trusted origin (none are trusted: an "
                  "administrator sets trusted_object_storage_origins)",
                  Quote(url));
  }
  return refuse("input URL {} is not from a trusted origin (trusted_object_storage_origins: {})",
                Quote(url), Join(trusted, ", "));
}

// A file:// URL whose path lies in an allowed directory.
Result<void> checkFileURL(const std::string& url, const std::vector<std::string>& allowed) {
  auto path = FileURLPath(url);
  if (!path) return Unexpected(path.error());
  auto found = sys::FindAllowed(allowed, *path);
  // The message is kept but the error becomes a refusal of the request: the path came with the
  // submission, so the client is the one who can change it.
  if (!found) return Unexpected(Refused(Refusal::kRequest, found.error().message()));
  return {};
}

// Writes an inline input into the job directory and hashes it.
Result<void> placeContent(const sys::Directory& dir, TaskInput& in, const std::string& content) {
  auto rel = CheckTaskPath(in.Path, "input");
  if (!rel) return Unexpected(rel.error());
  auto parent = parentOf(dir, *rel);
  if (!parent) return Unexpected(parent.error());
  const std::string name = splitRel(*rel).second;
  // O_EXCL makes an existing name, even a symbolic link, an error: two inputs can never write into
  // one file, and nothing already there is overwritten.
  auto fd = sys::OpenFile(*parent, name, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return Unexpected(fd.error());
  // write may take fewer bytes than it was given, so off moves by what was taken and the rest is
  // tried again. Empty content skips the loop and leaves an empty file, which is a valid input.
  for (size_t off = 0; off < content.size();) {
    ssize_t w = ::write(fd->get(), content.data() + off, content.size() - off);
    if (w < 0) {
      // Interrupted by a signal before anything was written: the same bytes are tried again.
      if (errno == EINTR) continue;
      return Unexpected(ErrnoError(errno, "write " + parent->PathOf(name)));
    }
    off += static_cast<size_t>(w);
  }
  in.SizeBytes = content.size();
  in.SHA256 = sys::SHA256Hex(content);
  // Stamped after the last write, through the descriptor still open, so the stamp belongs to the
  // file as it was hashed. A stamp that cannot be had does not fail the input: its digest stands
  // in the task all the same and is just not remembered.
  if (auto stamp = workspace::StampOfFd(fd->get(), parent->PathOf(name))) {
    workspace::RememberDigest(*stamp, in.SHA256);
  }
  return {};
}

}  // namespace

Result<Metadata> Engine::SubmitTask(TaskSubmission sub, const std::string& tool,
                                    UploadParts* uploads, const std::string& origin) {
  storage::CheckScope storage_checks(mounts_);  // findmnt once for the whole submission
  Task& task = sub.task;

  // Every step's image through the catalog, each tool hashed once.
  auto catalog = tools::Load(toolsManifest_);
  if (!catalog) return Unexpected(catalog.error());
  // kAnyTool stands for a submission tied to no tool; there is then nothing to look up here, and
  // each step's image is still resolved below.
  if (tool != kAnyTool) {
    if (auto found = containers::FindTool(*catalog, tool); !found) {
      return refuse("tool {} is not in this node's catalog ({})", Quote(tool), toolsManifest_);
    }
  }
  // Keyed by the image as the step writes it, so three steps naming the same image resolve it
  // once. The entries are needed again at the end, for the record's container.
  std::map<std::string, containers::CatalogEntry> resolved;
  submission::ToolResources toolList;
  for (auto& step : task.Steps) {
    auto it = resolved.find(step.Image);
    if (it == resolved.end()) {
      auto entry = containers::ResolveImage(dataDir_, toolsManifest_, step.Image);
      if (!entry) {
        // A 400 from the catalog means the step asked for something wrong; any other status is put
        // down to the node's state, so that the client can tell the two apart.
        return Unexpected(Refused(entry.error().HttpStatus() == 400 ? Refusal::kRequest
                                                                    : Refusal::kNodeState,
                                  entry.error().message()));
      }
      it = resolved.emplace(step.Image, std::move(*entry)).first;
    }
    const auto& entry = it->second;
    step.Tool = entry.Tool.ID;
    step.ImagePath = entry.Image.Path;
    step.ImageSHA256 = entry.Image.SHA256;
    bool listed = false;
    // Two different images may belong to the same tool, which the map above cannot tell. Its
    // resources are listed once, in the order the steps first use the tools.
    for (const auto& [id, r] : toolList) listed = listed || id == step.Tool;
    if (!listed) toolList.push_back({step.Tool, entry.Tool.Resources});
  }

  SubmitRequest request{.threads = sub.threads,
                        .memory_bytes = sub.memory_bytes,
                        .storage_bytes = sub.storage_bytes,
                        .gpu = sub.gpu,
                        .fit_defaults = true,
                        .workspace_id = sub.workspace_id,
                        .project_id = sub.project_id,
                        .origin = origin};
  auto checked = submission::checkRequest(request, toolList, dataDir_, env_, gate_);
  if (!checked) return Unexpected(checked.error());

  for (size_t i = 0; i < task.Inputs.size(); ++i) {
    auto& in = task.Inputs[i];
    if (in.Directory && in.URL.starts_with("file://") && !places_.shared_directories.empty()) {
      auto path = FileURLPath(in.URL);
      if (!path) return Unexpected(path.error());
      in.Shared = sys::FindAllowed(places_.shared_directories, *path).has_value();
    }
    // A shared directory is bound where it is rather than copied, so the allowed directories do
    // not apply to it.
    if (in.Shared) continue;
    if (in.URL.starts_with("file://")) {
      if (auto r = checkFileURL(in.URL, places_.allowed_directories); !r) {
        return Unexpected(Wrap(r.error(), "inputs[{}]", i));
      }
    } else if (!in.URL.empty()) {
      if (auto r = checkOrigin(in.URL, places_.trusted_origins); !r) return Unexpected(r.error());
    }
    if (!in.Upload.empty() && uploads == nullptr) {
      return refuse("inputs[{}] names the upload {}, but the submission carries no files", i,
                    Quote(in.Upload));
    }
  }
  // An output without a URL is not copied anywhere, so it has no place to check. The places are
  // checked now so that a task does not run to its end before its copy is refused; CollectOutputs
  // has its own part after the run.
  for (size_t i = 0; i < task.Outputs.size(); ++i) {
    if (task.Outputs[i].URL.empty()) continue;
    if (auto r = checkFileURL(task.Outputs[i].URL, places_.allowed_directories); !r) {
      return Unexpected(Wrap(r.error(), "outputs[{}]", i));
    }
  }

  auto jobs_role = submission::jobsRoleFor(dataDir_, env_, checked->storage_bytes);
  if (!jobs_role) return Unexpected(jobs_role.error());

  submission::JobDir dir(*env_.clock, "job-" + tool + "-");
  // Made only after the checks of images, resources and places have passed, so a submission
  // refused by them has created no job directory.
  if (auto r = dir.Make(jobs_role->Path); !r) return Unexpected(r.error());
  const uint64_t limit = submission::inputLimit(checked->storage_bytes);
  uint64_t placed = 0;
  for (size_t i = 0; i < task.Inputs.size(); ++i) {
    if (!task.Inputs[i].Inline) continue;
    // contents runs parallel to Inputs, so the same index i serves both. placeContent sets
    // SizeBytes on success, which is why it can be read on the next line.
    if (auto r = placeContent(dir.Dir(), task.Inputs[i], sub.contents[i]); !r) return Unexpected(r.error());
    placed += *task.Inputs[i].SizeBytes;
  }
  // Checked once for all the inline inputs together, after they are written. It must come before
  // the uploads: both numbers are unsigned, and limit - placed below would wrap to a huge
  // allowance if placed were the larger.
  if (placed > limit) {
    return refuse("input exceeds safe limit for requested job storage ({} bytes)",
                  checked->storage_bytes);
  }
  if (uploads != nullptr) {
    for (;;) {
      // Two layers: a failed Result is an error in reading the submission, while a Result holding
      // nothing is the regular end of the parts.
      auto part = uploads->Next();
      if (!part) return Unexpected(part.error());
      if (!*part) break;
      TaskInput* in = nullptr;
      for (auto& candidate : task.Inputs) {
        if (candidate.Upload == **part) in = &candidate;
      }
      if (in == nullptr) return refuse("part {} is not an upload of the task's inputs", Quote(**part));
      // SizeBytes is set once a part has been stored, so finding it set means this input already
      // has its file.
      if (in->SizeBytes) return refuse("part {} is sent twice", Quote(**part));
      auto rel = CheckTaskPath(in->Path, "input");
      if (!rel) return Unexpected(rel.error());
      auto parent = parentOf(dir.Dir(), *rel);
      if (!parent) return Unexpected(parent.error());
      // Each part may use what the inputs before it left over: with a limit of 100 bytes and 30
      // placed, the next part gets 70, and after a part of 50 the one following gets 20.
      auto copied = submission::takeInputWithin(uploads->Content(), *parent, splitRel(*rel).second,
                                                limit - placed, checked->storage_bytes);
      if (!copied) return Unexpected(copied.error());
      placed += copied->bytes;
      in->SizeBytes = copied->bytes;
      in->SHA256 = copied->sha256;
    }
  }
  for (const auto& in : task.Inputs) {
    // Tests whether a size was recorded, not whether it is zero: an empty upload was sent and
    // passes. Inputs with a URL have no size yet either, but they are fetched before the run and
    // are not asked for here.
    if (!in.Upload.empty() && !in.SizeBytes) {
      return refuse("input {}: its upload {} was not sent", in.Path, Quote(in.Upload));
    }
  }

  Metadata m;
  m.SchemaVersion = 1;
  m.Kind = kManagedKind;
  m.ID = dir.ID();
  m.Tool = tool;
  m.Status = kQueued;
  m.Resources = {.Threads = checked->threads, .MemoryBytes = checked->memory,
                 .StorageBytes = checked->storage_bytes, .GPU = sub.gpu};
  // The record has room for one container, so a task of several steps shows the first step's
  // image; each step keeps its own path and digest. Read before task is moved into the record
  // below.
  const auto& first = resolved.at(task.Steps.front().Image).Image;
  m.Container = {.Runtime = "apptainer", .Path = first.Path, .SHA256 = first.SHA256,
                 .Source = first.Source};
  m.WorkspaceID = checked->workspace_id;
  m.ProjectID = checked->project_id;
  m.LogFile = kTaskLogFile;
  m.CreatedAt = env_.clock->Now();
  // task is moved from here on, so everything after this reads m.Task.
  m.Task = std::move(task);
  if (auto r = dir.Name(m, request); !r) return Unexpected(r.error());
  if (auto r = syncWorkspace(m); !r) return Unexpected(r.error());
  auto ws_root = workspace::Root(dataDir_, env_);
  if (!ws_root) return Unexpected(ws_root.error());
  // Set before Save, so that the stored record holds it. The path needs the workspace and project
  // as checkRequest settled them, not as they were asked for.
  m.WorkspacePath = workspace::JobPath(*ws_root, m.WorkspaceID, m.ProjectID, m.ID);
  if (auto r = store_.Save(m); !r) return Unexpected(r.error());
  // Reached only when the record is saved; the error returns above leave without it.
  dir.Keep();

  std::vector<std::string> steps;
  for (const auto& s : m.Task->Steps) steps.push_back(s.Tool);
  Logf("job {}: submitted{}{}: task of {} step{} ({}), {}; {} input{} ({} placed); project {}/{}",
       m.ID, origin.empty() ? "" : " by ", origin, m.Task->Steps.size(),
       m.Task->Steps.size() == 1 ? "" : "s", Join(steps, ", "), Describe(m.Resources),
       m.Task->Inputs.size(), m.Task->Inputs.size() == 1 ? "" : "s", FormatBytes(placed),
       m.WorkspaceID, m.ProjectID);
  {
    // Queued last, so that a job in the plan already has its stored record. The lock covers the
    // append alone, with no file work under it, and is released before signal.
    std::lock_guard lock(mu_);
    plan_.Append({m.ID, m.Resources});
  }
  signal();
  return m;
}

// Keeps a refused task as a job of its own, so that it can be looked up with the reason in Error.
// No image is resolved, no input is placed and nothing is queued: the resources are those asked
// for, not checked ones.
Result<Metadata> Engine::RejectTask(TaskSubmission sub, const std::string& tool,
                                    const Error& why, const std::string& origin) {
  storage::CheckScope storage_checks(mounts_);
  auto root = jobs::Root(dataDir_, env_);
  if (!root) return Unexpected(root.error());
  submission::JobDir dir(*env_.clock, "job-" + tool + "-");
  if (auto r = dir.Make(*root); !r) return Unexpected(r.error());
  Metadata m;
  m.SchemaVersion = 1;
  m.Kind = kManagedKind;
  m.ID = dir.ID();
  m.Tool = tool;
  m.Status = kRejected;
  m.Resources = {.Threads = sub.threads, .MemoryBytes = sub.memory_bytes,
                 .StorageBytes = sub.storage_bytes, .GPU = sub.gpu};
  m.WorkspaceID = sub.workspace_id;
  m.ProjectID = sub.project_id;
  m.CreatedAt = env_.clock->Now();
  // The same instant as the creation: the job is over as soon as it exists and never ran.
  m.FinishedAt = m.CreatedAt;
  m.Error = why.message();
  m.Task = std::move(sub.task);
  SubmitRequest request;
  if (auto r = dir.Name(m, request); !r) return Unexpected(r.error());
  if (auto r = store_.Save(m); !r) return Unexpected(r.error());
  dir.Keep();
  Logf("job {}: rejected{}{}: {}", m.ID, origin.empty() ? "" : ", submitted by ", origin,
       m.Error);
  return m;
}

}  // namespace zavik::jobengine
