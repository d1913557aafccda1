/*
 * Verifies what a job needs before its command is built, and returns the findings as a CheckedRun.
 * A task has each of its tools' images loaded and compared, any other job its single image; both
 * then share the storage, job directory and log checks. The first failure returns at once, so a
 * caller that gets a CheckedRun holds an open job directory.
 */
#include "jobengine/run_checks.h"

#include <fcntl.h>

#include <map>

#include "jobs/jobs.h"
#include "storage/roles.h"
#include "storage/storage.h"
#include "tools/manifest.h"

namespace zavik::jobengine {

Result<CheckedRun> CheckBeforeRun(const std::string& dataDir, const std::string& toolsManifest,
                                  const Metadata& m, const RunChecks& checks,
                                  const sys::Env& env) {
  // Declared before the storage calls and alive until the return, so the role and jobs root
  // lookups below share one set of mount answers.
  storage::CheckScope scope(checks.mounts);
  std::optional<containers::ImageRecord> image;
  std::vector<bool> stepNetwork;
  if (m.Task) {
    // A task: each step's image, each tool's once.
    std::map<std::string, bool> verified;
    for (const auto& step : m.Task->Steps) {
      if (checks.verify_image && !verified.contains(step.Tool)) {
        auto loaded = containers::LoadVerifiedImage(dataDir, toolsManifest, step.Tool);
        if (!loaded) return Unexpected(loaded.error());
        verified[step.Tool] = true;
        if (loaded->Path != step.ImagePath || loaded->SHA256 != step.ImageSHA256) {
          return Fail("container identity changed after job submission: {}'s image is no longer "
                      "the one pinned",
                      step.Tool);
        }
      }
      // Pushed for every step, even with verify_image off: runTask reads step_network[i] by step
      // index, so the two lists must stay equally long.
      stepNetwork.push_back(tools::NeedsNetwork(toolsManifest, step.Tool));
    }
  } else if (checks.verify_image) {
    auto loaded = containers::LoadVerifiedImage(dataDir, toolsManifest, m.Tool);
    if (!loaded) return Unexpected(loaded.error());
    if (loaded->Path != m.Container.Path || loaded->SHA256 != m.Container.SHA256) {
      return Fail("container identity changed after job submission");
    }
    image = std::move(*loaded);
  }
  if (!env.LookPath(checks.program)) return Fail("{} is not installed", checks.program);
  auto roles = storage::RoleStatuses(dataDir, env);
  if (!roles) return Unexpected(roles.error());
  auto cache = storage::UsableRole(*roles, "cache");
  if (!cache) return Unexpected(cache.error());
  auto root = jobs::Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  auto jobDir = sys::Directory::Open(*root, m.ID);
  if (!jobDir) return Unexpected(jobDir.error());
  if (checks.after_job_dir) {
    if (auto r = checks.after_job_dir(*root); !r) return Unexpected(r.error());
  }
  // The descriptor is dropped at once; only the ability to open the log counts here.
  if (auto fd = sys::OpenFile(*jobDir, m.LogFile, O_WRONLY | O_CREAT | O_APPEND); !fd) {
    return Unexpected(fd.error());
  }
  // For a task, image stays empty and network false; its answers are per step.
  return CheckedRun{.image = std::move(image),
                    .cache_role_dir = cache->Path,
                    .job_dir = std::move(*jobDir),
                    .network = !m.Task && tools::NeedsNetwork(toolsManifest, m.Tool),
                    .step_network = std::move(stepNetwork)};
}

}  // namespace zavik::jobengine
