// What `zavikctl doctor` checks: each condition a node needs before it can
// run a job, judged from the daemon's own answers, with the command that
// fixes what is missing. The checks are plain functions over decoded
// records (no daemon, no files), so they can be fed any record; asking the
// daemon (doctor_commands.cc) and printing (FormatReport) are apart.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "containers/images.h"
#include "hardware/hardware.h"
#include "resources/resources.h"
#include "runtime/runtime.h"
#include "storage/storage.h"

namespace zavik::ctl::doctor {

enum class Mark {
  kOk,       // "✓": the condition holds
  kFailed,   // "✗": no job runs until it is fixed
  kWarning,  // "!": jobs run, but not as they should
  kNote,     // "-": information, or checks that were not made
};

// One line of the report, and for kFailed and kWarning the command that
// fixes it (printed on the next line after "fix: ").
struct Check {
  Mark mark = Mark::kOk;
  std::string text{};
  std::string fix{};

  bool operator==(const Check&) const = default;
};

// Where jobs run, as GET /v1/status describes it under "executor".
struct Executor {
  std::string Kind{};       // "local" or "slurm"
  std::string Partition{};  // Slurm only
  std::string Probe{};      // Slurm only: "passed", "pending" or "failed: <why>"
};

// Each storage role's status by role name.
using RoleStatuses = std::map<std::string, storage::Status>;

// What GET /v1/status tells of the node; unknown keys are ignored.
struct NodeStatus {
  storage::Status Storage{};
  // Absent when the daemon could not read the role selections.
  std::optional<RoleStatuses> StorageRoles{};
  resources::Policy ResourcePolicy{};
  hardware::Info Hardware{};
  std::optional<std::vector<runtime::Runtime>> ContainerRuntimes{};
  Executor JobExecutor{};
  bool Draining = false;
  bool Registered = false;
  std::string OrganizationID{};
  std::string Version{};
};
Result<void> FromJson(const Json& j, Executor& e);
Result<void> FromJson(const Json& j, NodeStatus& s);

// The roles a job writes to, in the order they are checked: its image,
// Apptainer's cache, its directory, its project. ("databases" and "models"
// are only reported by the node.)
inline constexpr std::string_view kJobRoles[] = {"containers", "cache", "jobs", "workspace"};

// The configuration at path was read (error null) or not.
Check Configuration(const std::string& path, const Error* error);

// The daemon answered GET /v1/status (failure null), or why not: a transport
// error (not running), the way in refused to this account
// (permission_denied; group is the configuration's api_group), or an
// answer with an error status.
Check Daemon(const Error* failure, const std::string& group, const std::string& version);

// The line said in place of the checks that need the daemon when it is not
// reachable.
Check NotReached();

// The main storage selection: selected, ready and verified.
Check Storage(const storage::Status& main);

// Each of kJobRoles ready and verified. While the main storage is not
// usable, roles that fall back into it are not judged (one note says so).
std::vector<Check> StorageRoles(const storage::Status& main,
                                const std::optional<RoleStatuses>& roles);

// The policy set and, for jobs on this machine, within its hardware.
Check Resources(const resources::Policy& policy, const hardware::Info& hardware, bool slurm);

// A "zavikctl resources set" line that fits the hardware: every core and
// thread, three quarters of the memory and of the free storage (whole GiB,
// or MiB below 4 GiB), and a job for each 2 threads and 2 GiB reserved
// (at least one).
std::string SuggestedPolicy(const hardware::Info& hardware);

// The tool manifest could not be read by the daemon (GET /v1/catalog).
Check ToolManifest(const std::string& error);

// The manifest (at the path manifest) enables no tool.
Check NoToolEnabled(const std::string& manifest);

// One enabled tool's container image: pinned, pulled and verified.
Check ToolImage(const std::string& tool_id, const containers::Status& image,
                const std::string& manifest);

// The daemon could not tell about one tool's image (GET /v1/containers/TOOL).
Check ToolImageUnknown(const std::string& tool_id, const std::string& error);

// Apptainer among the container runtimes the daemon finds on its PATH.
Check Apptainer(const std::optional<std::vector<runtime::Runtime>>& runtimes);

// The hierarchy label of the "zavik_job_limits_enforced" sample in the
// daemon's metrics text ("cgroup v2", "cgroup v1", "not enforced"); absent
// when there is no such sample (jobs in Slurm).
std::optional<std::string> LimitsHierarchy(std::string_view metrics);

// Jobs held to their reservations: by the kernel (hierarchy from
// LimitsHierarchy, absent when unknown) or by Slurm. Jobs run without
// limits too, so that is a warning; a Slurm cluster the daemon cannot use
// fails.
Check JobLimits(const Executor& executor, const std::optional<std::string>& hierarchy);

// The node admits queued jobs (not drained).
Check Drain(bool draining);

// Paired with the network or not; information only, as local jobs do not
// need it.
Check Registration(bool registered, const std::string& organization);

// True when no check failed.
bool Ready(const std::vector<Check>& checks);

// The report: one line per check ("✓ text"), the fix indented below a
// failure or warning ("    fix: ..."), then one closing line.
std::string FormatReport(const std::vector<Check>& checks);

// Asking the daemon (doctor_commands.cc): the checks that follow from its
// status, in order from storage to registration, with the job limits and,
// when images is set, the tools' images asked of it as well (the daemon
// hashes each image file to answer). Never fails: what the daemon cannot
// tell becomes a failed line. manifest is the configuration's
// tools_manifest, named in fixes.
enum class Images { kChecked, kSkipped };
std::vector<Check> NodeChecks(const NodeStatus& status, const std::string& manifest,
                              Images images);

}  // namespace zavik::ctl::doctor
