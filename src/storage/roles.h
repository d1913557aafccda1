// Storage roles: the kinds of bulk data the node keeps, each on a selection
// of its own ("storage-roles.json" in the data directory) or, failing that,
// in a subdirectory named after the role inside the main selection.
//
// Contract for consumers: ask RoleStatuses before every use of a role and
// refuse to work unless its Status has Ready and Verified both true; the
// role's directory is then the status's Path. Nothing creates the fallback
// directories.
//
// All operations read and inspect afresh and may run on any thread. SaveRole
// and ClearRole (and Save of storage.h) rewrite their files under one
// process-wide lock, so concurrent changes of different roles are all kept.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/storage.h"
#include "sys/env.h"

namespace zavik::storage {

inline constexpr char kRolesFile[] = "storage-roles.json";

// The fixed role list, in reporting order.
inline constexpr std::array<std::string_view, 6> kRoles = {
    "containers", "cache", "databases", "jobs", "workspace", "models"};

// True for a name of kRoles, compared exactly (case-sensitive).
bool IsRole(std::string_view name);

// Role name to its own selection. Stored as one JSON object with members in
// ascending byte order; members that are not role names are kept on every
// rewrite but never reported.
using RoleMap = std::map<std::string, Selection>;

// Role name to status: always exactly the six roles.
using RoleStatusMap = std::map<std::string, Status>;

// The stored role selections. A missing file, or one holding null, gives an
// empty map; other read errors and the decoder's error are returned.
Result<RoleMap> LoadRoles(const std::string& dataDir);

// Inspects path and stores it (resolved path, device, UUID, type) as the
// role's own selection, creating dataDir when missing; returns what was
// stored. Errors, with nothing written: "unknown storage role %q; valid
// roles: containers, cache, databases, jobs, workspace, models", those of
// Inspect (Normalize's messages), and those of LoadRoles (a corrupt file is
// left as it is).
Result<Selection> SaveRole(const std::string& dataDir, const std::string& role,
                           const std::string& path, const sys::Env& env);

// Removes the role's own selection, so it falls back to the main selection;
// rewrites the file even when the role had none. Errors, with nothing
// written: "unknown storage role %q", and those of LoadRoles.
Result<void> ClearRole(const std::string& dataDir, const std::string& role);

// The status of every role: Verify of its own selection, else of its
// fallback directory (main path joined with the role name) pinned to the
// main selection's identity; each filesystem is asked of findmnt once (see
// CheckScope). A missing fallback directory gives ready false,
// reason "role directory does not exist", verified true exactly when the
// main selection has a UUID. Fails only when either file cannot be loaded.
Result<RoleStatusMap> RoleStatuses(const std::string& dataDir, const sys::Env& env);

// The status of role in roles when it is ready and verified; otherwise the
// error "<role> storage is not ready/verified: <reason>", the reason being
// "<role> storage is not configured" when roles has none.
Result<Status> UsableRole(const RoleStatusMap& roles, const std::string& role);

}  // namespace zavik::storage
