/*
 * Keeps two maps of mappings, both keyed by remote job ID, and mirrors each in a JSON file of its
 * own. Open loads both files; a change rewrites the one it concerns, and reads are answered from
 * memory. Mappings pass through Bounded on the way in, from disk and from callers alike. One mutex
 * covers a change together with its write, so two writers cannot overtake each other and leave an
 * older state on disk.
 */
#include "remote/store.h"

#include <algorithm>

#include "sys/file.h"

namespace zavik::remote {

// These keys are the format of both files on disk, so renaming one would cut off entries already
// written.
constexpr RecordFields kMappingFields{
    "Mapping",
    Field{"remote_job_id", &Mapping::RemoteJobID},
    Field{"local_job_id", &Mapping::LocalJobID},
    Field{"remote_job", &Mapping::RemoteJob},
    Field{"backend_url", &Mapping::BackendURL, FieldRule::kOmitEmpty},
    Field{"server_id", &Mapping::ServerID, FieldRule::kOmitEmpty},
    Field{"accepted", &Mapping::Accepted},
    Field{"terminal_reported", &Mapping::TerminalReported},
    Field{"last_local_status", &Mapping::LastLocalStatus, FieldRule::kOmitEmpty},
    Field{"updated_at", &Mapping::UpdatedAt},
};

Json ToJson(const Mapping& m) { return kMappingFields.Encode(m); }

Result<void> FromJson(const Json& j, Mapping& m) { return kMappingFields.Decode(j, m); }

namespace {

// s cut to at most max bytes, never inside a UTF-8 sequence.
void cut(std::string& s, size_t max) {
  if (s.size() <= max) return;
  // The byte at max exists because s is longer. Bytes of the form 10xxxxxx continue a character,
  // so the cut moves back to that character's first byte: 1023 letters plus a two-byte character,
  // cut to 1024, leave 1023 bytes.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

// Loads a file of mappings into out, keyed by remote job ID; entries
// without both IDs are dropped. A missing file leaves out empty.
Result<void> load(const std::string& path, std::map<std::string, Mapping>& out) {
  auto text = sys::ReadFile(path);
  if (!text) {
    if (text.error().IsNotFound()) return {};
    return Unexpected(text.error());
  }
  std::vector<Mapping> entries;
  if (auto decoded = DecodeRecord(*text, entries); !decoded) {
    return Unexpected(Wrap(decoded.error(), "decode {}", path));
  }
  for (auto& m : entries) {
    if (m.RemoteJobID.empty() || m.LocalJobID.empty()) continue;
    // The key is copied first, since moving m may empty its RemoteJobID. Of two entries with the
    // same ID the later one wins.
    std::string id = m.RemoteJobID;
    out[id] = Bounded(std::move(m));
  }
  return {};
}

Result<void> save(const std::string& path, const std::map<std::string, Mapping>& mappings) {
  if (auto made = sys::MkdirAll(sys::Dir(path)); !made) return made;
  std::vector<Mapping> sorted;  // the map's order: by remote job ID
  for (const auto& [id, m] : mappings) sorted.push_back(m);
  return sys::WriteFileAtomic(path, EncodeIndented(EncodeValue(sorted)));
}

}  // namespace

Mapping Bounded(Mapping m) {
  backend::RemoteJob& job = m.RemoteJob;
  for (std::string* s : {&job.ServerID, &job.Tool, &job.Status, &job.InputURL, &job.InputName}) {
    cut(*s, kMaxInfoBytes);
  }
  // Dropping the extra inputs first leaves at most one to cut. A second run changes nothing, so a
  // mapping read back from disk can go through again.
  if (job.Inputs.size() > 1) job.Inputs.resize(1);
  for (auto& in : job.Inputs) {
    for (std::string* s : {&in.Name, &in.DownloadURL, &in.SHA256}) cut(*s, kMaxInfoBytes);
  }
  return m;
}

Store::Store(std::string dir, sys::Clock& clock)
    : path_(sys::JoinPath(dir, kStoreFile)),
      submissionsPath_(sys::JoinPath(dir, kSubmissionsFile)),
      clock_(clock) {}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir, sys::Clock& clock) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<Store> store(new Store(dataDir, clock));
  if (auto r = load(store->path_, store->mappings_); !r) return Unexpected(r.error());
  if (auto r = load(store->submissionsPath_, store->submissions_); !r) {
    return Unexpected(r.error());
  }
  return store;
}

std::optional<Mapping> Store::Get(const std::string& remoteJobID) const {
  std::lock_guard lock(mu_);
  auto it = mappings_.find(remoteJobID);
  if (it == mappings_.end()) return std::nullopt;
  return it->second;
}

Result<void> Store::Put(Mapping m) {
  std::lock_guard lock(mu_);
  m.UpdatedAt = clock_.Now();
  std::string id = m.RemoteJobID;
  mappings_[id] = Bounded(std::move(m));
  return saveLocked();
}

Result<size_t> Store::PruneReported(Time cutoff) {
  std::lock_guard lock(mu_);
  size_t gone = std::erase_if(mappings_, [&](const auto& entry) {
    // The comparison is strict: a mapping stamped exactly at cutoff stays. Put renews the stamp,
    // so age counts from the last store, not the first.
    return entry.second.TerminalReported && entry.second.UpdatedAt < cutoff;
  });
  if (gone == 0) return gone;
  if (auto r = saveLocked(); !r) return Unexpected(r.error());
  return gone;
}

Result<void> Store::RecordSubmission(Mapping m) {
  std::lock_guard lock(mu_);
  m.UpdatedAt = clock_.Now();
  std::string id = m.RemoteJobID;
  submissions_[id] = Bounded(std::move(m));
  return saveSubmissionsLocked();
}

Result<void> Store::ClearSubmission(const std::string& remoteJobID) {
  std::lock_guard lock(mu_);
  if (submissions_.erase(remoteJobID) == 0) return {};
  return saveSubmissionsLocked();
}

std::vector<Mapping> Store::Submissions() const {
  std::lock_guard lock(mu_);
  std::vector<Mapping> out;
  for (const auto& [id, m] : submissions_) out.push_back(m);
  return out;
}

std::vector<Mapping> Store::List() const {
  std::vector<Mapping> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, m] : mappings_) out.push_back(m);
  }
  // Sorts the copies after the lock is released. The sort is stable, so mappings with equal stamps
  // stay in remote job ID order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Mapping& a, const Mapping& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

Result<void> Store::saveLocked() const { return save(path_, mappings_); }

Result<void> Store::saveSubmissionsLocked() const { return save(submissionsPath_, submissions_); }

}  // namespace zavik::remote
