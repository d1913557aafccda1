// The checks before an admitted job of fastp runs, on this machine or in
// Slurm: what both runners make sure of before they build their command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "containers/images.h"
#include "storage/storage.h"
#include "jobengine/metadata.h"
#include "sys/env.h"
#include "sys/file.h"

namespace zavik::jobengine {

// How the checks differ between the runners.
struct RunChecks {
  // The program that must be on the search path ("apptainer", "sbatch").
  std::string program;
  // False for a job followed again (a Slurm job resumed): the image is not
  // checked.
  bool verify_image = true;
  // When set, called with the jobs root once the job directory is open and
  // before the log is; its error ends the checks.
  std::function<Result<void>(const std::string& jobsRoot)> after_job_dir = nullptr;
  // Mount identities to reuse (see JobRunner::SetMountCache); none: findmnt.
  storage::MountCache* mounts = nullptr;
};

// What the checks found, for the run.
struct CheckedRun {
  // The image as verified now; nothing when it was not verified.
  std::optional<containers::ImageRecord> image;
  std::string cache_role_dir;  // the "cache" role's path
  // The job directory, nothing in it followed when it is a symbolic link.
  sys::Directory job_dir;
  bool network = false;  // the tool needs the host's network
  // A task's: whether each step's tool needs the host's network.
  std::vector<bool> step_network;
};

// In this order, failing with the first error as it came: with
// verify_image, the tool's image verified again (LoadVerifiedImage) and
// still the one m pinned ("container identity changed after job
// submission"; for a task, each step's tool's, naming the tool); checks.program found ("PROGRAM is not installed"); the
// "cache" role usable; the jobs storage found; m's job directory opened
// beneath it; checks.after_job_dir; m's log opened for appending (made when
// missing), so that a log which cannot be written fails the job before it
// starts. The storage checks are one operation: findmnt once per
// filesystem. Safe to call on several threads at once.
Result<CheckedRun> CheckBeforeRun(const std::string& dataDir, const std::string& toolsManifest,
                                  const Metadata& m, const RunChecks& checks, const sys::Env& env);

}  // namespace zavik::jobengine
