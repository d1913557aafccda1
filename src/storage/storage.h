// The main storage selection: a directory pinned to the identity of the
// filesystem that held it when it was chosen (mount source, filesystem UUID,
// type), and its verification against what is mounted now.
//
// The selection lives in "storage.json" in the daemon's data directory. No
// operation keeps anything in memory but what a MountCache given to it
// holds: each reads the file and inspects the filesystem afresh, so all are
// safe to call from any thread. Writers of the
// data directory's storage files (Save here, SaveRole and ClearRole in
// roles.h) are serialised by one process-wide lock.
//
// A location is usable only when its Status has Ready and Verified both true.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "sys/env.h"

namespace zavik::storage {

inline constexpr char kSelectionFile[] = "storage.json";

// A stored choice of storage location. Path is absolute with symbolic links
// resolved; the identity fields are empty when they could not be found.
struct Selection {
  std::string Path;
  std::string Device;  // mount source, e.g. /dev/sdb1
  std::string FSUUID;
  std::string FSType;
};

// The outcome of inspecting or verifying a selection. Its JSON carries the
// selection's keys at top level.
struct Status : Selection {
  bool Ready = false;     // the location can be used now
  bool Verified = false;  // its identity is pinned by a filesystem UUID
  std::string Reason;     // one line for the operator; empty when all is well
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;  // available to unprivileged users
};

// True when consumers may write to the location: Ready and Verified.
inline bool Usable(const Status& s) { return s.Ready && s.Verified; }
// How Verify's reason begins for a selection stored without a filesystem
// identity (the default "/" among them).
inline constexpr std::string_view kNoIdentityReason = "legacy selection has no filesystem identity";
// True for the verified main selection of a node whose administrator has
// not chosen one yet: "/", the default, which carries no identity.
inline bool NothingSelected(const Status& s) {
  return s.Path == "/" && !s.Verified && s.Reason.starts_with(kNoIdentityReason);
}

// Keys "path", then "device", "fs_uuid", "fs_type" when not empty.
Json ToJson(const Selection& s);
Result<void> FromJson(const Json& j, Selection& s);
// The selection's keys, then "ready", "verified", "reason" (when not empty),
// "total_bytes", "free_bytes".
Json ToJson(const Status& s);
Result<void> FromJson(const Json& j, Status& s);

// The main selection stored in dataDir. A missing file, or a stored empty
// path, gives the path "/" and no identity (ready but never verified). Other
// read errors and the decoder's error for a corrupt file are returned.
Result<Selection> Load(const std::string& dataDir);

// Inspects selection.Path and stores what was found (resolved path, device,
// UUID, type; the argument's identity fields are ignored), creating dataDir
// when missing. Writes nothing when the inspection fails. The file is
// replaced atomically.
Result<void> Save(const std::string& dataDir, const Selection& selection, const sys::Env& env);

// The path made absolute against the working directory, cleaned, with all
// symbolic links resolved. Errors: "storage path cannot be empty" for an
// empty or all-blank path (a path is otherwise never trimmed), "storage
// path %q contains a NUL byte", "cannot
// resolve storage path %q: <cause>" (the path as entered) when a component
// is missing or links loop, "storage path %q is not a directory" (the
// resolved path).
Result<std::string> Normalize(const std::string& path);

// Mount identities kept across operations, so that a path polled many
// times a second does not run findmnt each time: an identity found for a
// device number is reused for at most keep (by the Env's steady clock) and
// never after Save, SaveRole or ClearRole of this process has run since it
// was found. A filesystem unmounted from under a path is seen at once (the
// path's device number changes); one mounted in its place under the same
// device number is seen within keep. Sizes, paths and the stored files are
// always read afresh. Safe for concurrent use; it is consulted only by the
// CheckScopes given it.
class MountCache {
 public:
  static constexpr std::chrono::milliseconds kDefaultKeep{1000};
  explicit MountCache(std::chrono::milliseconds keep = kDefaultKeep);
  ~MountCache();
  MountCache(const MountCache&) = delete;
  MountCache& operator=(const MountCache&) = delete;

  // Forgets every identity kept.
  void Drop();

 // The identities and their lock; opaque outside storage.cc.
  struct Kept;

 private:
  friend class CheckScope;
  std::unique_ptr<Kept> kept_;
};

// One operation asks findmnt about a filesystem once: while a CheckScope
// lives on the calling thread, Inspect and Verify (and so RoleStatuses)
// reuse the mount identity already found for the same device number instead
// of running findmnt again. Sizes are always measured afresh. Scopes nest;
// the outermost one ends the reuse. Without a scope every call asks.
//
// A scope given a MountCache also takes identities from it (while they are
// fresh, see MountCache) and keeps there what it finds, until the scope
// ends; the cache must outlive the scope.
class CheckScope {
 public:
  CheckScope();
  explicit CheckScope(MountCache& kept);
  // With kept null, as CheckScope().
  explicit CheckScope(MountCache* kept);
  ~CheckScope();
  CheckScope(const CheckScope&) = delete;
  CheckScope& operator=(const CheckScope&) = delete;

 private:
  bool outermost_;
  MountCache::Kept* outer_cache_;  // the thread's cache before this scope
};

// Normalizes path and measures its filesystem, then asks findmnt for its
// mount source, type and UUID. Ready is true; Verified is true when a UUID
// was found. A missing or failing findmnt only leaves the identity empty.
// Errors are those of Normalize and FilesystemBytes.
Result<Status> Inspect(const std::string& path, const sys::Env& env);

// Compares the identity stored in selection with what is mounted at its path
// now. Never fails: every problem is told by Ready, Verified and Reason. The
// result's Path is always selection.Path as passed.
Status Verify(const Selection& selection, const sys::Env& env);

}  // namespace zavik::storage
