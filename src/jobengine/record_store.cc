/*
 * Reads and writes job records, putting an in-memory copy in front of the disk when a write has
 * failed. A save goes through Write and forgets the kept copy only on success; a failed SaveOrKeep
 * adds or replaces that copy, and WriteKept tries it again. Load looks among the kept copies first
 * and goes to disk only when there is none. The methods ending in Locked expect mu_ to be held
 * already, since std::mutex cannot be locked twice by one thread.
 */
#include "jobengine/record_store.h"

#include <vector>

#include "base/log.h"
#include "sys/file.h"

namespace zavik::jobengine {

RecordStore::RecordStore(std::string dataDir, const sys::Env& env)
    : dataDir_(std::move(dataDir)), env_(env) {}

Result<std::string> RecordStore::Root() const {
  auto root = jobs::Root(dataDir_, env_);
  if (!root) return Unexpected(root.error());
  return *root;
}

Result<Metadata> RecordStore::LoadFrom(const std::string& root, const std::string& id) {
  auto dir = sys::Directory::Open(root, id);
  if (!dir) return Unexpected(dir.error());
  return LoadFrom(*dir);
}

Result<Metadata> RecordStore::LoadFrom(const sys::Directory& jobDir) {
  auto text = sys::ReadFile(jobDir, kRecordFile, jobs::kMaxRecordBytes);
  if (!text) return Unexpected(text.error());
  Metadata m;
  if (auto r = DecodeRecord(*text, m); !r) {
    return Unexpected(Wrap(r.error(), "decode {}", jobDir.PathOf(kRecordFile)));
  }
  if (m.Kind != kManagedKind) return Fail("job is not managed by v0.4 engine");
  return m;
}

Result<Metadata> RecordStore::LoadStored(const std::string& id) const {
  // The ID becomes a directory name below the root, so it is checked before any path is built from
  // it.
  if (!jobs::ValidID(id)) return Fail("invalid job id");
  auto root = Root();
  if (!root) return Unexpected(root.error());
  return LoadFrom(*root, id);
}

Result<Metadata> RecordStore::Load(const std::string& id) const {
  if (!jobs::ValidID(id)) return Fail("invalid job id");
  {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(id); it != kept_.end()) return it->second;
  }
  // A kept end forgotten meanwhile was stored first: the disk has it.
  return LoadStored(id);
}

// Unlike Load, the disk is read with mu_ still held, so no save through the store can come between
// this read and the write that Modify bases on it.
Result<Metadata> RecordStore::loadLocked(const std::string& id) const {
  if (!jobs::ValidID(id)) return Fail("invalid job id");
  if (auto it = kept_.find(id); it != kept_.end()) return it->second;
  return LoadStored(id);
}

Result<void> RecordStore::Write(const Metadata& m) {
  if (!jobs::ValidID(m.ID)) return Fail("invalid job id");
  auto root = Root();
  if (!root) return Unexpected(root.error());
  auto dir = sys::Directory::Open(*root, m.ID, /*create=*/true);
  if (!dir) return Unexpected(dir.error());
  return sys::WriteFileAtomic(*dir, kRecordFile, EncodeIndented(EncodeValue(m)));
}

Result<void> RecordStore::saveLocked(const Metadata& m) {
  if (auto r = Write(m); !r) return r;
  // Reached only after a successful write: a failed one leaves an earlier kept end in place for
  // the next try.
  kept_.erase(m.ID);
  return {};
}

Result<void> RecordStore::Save(const Metadata& m) {
  std::lock_guard lock(mu_);
  return saveLocked(m);
}

bool RecordStore::saveOrKeepLocked(const Metadata& m) {
  auto saved = saveLocked(m);
  if (saved) return true;
  // Taken before the assignment below, which would make it always false. Three failed calls in a
  // row for one job log one line, while the newest record replaces the kept one each time.
  const bool first = !kept_.contains(m.ID);
  kept_[m.ID] = m;
  if (first) {
    Logf("job engine: cannot save the record of {} ({}): {}; kept in memory, retrying", m.ID,
         m.Status, saved.error().message());
  }
  return false;
}

bool RecordStore::SaveOrKeep(const Metadata& m) {
  std::lock_guard lock(mu_);
  return saveOrKeepLocked(m);
}

void RecordStore::WriteKept() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, m] : kept_) ids.push_back(id);
  }
  // One at a time, so that a read-modify-write waits for one write at most.
  for (const auto& id : ids) {
    std::lock_guard lock(mu_);
    // A newer record may have been stored meanwhile (a move to another
    // project), which forgot this end.
    auto it = kept_.find(id);
    if (it == kept_.end()) continue;
    // A copy, because saveLocked erases the map entry and the log line still needs the status
    // afterwards.
    const Metadata m = it->second;
    if (saveLocked(m)) Logf("job engine: saved the record of {} ({})", id, m.Status);
  }
}

void RecordStore::ShowKept(jobs::Job& job) const {
  std::lock_guard lock(mu_);
  auto it = kept_.find(job.ID);
  if (it == kept_.end()) return;
  job.Status = it->second.Status;
  job.Metadata = ToJson(it->second);
}

}  // namespace zavik::jobengine
