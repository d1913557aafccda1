#include "jobengine/task_files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>

#include "base/strings.h"
#include "net/url.h"
#include "sys/link.h"
#include "sys/sha256.h"
#include "sys/tail.h"
#include "workspace/digests.h"

namespace zavik::jobengine {

namespace {

// A path below the job directory split into its directory and last name.
struct Place {
  std::string parent;  // "" for the job directory itself
  std::string name;
};

Place placeOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

Result<std::string> relOf(const std::string& containerPath, std::string_view what,
                          bool wildcard = false) {
  return CheckWorkPath(containerPath, what, wildcard);
}

// The directory holding place below jobDir, made with create, never
// through a link.
Result<sys::Directory> parentDir(const sys::Directory& jobDir, const Place& place, bool create) {
  return jobDir.Sub(place.parent, create);
}

bool trusted(const std::string& url, const std::vector<std::string>& origins) {
  auto target = net::ParseOrigin(url);
  if (!target) return false;
  return std::any_of(origins.begin(), origins.end(), [&](const std::string& candidate) {
    auto origin = net::ParseOrigin(std::string(TrimSpace(candidate)));
    return origin && net::SameOrigin(*origin, *target);
  });
}

// Copies a file:// input from its allowed directory.
Result<FetchedFile> copyAllowed(std::stop_token stop, const std::string& url,
                                const sys::Directory& dir, const std::string& name,
                                uint64_t limit, const TaskFiles& files) {
  auto path = FileURLPath(url);
  if (!path) return Unexpected(path.error());
  auto allowed = sys::FindAllowed(files.places.allowed_directories, *path);
  if (!allowed) return Unexpected(allowed.error());
  auto from = sys::OpenBeneath(allowed->root, allowed->rel, O_RDONLY);
  if (!from) return Unexpected(from.error());
  auto copied = sys::CopyHashed(from->get(), dir, name, limit, stop);
  if (!copied) return Unexpected(copied.error());
  return FetchedFile{copied->bytes, copied->sha256};
}

// Hashes the regular file name of dir, the digest kept for publication.
Result<std::string> hashOutput(const sys::Directory& dir, const std::string& name) {
  auto digest = sys::FileSHA256(dir, name);
  if (!digest) return Unexpected(digest.error());
  if (auto stamp = workspace::StampOf(dir, name)) workspace::RememberDigest(*stamp, *digest);
  return digest;
}

// One collected file: hashed, and copied to url (a file:// URL) when set.
Result<TaskResult> collect(std::stop_token stop, const sys::Directory& dir,
                           const std::string& name, const std::string& containerPath,
                           const std::string& url, const TaskFiles& files) {
  auto info = sys::Lstat(dir, name);
  if (!info) {
    if (info.error().IsNotFound()) return Fail("output {} is missing", containerPath);
    return Unexpected(info.error());
  }
  if (!info->IsRegular()) return Fail("output {} is not a regular file", containerPath);
  TaskResult r{.Path = containerPath, .SizeBytes = static_cast<uint64_t>(info->SizeBytes)};
  if (url.empty()) {
    auto digest = hashOutput(dir, name);
    if (!digest) return Unexpected(digest.error());
    r.SHA256 = std::move(*digest);
    return r;
  }
  auto path = FileURLPath(url);
  if (!path) return Unexpected(path.error());
  auto allowed = sys::FindAllowed(files.places.allowed_directories, *path);
  if (!allowed) return Unexpected(allowed.error());
  auto from = sys::OpenFile(dir, name, O_RDONLY);
  if (!from) return Unexpected(from.error());
  auto copied = sys::ReplaceBeneath(from->get(), allowed->root, allowed->rel, stop);
  if (!copied) return Unexpected(Wrap(copied.error(), "copy output {} to {}", containerPath, url));
  r.SizeBytes = copied->bytes;
  r.SHA256 = copied->sha256;
  r.URL = url;
  if (auto stamp = workspace::StampOf(dir, name)) workspace::RememberDigest(*stamp, r.SHA256);
  return r;
}

bool hasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

}  // namespace

Result<void> PlaceInputs(std::stop_token stop, const sys::Directory& jobDir, Task& t,
                         uint64_t limit, const TaskFiles& files) {
  uint64_t used = 0;
  for (const auto& in : t.Inputs) used += in.SizeBytes.value_or(0);
  for (auto& in : t.Inputs) {
    if (in.SizeBytes || in.URL.empty()) continue;
    auto rel = relOf(in.Path, "input");
    if (!rel) return Unexpected(rel.error());
    Place place = placeOf(*rel);
    auto dir = parentDir(jobDir, place, true);
    if (!dir) return Unexpected(Wrap(dir.error(), "input {}", in.Path));
    const uint64_t room = limit > used ? limit - used : 0;
    Result<FetchedFile> got = Fail("input {}: nothing fetched", in.Path);
    if (in.URL.starts_with("file://")) {
      got = copyAllowed(stop, in.URL, *dir, place.name, room, files);
    } else if (!trusted(in.URL, files.places.trusted_origins)) {
      got = Fail("{} is no longer a trusted origin", in.URL);
    } else if (!files.fetch) {
      got = Fail("this node cannot fetch URLs");
    } else {
      got = files.fetch(in.URL, room, dir->PathOf(place.name), stop);
      if (got) {
        if (auto stamp = workspace::StampOf(*dir, place.name)) {
          workspace::RememberDigest(*stamp, got->sha256);
        }
      }
    }
    if (!got) return Unexpected(Wrap(got.error(), "input {} from {}", in.Path, in.URL));
    used += got->bytes;
    in.SizeBytes = got->bytes;
    in.SHA256 = got->sha256;
  }
  return {};
}

Result<StepFiles> PrepareStepFiles(const sys::Directory& jobDir, const TaskStep& step,
                                   size_t index, bool removeEarlier) {
  StepFiles out;
  auto writable = [&](const std::string& given, std::string_view stream,
                      std::string& path) -> Result<void> {
    std::string rel = StepLogName(index, stream);
    if (!given.empty()) {
      auto checked = relOf(given, fmt::format("step {} {}", index, stream));
      if (!checked) return Unexpected(checked.error());
      rel = *checked;
    }
    Place place = placeOf(rel);
    auto dir = parentDir(jobDir, place, true);
    if (!dir) return Unexpected(Wrap(dir.error(), "step {} {}", index, stream));
    if (removeEarlier && ::unlinkat(dir->fd(), place.name.c_str(), 0) != 0 && errno != ENOENT) {
      return Unexpected(ErrnoError(errno, "remove " + dir->PathOf(place.name)));
    }
    path = dir->PathOf(place.name);
    return {};
  };
  if (auto r = writable(step.Stdout, "stdout", out.stdout_path); !r) return Unexpected(r.error());
  if (auto r = writable(step.Stderr, "stderr", out.stderr_path); !r) return Unexpected(r.error());
  if (!step.Stdin.empty()) {
    auto rel = relOf(step.Stdin, fmt::format("step {} stdin", index));
    if (!rel) return Unexpected(rel.error());
    Place place = placeOf(*rel);
    auto dir = parentDir(jobDir, place, false);
    if (!dir) return Unexpected(Wrap(dir.error(), "step {} stdin", index));
    out.stdin_path = dir->PathOf(place.name);
  }
  return out;
}

void ReadStepTails(const sys::Directory& jobDir, TaskStep& step, size_t index) {
  auto tail = [&](const std::string& given, std::string_view stream) -> std::string {
    std::string rel = StepLogName(index, stream);
    if (!given.empty()) {
      auto checked = relOf(given, "step");
      if (!checked) return {};
      rel = *checked;
    }
    Place place = placeOf(rel);
    auto dir = parentDir(jobDir, place, false);
    if (!dir) return {};
    auto text = sys::ReadTail(*dir, place.name, kMaxTailBytes);
    return text ? *text : std::string();
  };
  step.StdoutTail = tail(step.Stdout, "stdout");
  step.StderrTail = tail(step.Stderr, "stderr");
}

Result<void> CollectOutputs(std::stop_token stop, const sys::Directory& jobDir, Task& t,
                            const TaskFiles& files) {
  t.Results.clear();
  for (const auto& out : t.Outputs) {
    auto rel = relOf(out.Path, "output", true);
    if (!rel) return Unexpected(rel.error());
    Place place = placeOf(*rel);
    const std::string parentPath =
        place.parent.empty() ? std::string(kWorkDir) : std::string(kWorkDir) + "/" + place.parent;
    auto dir = parentDir(jobDir, place, false);
    if (!hasWildcard(place.name)) {
      if (!dir) {
        if (dir.error().IsNotFound()) return Fail("output {} is missing", out.Path);
        return Unexpected(Wrap(dir.error(), "output {}", out.Path));
      }
      auto r = collect(stop, *dir, place.name, out.Path, out.URL, files);
      if (!r) return Unexpected(r.error());
      t.Results.push_back(std::move(*r));
      continue;
    }
    if (!dir) {
      if (dir.error().IsNotFound()) continue;  // nothing matches
      return Unexpected(Wrap(dir.error(), "output {}", out.Path));
    }
    auto names = sys::ReadDirNames(*dir);
    if (!names) return Unexpected(names.error());
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      if (::fnmatch(place.name.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
      auto info = sys::Lstat(*dir, name);
      if (!info || !info->IsRegular()) continue;  // only regular files match
      if (place.parent.empty() && name.starts_with("zavik-")) continue;  // the node's own
      if (t.Results.size() >= kMaxTaskResults) {
        return Fail("outputs match more than {} files", kMaxTaskResults);
      }
      std::string url = out.URL.empty() ? "" : out.URL + (out.URL.ends_with("/") ? "" : "/") + name;
      auto r = collect(stop, *dir, name, parentPath + "/" + name, url, files);
      if (!r) return Unexpected(r.error());
      t.Results.push_back(std::move(*r));
    }
  }
  return {};
}

void TaskLog::write(const std::string& line) {
  auto fd = sys::OpenFile(dir_, name_, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return;
  (void)sys::WriteAll(fd->get(), FormatRFC3339Nano(clock_.Now()) + " " + line + "\n",
                      dir_.PathOf(name_));
}

std::vector<std::string> PublishedInputs(const Task& t) {
  std::vector<std::string> out;
  for (const auto& in : t.Inputs) {
    if (!in.SizeBytes) continue;
    if (auto rel = CheckWorkPath(in.Path, "input")) out.push_back(*rel);
  }
  return out;
}

std::vector<std::string> PublishedOutputs(const Task& t) {
  std::vector<std::string> out;
  for (const auto& r : t.Results) {
    if (auto rel = CheckWorkPath(r.Path, "output")) out.push_back(*rel);
  }
  out.push_back(kTaskLogFile);
  for (size_t i = 0; i < t.Steps.size(); ++i) {
    if (t.Steps[i].Stdout.empty()) out.push_back(StepLogName(i, "stdout"));
    if (t.Steps[i].Stderr.empty()) out.push_back(StepLogName(i, "stderr"));
  }
  return out;
}

}  // namespace zavik::jobengine
