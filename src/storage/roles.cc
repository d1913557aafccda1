/*
 * Keeps a selection for each storage role in a JSON file and works out the current status of every
 * role. Changes go through a locked load, modify and write of the whole file; status reads take no
 * lock here. A role without an entry of its own borrows the main selection's identity with a
 * subdirectory as its path. Callers pass the resulting map to UsableRole to get either a usable
 * status or an error with the reason.
 */
#include "storage/roles.h"

#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "storage/internal.h"
#include "sys/file.h"

namespace zavik::storage {

namespace {

std::string rolesPath(const std::string& dataDir) { return sys::JoinPath(dataDir, kRolesFile); }

std::string roleList() {
  std::vector<std::string> names(kRoles.begin(), kRoles.end());
  return Join(names, ", ");
}

// REQUIRES: internal::stateMutex() held.
Result<void> saveRolesLocked(const std::string& dataDir, const RoleMap& roles) {
  // Advanced before the steps that can fail, so the counter moves even when nothing gets written.
  internal::selectionGeneration().fetch_add(1);
  if (auto r = sys::MkdirAll(dataDir); !r) return r;
  return sys::WriteFileAtomic(rolesPath(dataDir), EncodeIndented(EncodeValue(roles)));
}

}  // namespace

bool IsRole(std::string_view name) {
  for (auto role : kRoles) {
    if (role == name) return true;
  }
  return false;
}

Result<RoleMap> LoadRoles(const std::string& dataDir) {
  RoleMap roles;
  auto text = sys::ReadFile(rolesPath(dataDir));
  if (!text) {
    // No file yet means that no role has been set. Other read errors must not look like that, or
    // the next save would replace stored entries with an empty map.
    if (text.error().IsNotFound()) return roles;
    return Unexpected(text.error());
  }
  auto doc = ParseJson(*text);
  if (!doc) return Unexpected(Wrap(doc.error(), "decode {}", rolesPath(dataDir)));
  if (auto r = DecodeValue(*doc, roles, "RoleMap"); !r) {
    return Unexpected(Wrap(r.error(), "decode {}", rolesPath(dataDir)));
  }
  return roles;
}

Result<Selection> SaveRole(const std::string& dataDir, const std::string& role,
                           const std::string& path, const sys::Env& env) {
  if (!IsRole(role)) return Fail("unknown storage role {}; valid roles: {}", Quote(role), roleList());
  internal::selectionGeneration().fetch_add(1);  // what is stored is found afresh
  // Inspecting happens before the lock is taken, so a slow filesystem does not hold up other
  // changes, and a refused path never reaches the file.
  auto found = Inspect(path, env);
  if (!found) return Unexpected(found.error());
  Selection stored = *found;
  // Held from loading to writing. Otherwise two threads could load the same map, and the later
  // write would drop the other's role.
  std::lock_guard lock(internal::stateMutex());
  auto roles = LoadRoles(dataDir);
  if (!roles) return Unexpected(roles.error());
  (*roles)[role] = stored;
  if (auto r = saveRolesLocked(dataDir, *roles); !r) return Unexpected(r.error());
  return stored;
}

Result<void> ClearRole(const std::string& dataDir, const std::string& role) {
  if (!IsRole(role)) return Fail("unknown storage role {}", Quote(role));
  std::lock_guard lock(internal::stateMutex());
  auto roles = LoadRoles(dataDir);
  if (!roles) return Unexpected(roles.error());
  roles->erase(role);
  return saveRolesLocked(dataDir, *roles);
}

Result<RoleStatusMap> RoleStatuses(const std::string& dataDir, const sys::Env& env) {
  CheckScope scope;  // the roles share filesystems: one findmnt for each
  auto roles = LoadRoles(dataDir);
  if (!roles) return Unexpected(roles.error());
  auto main = Load(dataDir);
  if (!main) return Unexpected(main.error());
  RoleStatusMap out;
  for (auto name : kRoles) {
    std::string role(name);
    if (auto own = roles->find(role); own != roles->end()) {
      out[role] = Verify(own->second, env);
      continue;
    }
    // Only the path changes; device, UUID and type stay those of the main selection. That lets
    // Verify notice another disk mounted on the role's directory.
    Selection fallback = *main;
    fallback.Path = sys::JoinPath(main->Path, role);
    struct stat st{};
    if (::stat(fallback.Path.c_str(), &st) != 0) {
      Status missing;
      // Copies just the Selection part, leaving the members that Status adds at their defaults.
      static_cast<Selection&>(missing) = fallback;
      missing.Verified = !main->FSUUID.empty();
      missing.Reason = "role directory does not exist";
      out[role] = std::move(missing);
      continue;
    }
    out[role] = Verify(fallback, env);
  }
  return out;
}

Result<Status> UsableRole(const RoleStatusMap& roles, const std::string& role) {
  auto it = roles.find(role);
  if (it != roles.end() && Usable(it->second)) return it->second;
  // A role that is absent, or unusable without a stated reason, is reported as not configured.
  const std::string reason = it == roles.end() || it->second.Reason.empty()
                                 ? role + " storage is not configured"
                                 : it->second.Reason;
  return Fail("{} storage is not ready/verified: {}", role, reason);
}

}  // namespace zavik::storage
