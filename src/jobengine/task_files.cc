/*
 * Moves a task's files into and out of its job directory and prepares what its steps need to run.
 * Container paths are checked and made relative, split into parent and last name, then opened
 * through directory handles. The Task itself carries the state: PlaceInputs records size and
 * digest on the inputs it places, CollectOutputs rebuilds Results, and the two Published functions
 * turn those records into lists of relative paths. PrepareStepFiles and PrepareMounts produce the
 * host paths and binds that StepCommandOf combines into a command, so they come before it.
 * ReadStepTails and CollectOutputs read what the steps left behind.
 */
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
#include "jobs/jobs.h"
#include "workspace/digests.h"

namespace zavik::jobengine {

namespace {

// A path below the job directory split into its directory and last name.
struct Place {
  std::string parent;  // "" for the job directory itself
  std::string name;
};

// Splits at the last slash: "a/b/c.txt" gives "a/b" and "c.txt", while "c.txt" gives "" and
// "c.txt".
Place placeOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Only CollectOutputs passes wildcard as true; inputs and step streams have to name one exact
// path.
Result<std::string> relOf(const std::string& containerPath, std::string_view what,
                          bool wildcard = false) {
  return CheckTaskPath(containerPath, what, wildcard);
}

// The bounds of a directory input's copy or a directory output's walk.
constexpr size_t kMaxTreeEntries = 100000;
// The top directory has depth 0 and the test is depth > 32, so 32 levels below it are accepted and
// the 33rd fails.
constexpr int kMaxTreeDepth = 32;

// Copies the tree below from into to (made), regular files and
// directories only, nothing followed; at most limit bytes in all.
Result<uint64_t> copyTree(std::stop_token stop, const sys::Directory& from,
                          const sys::Directory& to, uint64_t limit, int depth, size_t& entries) {
  // entries is one count shared by the whole recursion, while limit is what the caller has left. A
  // failure ends the whole copy, and what was already copied stays in the target.
  if (depth > kMaxTreeDepth) return Fail("{}: deeper than {} levels", from.path(), kMaxTreeDepth);
  auto names = sys::ReadDirNames(from);
  if (!names) return Unexpected(names.error());
  uint64_t copied = 0;
  for (const auto& name : *names) {
    // Counted before the entry is examined, so directories count as well as files and a tree of
    // empty directories is bounded too. Entry 100000 passes and the next one fails.
    if (++entries > kMaxTreeEntries) return Fail("{}: more than {} entries", from.path(), kMaxTreeEntries);
    auto info = sys::Lstat(from, name);
    if (!info) return Unexpected(info.error());
    if (info->IsDir()) {
      auto sub = from.Sub(name);
      if (!sub) return Unexpected(sub.error());
      auto made = to.Sub(name, true);
      if (!made) return Unexpected(made.error());
      // The subtree may use only what remains: with a limit of 100 and 30 copied so far it gets
      // 70. The unsigned subtraction relies on no copy reporting more bytes than the limit it was
      // given.
      auto n = copyTree(stop, *sub, *made, limit - copied, depth + 1, entries);
      if (!n) return Unexpected(n.error());
      copied += *n;
      continue;
    }
    // Lstat describes a link itself, so a link ends up here along with sockets and pipes. One such
    // entry fails the whole input, whereas walkTree passes over them in outputs.
    if (!info->IsRegular()) {
      return Fail("{} is not a regular file or a directory: it is not copied",
                  from.PathOf(name));
    }
    auto fd = sys::OpenFile(from, name, O_RDONLY);
    if (!fd) return Unexpected(fd.error());
    auto one = sys::CopyHashed(fd->get(), to, name, limit - copied, stop);
    if (!one) return Unexpected(one.error());
    copied += one->bytes;
  }
  return copied;
}

// The regular files below dir, as paths relative to it, sorted; nothing
// followed.
Result<void> walkTree(const sys::Directory& dir, const std::string& prefix, int depth,
                      std::vector<std::string>& out) {
  if (depth > kMaxTreeDepth) return Fail("{}: deeper than {} levels", dir.path(), kMaxTreeDepth);
  auto names = sys::ReadDirNames(dir);
  if (!names) return Unexpected(names.error());
  // Names are sorted within one directory, not as whole paths: a directory "a" holding "x" and a
  // file "a.txt" give "a/x" before "a.txt", although "a.txt" comes first as a string.
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    auto info = sys::Lstat(dir, name);
    // An entry that cannot be examined, such as one removed since the names were read, is left
    // out; a directory that cannot be opened ends the walk.
    if (!info) continue;
    if (info->IsDir()) {
      auto sub = dir.Sub(name);
      if (!sub) return Unexpected(sub.error());
      if (auto r = walkTree(*sub, prefix + name + "/", depth + 1, out); !r) return r;
    } else if (info->IsRegular()) {
      // out is shared by the recursion, so this counts the files of the whole tree and stops the
      // walk before the list grows past the maximum.
      if (out.size() >= kMaxTaskResults) {
        return Fail("outputs hold more than {} files", kMaxTaskResults);
      }
      out.push_back(prefix + name);
    }
  }
  return {};
}

// The directory holding place below jobDir, made with create, never
// through a link.
Result<sys::Directory> parentDir(const sys::Directory& jobDir, const Place& place, bool create) {
  return jobDir.Sub(place.parent, create);
}

// A url that does not parse is refused, a candidate that does not parse is passed over, and an
// empty list refuses everything. Candidates are trimmed first, so blanks around a configured
// origin do no harm.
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
  // FindAllowed yields a root and a path relative to it. The open below takes the two separately
  // instead of the full path, which keeps the lookup tied to the allowed root.
  auto allowed = sys::FindAllowed(files.places.allowed_directories, *path);
  if (!allowed) return Unexpected(allowed.error());
  auto from = sys::OpenBeneath(allowed->root, allowed->rel, O_RDONLY);
  if (!from) return Unexpected(from.error());
  auto copied = sys::CopyHashed(from->get(), dir, name, limit, stop);
  if (!copied) return Unexpected(copied.error());
  return FetchedFile{copied->bytes, copied->sha256};
}

// Copies a file:// directory input from its allowed directory.
Result<FetchedFile> copyAllowedTree(std::stop_token stop, const std::string& url,
                                    const sys::Directory& dir, const std::string& name,
                                    uint64_t limit, const TaskFiles& files) {
  auto path = FileURLPath(url);
  if (!path) return Unexpected(path.error());
  auto allowed = sys::FindAllowed(files.places.allowed_directories, *path);
  if (!allowed) return Unexpected(allowed.error());
  auto from = sys::Directory::OpenBeneath(allowed->root, allowed->rel);
  if (!from) return Unexpected(from.error());
  auto to = dir.Sub(name, true);
  if (!to) return Unexpected(to.error());
  // Starts at zero for each directory input, so the entry bound applies to one input's tree and
  // not to the task as a whole.
  size_t entries = 0;
  auto copied = copyTree(stop, *from, *to, limit, 0, entries);
  if (!copied) return Unexpected(copied.error());
  // A tree has no single digest, so the hash stays empty and only the total size is reported.
  // PlaceInputs stores both as they are.
  return FetchedFile{*copied, ""};
}

// Hashes the regular file name of dir, the digest kept for publication.
Result<std::string> hashOutput(const sys::Directory& dir, const std::string& name) {
  auto digest = sys::FileSHA256(dir, name);
  if (!digest) return Unexpected(digest.error());
  // Without a stamp the digest is merely not remembered; the caller still gets it.
  if (auto stamp = workspace::StampOf(dir, name)) workspace::RememberDigest(*stamp, *digest);
  return digest;
}

// One collected file: hashed, and copied to url (a file:// URL) when set.
Result<TaskResult> collect(std::stop_token stop, const sys::Directory& dir,
                           const std::string& name, const std::string& containerPath,
                           const std::string& url, const TaskFiles& files) {
  // Because Lstat does not follow links, an output that is a link is reported as not being a
  // regular file, whatever it points to.
  auto info = sys::Lstat(dir, name);
  if (!info) {
    if (info.error().IsNotFound()) return Fail("output {} is missing", containerPath);
    return Unexpected(info.error());
  }
  if (!info->IsRegular()) return Fail("output {} is not a regular file", containerPath);
  TaskResult r{.Path = containerPath, .SizeBytes = static_cast<uint64_t>(info->SizeBytes)};
  // With no URL the file is hashed where it lies. With one, the digest comes from the copy below,
  // so no separate hashing pass is needed.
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
  // The directories on the way are made, none of them followed.
  if (auto slash = allowed->rel.rfind('/'); slash != std::string::npos) {
    auto top = sys::Directory::OpenBeneath(allowed->root, "");
    if (!top) return Unexpected(top.error());
    // For a rel of "run1/log/a.txt" this makes "run1/log" below the root. A rel without a slash
    // needs no directory and skips the block.
    if (auto made = top->Sub(allowed->rel.substr(0, slash), true); !made) {
      return Unexpected(Wrap(made.error(), "copy output {} to {}", containerPath, url));
    }
  }
  auto copied = sys::ReplaceBeneath(from->get(), allowed->root, allowed->rel, stop);
  if (!copied) return Unexpected(Wrap(copied.error(), "copy output {} to {}", containerPath, url));
  // Size and digest now come from the bytes actually copied, replacing the size Lstat gave, so the
  // two describe the same content.
  r.SizeBytes = copied->bytes;
  r.SHA256 = copied->sha256;
  r.URL = url;
  // The stamp is that of the file in the job directory, not of the copy at url.
  if (auto stamp = workspace::StampOf(dir, name)) workspace::RememberDigest(*stamp, r.SHA256);
  return r;
}

// Only * and ? make a pattern; a last name without them is looked up exactly as written.
bool hasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

}  // namespace

// limit covers the inputs together, not each one. After a failure the inputs already placed keep
// their sizes, so a later call with the same task skips them and goes on with the rest.
Result<void> PlaceInputs(std::stop_token stop, const sys::Directory& jobDir, Task& t,
                         uint64_t limit, const TaskFiles& files) {
  uint64_t used = 0;
  // Summed before the loop so that inputs with a known size count even when they stand later in
  // the list. With a limit of 1000 and one known input of 300, the first one placed may take 700.
  for (const auto& in : t.Inputs) used += in.SizeBytes.value_or(0);
  for (auto& in : t.Inputs) {
    // A known size means the input is already accounted for, and one without a URL has no source
    // to copy. Shared inputs are bound by PrepareMounts instead of copied.
    if (in.SizeBytes || in.URL.empty() || in.Shared) continue;
    auto rel = relOf(in.Path, "input");
    if (!rel) return Unexpected(rel.error());
    Place place = placeOf(*rel);
    auto dir = parentDir(jobDir, place, true);
    if (!dir) return Unexpected(Wrap(dir.error(), "input {}", in.Path));
    // Guards the unsigned subtraction: with limit 100 and used 150 the room is 0 and not a huge
    // number.
    const uint64_t room = limit > used ? limit - used : 0;
    // Only a starting value, since every branch below assigns got.
    Result<FetchedFile> got = Fail("input {}: nothing fetched", in.Path);
    if (in.URL.starts_with("file://") && in.Directory) {
      got = copyAllowedTree(stop, in.URL, *dir, place.name, room, files);
    } else if (in.URL.starts_with("file://")) {
      got = copyAllowed(stop, in.URL, *dir, place.name, room, files);
    } else if (!trusted(in.URL, files.places.trusted_origins)) {
      got = Fail("{} is no longer a trusted origin", in.URL);
    } else if (!files.fetch) {
      // Tested after the origin, so a URL from an unlisted origin gets that error even on a node
      // that has no fetch function.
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
    // Setting the size marks the input as placed: another call skips it, and PublishedInputs goes
    // by it. An empty file gets the value 0, which still counts as set.
    in.SizeBytes = got->bytes;
    in.SHA256 = got->sha256;
  }
  return {};
}

Result<StepFiles> PrepareStepFiles(const sys::Directory& jobDir, const TaskStep& step,
                                   size_t index, bool removeEarlier) {
  // Holds host paths for StepCommandOf; stdin_path is left unset when the step names no stdin.
  StepFiles out;
  auto writable = [&](const std::string& given, std::string_view stream,
                      std::string& path) -> Result<void> {
    // The default name depends only on index and stream. ReadStepTails and PublishedOutputs derive
    // it the same way, so a change here has to be made there too.
    std::string rel = StepLogName(index, stream);
    if (!given.empty()) {
      auto checked = relOf(given, fmt::format("step {} {}", index, stream));
      if (!checked) return Unexpected(checked.error());
      rel = *checked;
    }
    Place place = placeOf(rel);
    auto dir = parentDir(jobDir, place, true);
    if (!dir) return Unexpected(Wrap(dir.error(), "step {} {}", index, stream));
    // Works on the open directory and removes the name itself, so a link goes and its target
    // stays. A file that is not there is fine, which also covers stdout and stderr naming the same
    // path; a directory of that name is an error.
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
    // Unlike the output streams, stdin must already have its directory, so nothing is created
    // here.
    auto dir = parentDir(jobDir, place, false);
    if (!dir) return Unexpected(Wrap(dir.error(), "step {} stdin", index));
    out.stdin_path = dir->PathOf(place.name);
  }
  return out;
}

containers::StepCommand StepCommandOf(const TaskStep& step, const sys::Directory& jobDir,
                                      const StepFiles& files, const std::vector<Bind>& binds,
                                      int threads, bool network) {
  containers::StepCommand cmd{.job_dir = jobDir.path(),
                              .image = step.ImagePath,
                              .argv = step.Command,
                              .env = {},
                              .workdir = step.Workdir,
                              .stdin_file = files.stdin_path,
                              .stdout_file = files.stdout_path,
                              .stderr_file = files.stderr_path,
                              .threads = threads,
                              .cgroups = {},
                              .network = network,
                              .binds = {},
                              .read_only_binds = {}};
  // Binds are divided by their read_only flag. Order is kept within each list, but the order
  // between the two lists is lost.
  for (const auto& b : binds) {
    (b.read_only ? cmd.read_only_binds : cmd.binds).emplace_back(b.host, b.container);
  }
  for (const auto& [name, value] : step.Env) cmd.env.push_back(name + "=" + value);
  return cmd;
}

// Best effort: a bad path, a missing directory or an unreadable file gives an empty tail and no
// error. Both tails are overwritten in any case, so old text does not survive.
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
  // Results are rebuilt from nothing, so a repeated call adds no duplicates. On failure the list
  // keeps what was collected up to that point.
  t.Results.clear();
  for (const auto& out : t.Outputs) {
    auto rel = relOf(out.Path, "output", true);
    if (!rel) return Unexpected(rel.error());
    if (out.Directory) {
      // A missing directory is an error, while one that exists but holds no files simply adds no
      // results.
      auto dir = jobDir.Sub(*rel);
      if (!dir) {
        if (dir.error().IsNotFound()) return Fail("output directory {} is missing", out.Path);
        return Unexpected(Wrap(dir.error(), "output {}", out.Path));
      }
      std::vector<std::string> found;
      if (auto r = walkTree(*dir, "", 0, found); !r) return Unexpected(r.error());
      // Trailing slashes go so that the join below adds exactly one: "/a/out/" and "x/y.txt" give
      // "/a/out/x/y.txt".
      std::string base = out.Path;
      while (base.size() > 1 && base.ends_with('/')) base.pop_back();
      for (const auto& below : found) {
        Place inner = placeOf(below);
        auto holder = dir->Sub(inner.parent);
        if (!holder) return Unexpected(holder.error());
        std::string url =
            out.URL.empty() ? "" : out.URL + (out.URL.ends_with("/") ? "" : "/") + below;
        auto r = collect(stop, *holder, inner.name, base + "/" + below, url, files);
        if (!r) return Unexpected(r.error());
        // Counts the results of all outputs so far, whereas the check in walkTree sees just one
        // directory.
        if (t.Results.size() >= kMaxTaskResults) {
          return Fail("outputs hold more than {} files", kMaxTaskResults);
        }
        t.Results.push_back(std::move(*r));
      }
      continue;
    }
    Place place = placeOf(*rel);
    // The container directory holding the output.
    const std::string parentPath = out.Path.substr(0, out.Path.rfind('/'));
    // The error is judged only once the kind of output is known: a missing parent fails a plain
    // name but merely means no match for a pattern.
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
      // FNM_PERIOD keeps a leading dot from matching a wildcard: "*.txt" passes over ".a.txt", and
      // ".*" is needed to reach it. Only names directly in this directory are tested.
      if (::fnmatch(place.name.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
      auto info = sys::Lstat(*dir, name);
      if (!info || !info->IsRegular()) continue;  // only regular files match
      // Applies just to the top of the job directory; a file with the same name in a subdirectory
      // is collected like any other.
      if (place.parent.empty() && (name.starts_with("zavik-") || name == jobs::kRecordFile ||
                                   name == jobs::kUsageFile)) {
        continue;  // the node's own
      }
      if (t.Results.size() >= kMaxTaskResults) {
        return Fail("outputs match more than {} files", kMaxTaskResults);
      }
      const std::string matched = parentPath + "/" + name;
      // Below URL by its path less the prefix, else by its name.
      std::string below = name;
      if (!out.PathPrefix.empty() && matched.starts_with(out.PathPrefix)) {
        below = matched.substr(out.PathPrefix.size());
        while (below.starts_with('/')) below.erase(0, 1);
      }
      std::string url = out.URL.empty() ? "" : out.URL + (out.URL.ends_with("/") ? "" : "/") + below;
      auto r = collect(stop, *dir, name, matched, url, files);
      if (!r) return Unexpected(r.error());
      t.Results.push_back(std::move(*r));
    }
  }
  return {};
}

Result<std::vector<Bind>> PrepareMounts(const sys::Directory& jobDir, const Task& t,
                                        const TaskPlaces& places) {
  std::vector<Bind> binds;
  const auto tops = TaskMounts(t);
  if (!tops.empty()) {
    auto mounts = jobDir.Sub(kMountsDir, true);
    if (!mounts) return Unexpected(Wrap(mounts.error(), "directory {}", kMountsDir));
    // The directory behind the mounts is bound read-only at its place under kWorkDir. The tops
    // inside it are bound again below at their own container paths, without that flag.
    binds.push_back({mounts->path(), std::string(kWorkDir) + "/" + kMountsDir, true});
  }
  for (const auto& top : tops) {
    // No slash is put between the two parts: top is also used as the container path of the bind,
    // and brings its own.
    auto made = jobDir.Sub(std::string(kMountsDir) + top, true);
    if (!made) return Unexpected(Wrap(made.error(), "directory {}", top));
    binds.push_back({made->path(), top});
  }
  for (const auto& volume : t.Volumes) {
    auto rel = CheckTaskPath(volume, "volume");
    if (!rel) return Unexpected(rel.error());
    // A volume only needs its directory to exist in the job directory; no bind is added for it.
    if (auto made = jobDir.Sub(*rel, true); !made) {
      return Unexpected(Wrap(made.error(), "volume {}", volume));
    }
  }
  // Shared directories last, over the places above: each bound as it is
  // now, by its path with no link left in it, at a mount point made in the
  // job directory.
  for (const auto& in : t.Inputs) {
    if (!in.Shared) continue;
    auto path = FileURLPath(in.URL);
    if (!path) return Unexpected(path.error());
    auto shared = sys::FindAllowed(places.shared_directories, *path);
    if (!shared) return Unexpected(Wrap(shared.error(), "input {}", in.Path));
    auto dir = sys::Directory::OpenBeneath(shared->root, shared->rel);
    if (!dir) return Unexpected(Wrap(dir.error(), "input {}", in.Path));
    // Asked of the directory just opened, so the bind names the one that was found beneath the
    // allowed root and not the path as the URL spelled it.
    auto real = sys::RealPathOf(*dir);
    if (!real) return Unexpected(Wrap(real.error(), "input {}", in.Path));
    auto rel = CheckTaskPath(in.Path, "input");
    if (!rel) return Unexpected(rel.error());
    if (auto made = jobDir.Sub(*rel, true); !made) {
      return Unexpected(Wrap(made.error(), "input {}", in.Path));
    }
    binds.push_back({*real, in.Path});
  }
  return binds;
}

void TaskLog::write(const std::string& line) {
  // Opened anew for each line, so no descriptor is held between writes, and O_APPEND puts the line
  // at the end. If the open fails the line is dropped, and the caller is not told.
  auto fd = sys::OpenFile(dir_, name_, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return;
  (void)sys::WriteAll(fd->get(), FormatRFC3339Nano(clock_.Now()) + " " + line + "\n",
                      dir_.PathOf(name_));
}

std::vector<std::string> PublishedInputs(const Task& t) {
  std::vector<std::string> out;
  for (const auto& in : t.Inputs) {
    // A missing size means the input was not placed. PlaceInputs sets none on shared inputs, so
    // they are left out unless they already came with one.
    if (!in.SizeBytes || in.Directory) continue;  // a directory's files are not listed
    if (auto rel = CheckTaskPath(in.Path, "input")) out.push_back(*rel);
  }
  return out;
}

std::vector<std::string> PublishedOutputs(const Task& t) {
  std::vector<std::string> out;
  for (const auto& r : t.Results) {
    // A path that fails the check is left out of the list without an error.
    if (auto rel = CheckTaskPath(r.Path, "output")) out.push_back(*rel);
  }
  out.push_back(kTaskLogFile);
  for (size_t i = 0; i < t.Steps.size(); ++i) {
    // Only default log names are added. If step 0 names its own stdout and step 1 names nothing,
    // the list gets stderr of step 0 and both streams of step 1. Whether the files exist is not
    // tested.
    if (t.Steps[i].Stdout.empty()) out.push_back(StepLogName(i, "stdout"));
    if (t.Steps[i].Stderr.empty()) out.push_back(StepLogName(i, "stderr"));
  }
  return out;
}

}  // namespace zavik::jobengine
