/*
 * Returns the end of a file in a job's directory: its log, or a file given by a relative path. The
 * ID is checked before the storage is touched, then the jobs root, the job and the file are opened
 * in turn, and the first failure is returned.
 */
#include "jobs/jobs.h"
#include "sys/file.h"
#include "sys/tail.h"

namespace zavik::jobs {

Result<std::string> ReadLog(const std::string& dataDir, const std::string& id, int64_t tailBytes,
                            const sys::Env& env) {
  if (!ValidID(id)) return Fail("invalid job id");
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  // Zero and negative sizes both select the default.
  if (tailBytes < 1) tailBytes = kDefaultLogTail;
  auto dir = OpenJob(*root, id);
  if (!dir) return Unexpected(dir.error());
  return sys::ReadTail(*dir, kLogFile, tailBytes);
}

Result<std::string> ReadTailOf(const std::string& dataDir, const std::string& id,
                               std::string_view rel, int64_t tailBytes, const sys::Env& env) {
  if (!ValidID(id)) return Fail("invalid job id");
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  if (tailBytes < 1) tailBytes = kDefaultLogTail;
  auto job = OpenJob(*root, id);
  if (!job) return Unexpected(job.error());
  // "a/b/c.txt" splits into "a/b" and "c.txt"; without a slash the parent is empty.
  auto slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  auto dir = job->Sub(parent);
  if (!dir) return Unexpected(dir.error());
  return sys::ReadTail(*dir, name, tailBytes);
}

}  // namespace zavik::jobs
