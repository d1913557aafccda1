/*
 * Stores each job's record twice: the node's own copy under dataDir_, which decides, and a
 * published copy in the job's directory. Writes go to the own copy first and then to the published
 * one; reads look in memory, then at the own copy, and at the published copy only where no own
 * copy exists. A record that could not be saved waits in kept_, guarded by mu_, and hides the disk
 * until WriteKept or a later save stores it. The task index tasks_ is filled by IndexTasks and
 * then follows the writes.
 */
#include "jobengine/record_store.h"

#include <vector>

#include "base/log.h"
#include "sys/file.h"
#include "sys/link.h"

namespace zavik::jobengine {

RecordStore::RecordStore(std::string dataDir, const sys::Env& env)
    : dataDir_(std::move(dataDir)), env_(env) {}

Result<std::string> RecordStore::Root() const {
  auto root = jobs::Root(dataDir_, env_);
  if (!root) return Unexpected(root.error());
  return *root;
}

namespace {

// A record that parses but is of another kind is an error too, so callers get only managed jobs.
Result<Metadata> decode(const std::string& text, const std::string& path) {
  Metadata m;
  if (auto r = DecodeRecord(text, m); !r) return Unexpected(Wrap(r.error(), "decode {}", path));
  if (m.Kind != kManagedKind) return Fail("job is not managed by v0.4 engine");
  return m;
}

std::string encode(const Metadata& m) { return EncodeIndented(EncodeValue(m)); }

}  // namespace

// The id becomes part of a file name unchecked, so it must have passed jobs::ValidID first, as the
// order of the test in Owns ensures.
std::string RecordStore::ownPath(const std::string& id) const {
  return sys::JoinPath(sys::JoinPath(dataDir_, kOwnRecordsDir), id + ".json");
}

Result<Metadata> RecordStore::LoadPublished(const sys::Directory& jobDir) {
  auto text = sys::ReadFile(jobDir, kRecordFile, jobs::kMaxRecordBytes);
  if (!text) return Unexpected(text.error());
  return decode(*text, jobDir.PathOf(kRecordFile));
}

bool RecordStore::Owns(const std::string& id) const {
  return jobs::ValidID(id) && sys::Exists(ownPath(id));
}

// Only "not found" leads on to the published copy. An own copy that exists but cannot be read or
// decoded is returned as an error, because the job can rewrite the published one.
Result<Metadata> RecordStore::LoadStored(const std::string& id) const {
  if (!jobs::ValidID(id)) return Fail("invalid job id");
  auto own = sys::Directory::Open(dataDir_, kOwnRecordsDir);
  if (own) {
    auto text = sys::ReadFile(*own, id + ".json", jobs::kMaxRecordBytes);
    if (text) return decode(*text, own->PathOf(id + ".json"));
    if (!text.error().IsNotFound()) return Unexpected(text.error());
  } else if (!own.error().IsNotFound()) {
    return Unexpected(own.error());
  }
  auto root = Root();
  if (!root) return Unexpected(root.error());
  auto dir = sys::Directory::Open(*root, id);
  if (!dir) return Unexpected(dir.error());
  return LoadPublished(*dir);
}

Result<void> RecordStore::writeOwn(const Metadata& m) {
  auto own = sys::Directory::Open(dataDir_, kOwnRecordsDir, /*create=*/true);
  if (!own) return Unexpected(own.error());
  // A job found "queued" after a crash that lost its "preparing" never ran:
  // only that step is left unflushed.
  auto r = sys::WriteFileAtomic(*own, m.ID + ".json", encode(m), sys::kFileMode,
                                m.Status == kPreparing ? sys::Sync::kAtomic : sys::Sync::kDurable);
  // Indexed only once the file is written, so a failed write leaves the index as it was.
  if (r) tasks_.Put(m);
  return r;
}

// A missing directory means no records yet and is no error. One bad record is logged and skipped,
// so it does not keep the others out of the index.
Result<void> RecordStore::IndexTasks() {
  auto own = sys::Directory::Open(dataDir_, kOwnRecordsDir);
  if (!own) {
    if (own.error().IsNotFound()) return {};
    return Unexpected(own.error());
  }
  auto names = sys::ReadDirNames(*own);
  if (!names) return Unexpected(names.error());
  constexpr std::string_view kSuffix = ".json";
  for (const auto& name : *names) {
    if (!name.ends_with(kSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kSuffix.size());
    if (!jobs::ValidID(id)) continue;
    auto text = sys::ReadFile(*own, name, jobs::kMaxRecordBytes);
    Result<Metadata> m = text ? decode(*text, own->PathOf(name)) : Unexpected(text.error());
    if (!m) {
      Logf("job engine: the record of {} is left out of the task list: {}", id,
           m.error().message());
      continue;
    }
    // A record naming another job than its file does would otherwise be indexed under that other
    // job's ID.
    if (m->ID == id) tasks_.Put(*m);
  }
  return {};
}

Result<void> RecordStore::publish(const Metadata& m) {
  auto root = Root();
  if (!root) return Unexpected(root.error());
  auto dir = sys::Directory::Open(*root, m.ID, /*create=*/true);
  if (!dir) return Unexpected(dir.error());
  // Written again from the node's copy at start-up wherever it differs.
  return sys::WriteFileAtomic(*dir, kRecordFile, encode(m), sys::kFileMode, sys::Sync::kAtomic);
}

// Writes the own copy only; the file in the job's directory stays as it is.
Result<void> RecordStore::Adopt(const Metadata& m) {
  if (!jobs::ValidID(m.ID)) return Fail("invalid job id");
  return writeOwn(m);
}

void RecordStore::Republish(const Metadata& m) {
  auto root = Root();
  if (!root) return;
  // Opened without create: a job whose directory is gone does not get a new one, which publish
  // would make.
  auto dir = sys::Directory::Open(*root, m.ID);
  if (!dir) return;
  auto text = sys::ReadFile(*dir, kRecordFile, jobs::kMaxRecordBytes);
  // An unreadable or missing file counts as different and is written again.
  if (text && *text == encode(m)) return;
  if (auto r = publish(m); !r) {
    Logf("job engine: cannot write the record of {} again: {}", m.ID, r.error().message());
  }
}

Result<Metadata> RecordStore::Load(const std::string& id) const {
  if (!jobs::ValidID(id)) return Fail("invalid job id");
  {
    // The lock ends before the disk is read, so a slow read does not hold up a save.
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(id); it != kept_.end()) return it->second;
  }
  // A kept end forgotten meanwhile was stored first: the disk has it.
  return LoadStored(id);
}

// Takes no lock although it reads kept_: the caller must hold mu_, and can then save what it
// changed under the same lock.
Result<Metadata> RecordStore::loadLocked(const std::string& id) const {
  if (!jobs::ValidID(id)) return Fail("invalid job id");
  if (auto it = kept_.find(id); it != kept_.end()) return it->second;
  return LoadStored(id);
}

// If the own copy fails, nothing is published, so the published copy never runs ahead. If only
// publishing fails, the own copy is already new, yet the caller still gets the error.
Result<void> RecordStore::Write(const Metadata& m) {
  if (!jobs::ValidID(m.ID)) return Fail("invalid job id");
  if (auto r = writeOwn(m); !r) return r;
  return publish(m);
}

Result<void> RecordStore::saveLocked(const Metadata& m) {
  if (auto r = Write(m); !r) return r;
  // Reached only when both copies are written. Left in place, an older kept record would go on
  // hiding this one from Load.
  kept_.erase(m.ID);
  return {};
}

Result<void> RecordStore::Save(const Metadata& m) {
  std::lock_guard lock(mu_);
  return saveLocked(m);
}

// True means stored, false means kept in memory for WriteKept. Only the first failure is logged
// while a record for the job is kept.
bool RecordStore::saveOrKeepLocked(const Metadata& m) {
  auto saved = saveLocked(m);
  if (saved) return true;
  const bool first = !kept_.contains(m.ID);
  kept_[m.ID] = m;
  // The write may have failed before writeOwn reached the index, so the index is brought up to
  // date here.
  tasks_.Put(m);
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
    // A copy, because a successful saveLocked erases the entry and the log line still needs the
    // status. After a failure the entry stays for the next call.
    const Metadata m = it->second;
    if (saveLocked(m)) Logf("job engine: saved the record of {} ({})", id, m.Status);
  }
}

// Replaces status and metadata together so that they agree. Kept jobs absent from the list are not
// added.
void RecordStore::ShowKept(std::vector<jobs::Job>& list) const {
  std::lock_guard lock(mu_);
  if (kept_.empty()) return;
  for (auto& job : list) {
    auto it = kept_.find(job.ID);
    if (it == kept_.end()) continue;
    job.Status = it->second.Status;
    job.Metadata = ToJson(it->second);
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
