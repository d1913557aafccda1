#include "jobs/jobs.h"

#include <cerrno>

#include "storage/roles.h"

namespace zavik::jobs {

Result<std::string> Root(const std::string& dataDir, const sys::Env& env) {
  auto roles = storage::RoleStatuses(dataDir, env);
  if (!roles) return Unexpected(roles.error());
  auto jobs = storage::UsableRole(*roles, "jobs");
  if (!jobs) return Fail("jobs storage is not ready/verified");
  return jobs->Path;
}

Result<sys::Directory> OpenJob(const std::string& root, const std::string& id) {
  // The node's own directory answers as a job that does not exist.
  if (id == kNodeDir) return Unexpected(ErrnoError(ENOENT, "open " + sys::JoinPath(root, id)));
  return sys::Directory::Open(root, id);
}

Result<int> RemoveStaleTemporaries(const sys::Directory& jobDir) {
  int removed = 0;
  for (const char* name : {kRecordFile, kUsageFile}) {
    auto n = sys::RemoveStaleTemporaries(jobDir, name);
    if (!n) return Unexpected(n.error());
    removed += *n;
  }
  return removed;
}

bool ValidID(std::string_view id) {
  // A NUL would end the path early for the C library and name another job.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace zavik::jobs
