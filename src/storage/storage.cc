/*
 * Pins a chosen directory to the filesystem that holds it and later tells whether the same
 * filesystem is still mounted there. Inspect resolves the path, measures the space and asks
 * findmnt for source, type and UUID; Save stores that result as JSON, Load reads it back, and
 * Verify inspects again and compares. Identities are looked up by device number, first in a memo
 * that lives as long as the thread's outermost CheckScope, then in a MountCache if one is in
 * force, and only then with findmnt.
 */
#include "storage/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "storage/internal.h"
#include "sys/file.h"

namespace zavik::storage {

namespace {

// Lexical cleaning of an absolute path: no empty, "." or ".." components.
std::string cleanAbsolute(std::string_view path) {
  // The views point into path, so no component is copied before the result is built.
  // "/a/./b//../c" collects a and b, ".." removes b, then c follows: "/a/c".
  std::vector<std::string_view> parts;
  for (size_t pos = 0; pos <= path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out;
  for (auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

Result<std::string> absolute(const std::string& path) {
  if (HasPrefix(path, "/")) return cleanAbsolute(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Unexpected(ErrnoError(errno, "getwd"));
  return cleanAbsolute(std::string(buf) + "/" + path);
}

struct MountIdentity {
  std::string source;
  std::string fstype;
  std::string uuid;
};

// Asks findmnt which filesystem holds the resolved path.
Result<MountIdentity> findMount(const std::string& path, const sys::Env& env) {
  auto findmnt = env.LookPath("findmnt");
  if (!findmnt) return Unexpected(findmnt.error());
  sys::Command cmd;
  cmd.argv = {*findmnt, "-n", "-T", path, "-o", "SOURCE,FSTYPE,UUID", "--raw"};
  cmd.stderr_to = sys::Output::kDiscard;
  auto res = env.Run(cmd);
  if (!res) return Unexpected(res.error());
  if (!res->Success()) return Fail("findmnt: {}", res->Describe());
  // findmnt --raw escapes blanks inside values, so fields split on white
  // space; only the first line describes the path.
  std::string_view out = TrimSpace(res->out);
  out = out.substr(0, out.find('\n'));
  auto fields = Fields(out);
  if (fields.size() < 2) return Fail("findmnt returned incomplete filesystem metadata");
  MountIdentity id;
  id.source = fields[0];
  id.fstype = fields[1];
  // An absent third column and a "-" both leave uuid empty: "/dev/sda1 ext4 -" gives source and
  // type only, which Inspect then reports as not verified.
  if (fields.size() > 2 && fields[2] != "-") id.uuid = fields[2];
  return id;
}

using MountKey = std::pair<dev_t, const sys::ProcessRunner*>;

// The mount identities found within the current thread's CheckScope, by
// device number and the process runner that found them; null outside a
// scope.
using MountMemo = std::map<MountKey, MountIdentity>;
thread_local MountMemo* memo = nullptr;

}  // namespace

// Identities shared by the threads whose scopes use the same MountCache, hence the lock. A stale
// entry is dropped when a lookup meets it, not by a timer, so one that is not asked for again
// stays until Drop.
struct MountCache::Kept {
  struct Entry {
    MountIdentity id;
    sys::Clock::Steady found;
    // The selection generation read before findmnt ran; Find refuses the entry once the number has
    // moved on.
    uint64_t generation = 0;
  };

  explicit Kept(std::chrono::milliseconds keep) : keep(keep) {}

  // The identity kept for key, when found less than keep before now and
  // since the last change of the stored selections.
  std::optional<MountIdentity> Find(const MountKey& key, sys::Clock::Steady now) {
    std::lock_guard lock(mu);
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    const Entry& e = it->second;
    // An age equal to keep is already too old: with keep at 1000 ms, an entry found at 0 serves at
    // 999 and is erased at 1000. An entry dated after now has no usable age and goes too.
    if (e.generation != internal::selectionGeneration().load() || now < e.found ||
        now - e.found >= keep) {
      entries.erase(it);
      return std::nullopt;
    }
    return e.id;
  }

  void Put(const MountKey& key, Entry e) {
    std::lock_guard lock(mu);
    entries[key] = std::move(e);
  }

  const std::chrono::milliseconds keep;
  std::mutex mu;
  std::map<MountKey, Entry> entries;  // guarded by mu
};

namespace {

// The cache the current thread's scopes consult; null when none was given.
thread_local MountCache::Kept* cache = nullptr;

// findMount, answered from the scope's memo when the device was seen, else
// from the scope's cache while its answer there is fresh.
Result<MountIdentity> findMountOnce(const std::string& path, const sys::Env& env) {
  struct stat st{};
  // Without a memo there is nowhere to reuse from, and without a device number there is no key.
  // Either way findmnt is asked and its answer is kept nowhere.
  if (memo == nullptr || ::stat(path.c_str(), &st) != 0) return findMount(path, env);
  // The runner is part of the key so that Envs with different runners do not share an answer for
  // one device.
  auto key = MountKey{st.st_dev, env.processes};
  if (auto it = memo->find(key); it != memo->end()) return it->second;
  if (cache != nullptr) {
    if (auto kept = cache->Find(key, env.clock->SteadyNow())) {
      (*memo)[key] = *kept;
      return *kept;
    }
  }
  // Read before asking: a change meanwhile leaves the answer stale.
  const uint64_t generation = internal::selectionGeneration().load();
  // Taken before findmnt starts, so the time it runs counts towards the entry's age.
  const sys::Clock::Steady asked = env.clock->SteadyNow();
  auto id = findMount(path, env);
  // A failure is not remembered, so the next call in the same scope asks again.
  if (!id) return id;
  (*memo)[key] = *id;
  if (cache != nullptr) cache->Put(key, {.id = *id, .found = asked, .generation = generation});
  return id;
}

std::string selectionPath(const std::string& dataDir) {
  return sys::JoinPath(dataDir, kSelectionFile);
}

}  // namespace

namespace internal {

bool pathWithin(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // The character after the root must be a slash: for root "/data", "/data/x" has one at index 5,
  // while "/datastore" has "s" there and is refused.
  return path.size() > root.size() && HasPrefix(path, root) && path[root.size()] == '/';
}

std::mutex& stateMutex() {
  static std::mutex mu;
  return mu;
}

// Counts changes of the stored selections. findMountOnce stamps cache entries with it and
// Kept::Find compares, so raising it makes the entries of every MountCache stale without visiting
// them.
std::atomic<uint64_t>& selectionGeneration() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

}  // namespace internal

constexpr RecordFields kSelectionFields{
    "Selection",
    Field{"path", &Selection::Path},
    Field{"device", &Selection::Device, FieldRule::kOmitEmpty},
    Field{"fs_uuid", &Selection::FSUUID, FieldRule::kOmitEmpty},
    Field{"fs_type", &Selection::FSType, FieldRule::kOmitEmpty},
};

Json ToJson(const Selection& s) { return kSelectionFields.Encode(s); }

Result<void> FromJson(const Json& j, Selection& s) { return kSelectionFields.Decode(j, s); }

constexpr RecordFields kStatusFields{
    "Status",
    Field{"path", &Status::Path},
    Field{"device", &Status::Device, FieldRule::kOmitEmpty},
    Field{"fs_uuid", &Status::FSUUID, FieldRule::kOmitEmpty},
    Field{"fs_type", &Status::FSType, FieldRule::kOmitEmpty},
    Field{"ready", &Status::Ready},
    Field{"verified", &Status::Verified},
    Field{"reason", &Status::Reason, FieldRule::kOmitEmpty},
    Field{"total_bytes", &Status::TotalBytes},
    Field{"free_bytes", &Status::FreeBytes},
};

Json ToJson(const Status& s) { return kStatusFields.Encode(s); }

Result<void> FromJson(const Json& j, Status& s) { return kStatusFields.Decode(j, s); }

Result<Selection> Load(const std::string& dataDir) {
  Selection sel;
  const std::string path = selectionPath(dataDir);
  auto text = sys::ReadFile(path);
  if (!text) {
    if (!text.error().IsNotFound()) return Unexpected(text.error());
  } else if (auto r = DecodeRecord(*text, sel); !r) {
    return Unexpected(Wrap(r.error(), "decode {}", path));
  }
  if (sel.Path.empty()) sel.Path = "/";
  return sel;
}

Result<void> Save(const std::string& dataDir, const Selection& selection, const sys::Env& env) {
  internal::selectionGeneration().fetch_add(1);  // what is stored is found afresh
  // Runs before the lock is taken, so other writers do not wait for findmnt, and before anything
  // is created, so a refused path leaves the disk as it was.
  auto found = Inspect(selection.Path, env);
  if (!found) return Unexpected(found.error());
  // Seen as a Selection, the Status goes to the ToJson overload that writes path and identity
  // alone; readiness and sizes are not stored.
  const Selection& stored = *found;
  std::string text = EncodeIndented(ToJson(stored));
  std::lock_guard lock(internal::stateMutex());
  // Raised again because another thread may have cached an identity under the first new number
  // while Inspect was running.
  internal::selectionGeneration().fetch_add(1);
  if (auto r = sys::MkdirAll(dataDir); !r) return r;
  return sys::WriteFileAtomic(selectionPath(dataDir), text);
}

Result<std::string> Normalize(const std::string& path) {
  if (TrimSpace(path).empty()) return Fail("storage path cannot be empty");
  // The C library would end the path at the NUL and select another one.
  if (path.find('\0') != std::string::npos) {
    return Fail("storage path {} contains a NUL byte", Quote(path));
  }
  // Cleaning comes before links are resolved, so ".." removes the preceding name as written, not
  // the last part of a link's target.
  auto abs = absolute(path);
  if (!abs) return Unexpected(abs.error());
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(abs->c_str(), nullptr), &std::free);
  if (!real) {
    Error cause = ErrnoError(errno, "realpath " + *abs);
    return Unexpected(Wrap(cause, "cannot resolve storage path {}", Quote(path)));
  }
  std::string resolved(real.get());
  struct stat st{};
  if (::stat(resolved.c_str(), &st) != 0) return Unexpected(ErrnoError(errno, "stat " + resolved));
  if (!S_ISDIR(st.st_mode)) return Fail("storage path {} is not a directory", Quote(resolved));
  return resolved;
}

MountCache::MountCache(std::chrono::milliseconds keep) : kept_(std::make_unique<Kept>(keep)) {}

MountCache::~MountCache() = default;

void MountCache::Drop() {
  std::lock_guard lock(kept_->mu);
  kept_->entries.clear();
}

// Saves the cache in force before a delegating constructor replaces it. A scope opened without a
// cache leaves the enclosing scope's in use.
CheckScope::CheckScope() : outermost_(memo == nullptr), outer_cache_(cache) {
  if (outermost_) memo = new MountMemo;
}

CheckScope::CheckScope(MountCache& kept) : CheckScope() { cache = kept.kept_.get(); }

CheckScope::CheckScope(MountCache* kept) : CheckScope() {
  if (kept != nullptr) cache = kept->kept_.get();
}

// Scopes must end on the thread that opened them and in reverse order, as local variables do;
// otherwise the wrong cache would be restored, or the memo would vanish under an inner scope.
CheckScope::~CheckScope() {
  cache = outer_cache_;
  if (outermost_) {
    delete memo;
    memo = nullptr;
  }
}

Result<Status> Inspect(const std::string& path, const sys::Env& env) {
  auto resolved = Normalize(path);
  if (!resolved) return Unexpected(resolved.error());
  auto space = env.Space(*resolved);
  if (!space) return Unexpected(space.error());
  Status st;
  st.Path = *resolved;
  if (auto id = findMountOnce(*resolved, env)) {
    st.Device = id->source;
    st.FSUUID = id->uuid;
    st.FSType = id->fstype;
  }
  st.Ready = true;
  st.Verified = !st.FSUUID.empty();
  st.TotalBytes = space->total_bytes;
  st.FreeBytes = space->available_bytes;
  return st;
}

// Decides by the strongest identity stored: the UUID if there is one, else the mount source, else
// nothing. With a UUID stored the source is not compared, so a disk that returns under another
// device name still matches.
Status Verify(const Selection& selection, const sys::Env& env) {
  auto found = Inspect(selection.Path, env);
  Status st;
  if (!found) {
    static_cast<Selection&>(st) = selection;
    st.Verified = !selection.FSUUID.empty();
    st.Reason = found.error().message();
    return st;
  }
  // The found identity, reported under the path as passed.
  Status current = *found;
  current.Path = selection.Path;
  current.Reason.clear();
  if (!selection.FSUUID.empty()) {
    if (!found->FSUUID.empty() && found->FSUUID == selection.FSUUID) {
      current.Ready = true;
      current.Verified = true;
      return current;
    }
    // On a mismatch the stored identity is reported with the sizes of what is mounted now; the
    // found identity appears in Reason only.
    static_cast<Selection&>(st) = selection;
    st.Ready = false;
    st.Verified = true;
    st.Reason = fmt::format("filesystem mismatch: expected UUID {} on {}, found UUID {} on {}",
                            selection.FSUUID, selection.Path, found->FSUUID, found->Device);
    st.TotalBytes = found->TotalBytes;
    st.FreeBytes = found->FreeBytes;
    return st;
  }
  // Without a stored UUID the result is not verified even when Inspect found one, since there is
  // nothing to compare it with.
  current.Verified = false;
  if (!selection.Device.empty()) {
    if (selection.Device == found->Device) {
      current.Ready = true;
      current.Reason = "filesystem UUID is unavailable; mount identity is checked by source only";
    } else {
      current.Ready = false;
      current.Reason = fmt::format("mount source mismatch: expected {} on {}, found {}",
                                   selection.Device, selection.Path, found->Device);
    }
    return current;
  }
  current.Ready = true;
  current.Reason = std::string(kNoIdentityReason) + "; run 'zavikctl storage set " +
                   selection.Path + "' once to refresh it";
  return current;
}

}  // namespace zavik::storage
