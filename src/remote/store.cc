#include "remote/store.h"

#include <algorithm>

#include "sys/file.h"

namespace zavik::remote {

Json ToJson(const Mapping& m) {
  return ObjectWriter()
      .Add("remote_job_id", m.RemoteJobID)
      .Add("local_job_id", m.LocalJobID)
      .Add("remote_job", m.RemoteJob)
      .AddOmitEmpty("backend_url", m.BackendURL)
      .AddOmitEmpty("server_id", m.ServerID)
      .Add("accepted", m.Accepted)
      .Add("terminal_reported", m.TerminalReported)
      .AddOmitEmpty("last_local_status", m.LastLocalStatus)
      .Add("updated_at", m.UpdatedAt)
      .Take();
}

Result<void> FromJson(const Json& j, Mapping& m) {
  return ObjectReader(j, "Mapping")
      .Read("remote_job_id", m.RemoteJobID)
      .Read("local_job_id", m.LocalJobID)
      .Read("remote_job", m.RemoteJob)
      .Read("backend_url", m.BackendURL)
      .Read("server_id", m.ServerID)
      .Read("accepted", m.Accepted)
      .Read("terminal_reported", m.TerminalReported)
      .Read("last_local_status", m.LastLocalStatus)
      .Read("updated_at", m.UpdatedAt)
      .Done();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir, sys::Clock& clock) {
  std::unique_ptr<Store> store(new Store(sys::JoinPath(dataDir, kStoreFile), clock));
  auto text = sys::ReadFile(store->path_);
  if (!text) {
    if (text.error().IsNotFound()) return store;
    return Unexpected(text.error());
  }
  std::vector<Mapping> entries;
  if (auto decoded = DecodeRecord(*text, entries); !decoded) {
    return Unexpected(Wrap(decoded.error(), "decode {}", store->path_));
  }
  for (auto& m : entries) {
    if (m.RemoteJobID.empty() || m.LocalJobID.empty()) continue;
    std::string id = m.RemoteJobID;
    store->mappings_[id] = std::move(m);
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
  mappings_[id] = std::move(m);
  return saveLocked();
}

std::vector<Mapping> Store::List() const {
  std::vector<Mapping> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, m] : mappings_) out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Mapping& a, const Mapping& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

Result<void> Store::saveLocked() const {
  if (auto made = sys::MkdirAll(sys::Dir(path_)); !made) return made;
  std::vector<Mapping> sorted;  // the map's order: by remote job ID
  for (const auto& [id, m] : mappings_) sorted.push_back(m);
  return sys::WriteFileAtomic(path_, EncodeIndented(EncodeValue(sorted)));
}

}  // namespace zavik::remote
