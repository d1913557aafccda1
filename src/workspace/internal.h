// Shared by the files of the workspace package; not part of its contract.
#pragma once

#include <string>

#include "base/error.h"
#include "sys/file.h"

namespace zavik::workspace::internal {

// Largest "manifest.json" read; a manifest lists a handful of files.
inline constexpr uint64_t kMaxManifestBytes = 4 << 20;

// Checks a workspace and a project ID, the project's first, with the
// messages of EnsureProject.
Result<void> CheckProjectIDs(const std::string& workspaceID, const std::string& projectID);

// Checks both identifiers (the project's first, with the messages of
// EnsureProject), then creates workspaces/WS/projects/PROJECT/jobs beneath
// root without following a symbolic link anywhere below root, and returns
// the open project directory.
Result<sys::Directory> EnsureProjectAt(const std::string& root, const std::string& workspaceID,
                                       const std::string& projectID);

}  // namespace zavik::workspace::internal
