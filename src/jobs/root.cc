#include "jobs/jobs.h"

#include "storage/roles.h"

namespace zavik::jobs {

Result<std::string> Root(const std::string& dataDir, const sys::Env& env) {
  auto roles = storage::RoleStatuses(dataDir, env);
  if (!roles) return Unexpected(roles.error());
  auto jobs = storage::UsableRole(*roles, "jobs");
  if (!jobs) return Fail("jobs storage is not ready/verified");
  return jobs->Path;
}

bool ValidID(std::string_view id) {
  // A NUL would end the path early for the C library and name another job.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace zavik::jobs
