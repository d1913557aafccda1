#include "jobs/jobs.h"
#include "sys/file.h"
#include "sys/tail.h"

namespace zavik::jobs {

Result<std::string> ReadLog(const std::string& dataDir, const std::string& id, int64_t tailBytes,
                            const sys::Env& env) {
  if (!ValidID(id)) return Fail("invalid job id");
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  if (tailBytes < 1) tailBytes = kDefaultLogTail;
  auto dir = OpenJob(*root, id);
  if (!dir) return Unexpected(dir.error());
  return sys::ReadTail(*dir, kLogFile, tailBytes);
}

}  // namespace zavik::jobs
