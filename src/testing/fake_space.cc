/*
 * Records each queried path, then answers from the longest matching mount point.
 */
#include "testing/fake_space.h"

#include <cerrno>

namespace zavik::testing {

Result<sys::FilesystemSpace> FakeSpace::Space(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    asked_.push_back(path);
  }
  const sys::FilesystemSpace* found = nullptr;
  size_t longest = 0;
  for (const auto& [mount, space] : filesystems) {
    // The character after the prefix must be a slash: for "/srv", "/srv/jobs" has one at index 4
    // and "/srvx" does not. "/" needs its own case, as path[1] is rarely a slash.
    bool under = path == mount || mount == "/" ||
                 (path.starts_with(mount) && path.size() > mount.size() && path[mount.size()] == '/');
    if (under && (found == nullptr || mount.size() > longest)) {
      found = &space;
      longest = mount.size();
    }
  }
  if (found == nullptr) return Unexpected(ErrnoError(ENOENT, "statfs " + path));
  return *found;
}

std::vector<std::string> FakeSpace::asked() {
  std::lock_guard lock(mu_);
  return asked_;
}

}  // namespace zavik::testing
