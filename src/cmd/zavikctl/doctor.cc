/*
 * Turns the daemon's decoded status into report lines, each with a verdict and, where something is
 * missing, the command that mends it. The checks take plain records and return a Check; they ask
 * nobody and share no state. Within a check the cases are tried in order and the first match
 * returns, so a later case relies on the earlier ones having been ruled out. NodeChecks gathers
 * the node's lines in report order, runDoctor puts the configuration and daemon lines before them,
 * and then FormatReport prints the list while Ready reduces it to the exit status.
 */
#include "cmd/zavikctl/doctor.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/zavikctl/bytes.h"
#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/output.h"
#include "cmd/zavikctl/task.h"
#include "config/config.h"
#include "sys/file.h"

namespace zavik::ctl::doctor {

namespace {

constexpr RecordFields kExecutorFields{
    "Executor",
    Field{"kind", &Executor::Kind},
    Field{"partition", &Executor::Partition},
    Field{"probe", &Executor::Probe},
};

// The keys are those of the status answer, and some differ from the member they fill: "executor"
// goes to JobExecutor. A member without a line here would keep its default.
constexpr RecordFields kNodeStatusFields{
    "NodeStatus",
    Field{"storage", &NodeStatus::Storage},
    Field{"storage_roles", &NodeStatus::StorageRoles},
    Field{"resource_policy", &NodeStatus::ResourcePolicy},
    Field{"hardware", &NodeStatus::Hardware},
    Field{"container_runtimes", &NodeStatus::ContainerRuntimes},
    Field{"executor", &NodeStatus::JobExecutor},
    Field{"draining", &NodeStatus::Draining},
    Field{"registered", &NodeStatus::Registered},
    Field{"organization_id", &NodeStatus::OrganizationID},
    Field{"version", &NodeStatus::Version},
};

// Worded to stand alone or to follow "or ", since Storage uses it both ways.
constexpr std::string_view kChooseStorage = "zavikctl storage list, then zavikctl storage set PATH";
// Just the command: callers append "shows why" or further journalctl options, so it must not end
// in a full stop.
constexpr std::string_view kJournal = "journalctl -u zavik-server";

// The empty fix is what makes FormatReport leave out the "fix:" line.
Check ok(std::string text) { return {Mark::kOk, std::move(text), ""}; }
Check failed(std::string text, std::string fix) {
  return {Mark::kFailed, std::move(text), std::move(fix)};
}
Check warning(std::string text, std::string fix) {
  return {Mark::kWarning, std::move(text), std::move(fix)};
}


std::string joinWords(const std::vector<std::string>& parts) { return Join(parts, ", "); }

// $USER is left for the reader's shell to expand, while the group is quoted because the line is
// meant to be pasted. A new group membership takes effect only at the next login.
std::string groupFix(const std::string& group) {
  return "sudo adduser $USER " + ShellQuote(group) + ", then log in again (or run zavikctl as root)";
}

// A size as zavikctl's size options take it: whole GiB, or whole MiB below
// 4 GiB.
std::string sizeOption(uint64_t bytes) {
  // The shifts round down, so a suggestion never exceeds the size given. Below 4 GiB a whole GiB
  // would be too coarse a step: 3.5 GiB gives 3584MiB, while 5.9 GiB gives 5GiB.
  if (bytes >= (4ull << 30)) return fmt::format("{}GiB", bytes >> 30);
  return fmt::format("{}MiB", bytes >> 20);
}

// The verdict on one role, named as the lines show it.
Check role(std::string_view name, const storage::Status& s) {
  const std::string label = fmt::format("storage role {}", name);
  const std::string set_role = fmt::format("zavikctl storage set-role {} PATH", name);
  if (storage::Usable(s)) {
    return ok(fmt::format("{}: {} ({} free)", label, s.Path, HumanBytes(s.FreeBytes)));
  }
  // Matches the storage status's reason word for word. With any other wording this case is passed
  // over and the readiness test below chooses the fix.
  if (s.Reason == "role directory does not exist") {
    return failed(fmt::format("{}: {} does not exist", label, s.Path),
                  fmt::format("sudo mkdir -m 0750 {}, or {}", ShellQuote(s.Path), set_role));
  }
  std::string why = s.Reason.empty() ? "not ready" : s.Reason;
  if (!s.Ready) {
    return failed(fmt::format("{}: {} is not ready: {}", label, s.Path, why),
                  fmt::format("mount its filesystem again (sudo mount {}), or {}",
                              ShellQuote(s.Path), set_role));
  }
  // Ready yet not usable: the filesystem is there, so the fix selects the same path again instead
  // of mounting it.
  return failed(fmt::format("{}: {} is not verified: {}", label, s.Path, why),
                fmt::format("zavikctl storage set-role {} {}", name, ShellQuote(s.Path)));
}

}  // namespace

Result<void> FromJson(const Json& j, Executor& e) { return kExecutorFields.Decode(j, e); }
Result<void> FromJson(const Json& j, NodeStatus& s) { return kNodeStatusFields.Decode(j, s); }

Check Configuration(const std::string& path, const Error* error) {
  if (error == nullptr) return ok("configuration: " + path);
  std::string text = "configuration: cannot load config: " + error->message();
  if (error->IsNotFound()) {
    return failed(std::move(text),
                  "export ZAVIK_CONFIG=PATH, naming the file the daemon runs with (-config); the "
                  "package writes " +
                      std::string(config::kDefaultPath));
  }
  // The configuration could not be read, so its api_group is unknown and the default group is
  // named.
  if (error->Is(std::errc::permission_denied)) {
    return failed(std::move(text), groupFix(config::kDefaultAPIGroup));
  }
  // Any other error is taken as a fault in the file's contents.
  return failed(std::move(text),
                "correct " + ShellQuote(path) +
                    " (a commented example: /usr/share/doc/zavik-server/config.example.json), "
                    "then sudo systemctl restart zavik-server");
}

Check Daemon(const Error* failure, const std::string& group, const std::string& version) {
  if (failure == nullptr) return ok("daemon: running, zAvik Server " + version);
  if (failure->Is(std::errc::permission_denied)) {
    return failed("daemon: " + failure->message(),
                  groupFix(group.empty() ? config::kDefaultAPIGroup : group));
  }
  // A nonzero status means something answered, so this must come before the last case, whose
  // advice is to start the service.
  if (failure->HttpStatus() != 0) {
    return failed("daemon: answered " + failure->message(),
                  std::string(kJournal) + " shows why");
  }
  // The fix below says what the hint of a refused connection says, and more.
  std::string_view why = failure->message();
  if (why.ends_with(kNotRunningHint)) why.remove_suffix(kNotRunningHint.size());
  return failed("daemon: not reachable: " + std::string(why),
                "sudo systemctl start zavik-server; if it does not stay up, systemctl status "
                "zavik-server and " +
                    std::string(kJournal) + " show why");
}

// A note does not count against Ready. runDoctor adds it only after a failed configuration or
// daemon line, and that line keeps the report from saying ready.
Check NotReached() {
  return {Mark::kNote,
          "not checked without the daemon: storage, storage roles, resources, tools, Apptainer, "
          "job limits, drain, registration",
          ""};
}

Check Storage(const storage::Status& s) {
  if (storage::Usable(s)) {
    return ok(fmt::format("storage: {} ({}, {} free of {})", s.Path, OrDash(s.FSType),
                          HumanBytes(s.FreeBytes), HumanBytes(s.TotalBytes)));
  }
  // Two situations share this reason: nothing was ever selected, or a chosen path lacks an
  // identity. Only the second has a path worth naming in the fix.
  if (s.Ready && s.Reason.starts_with(storage::kNoIdentityReason)) {
    if (storage::NothingSelected(s)) {
      return failed("storage: none selected", std::string(kChooseStorage));
    }
    return failed(fmt::format("storage: {} has no filesystem identity: {}", s.Path, s.Reason),
                  "zavikctl storage set " + ShellQuote(s.Path));
  }
  std::string why = s.Reason.empty() ? "no reason given" : s.Reason;
  if (s.Ready) {
    return failed(fmt::format("storage: {} is not verified: {}", s.Path, why),
                  std::string(kChooseStorage) + " (a filesystem with a UUID)");
  }
  return failed(fmt::format("storage: {} is not ready: {}", s.Path, why),
                fmt::format("mount its filesystem again (sudo mount {}), or {}", ShellQuote(s.Path),
                            kChooseStorage));
}

std::vector<Check> StorageRoles(const storage::Status& main,
                                const std::optional<RoleStatuses>& roles) {
  // No map at all means the selections were unreadable, so one line replaces a failure for each
  // role. A role missing from a map that is present is reported singly below.
  if (!roles) {
    return {failed("storage roles: the daemon cannot read the role selections",
                   "zavikctl storage roles shows the error; " + std::string(kJournal))};
  }
  std::vector<Check> out;
  std::vector<std::string> waiting;
  for (std::string_view name : kJobRoles) {
    auto it = roles->find(std::string(name));
    if (it == roles->end()) {
      out.push_back(failed(fmt::format("storage role {}: not reported by the daemon", name),
                           "zavikctl storage roles"));
      continue;
    }
    // The fallback is recognised by path alone: the role's path equals main.Path joined with the
    // role's name. A role set explicitly to that same directory is treated alike.
    const bool falls_back = it->second.Path == sys::JoinPath(main.Path, name);
    // The role's trouble would only repeat that of the main storage, which Storage already reports
    // as failed.
    if (falls_back && !storage::Usable(main)) {
      waiting.emplace_back(name);
      continue;
    }
    out.push_back(role(name, it->second));
  }
  if (!waiting.empty()) {
    out.push_back({Mark::kNote,
                   "storage roles " + joinWords(waiting) + ": checked once the storage is usable",
                   ""});
  }
  return out;
}

// With 8 cores, 16 threads, 64 GiB of memory and 1000 GiB free, the line asks for 8 cores, 16
// threads, 48GiB, 750GiB and 8 jobs: threads allow 16 / 2 = 8, memory 48 / 2 = 24, and the smaller
// wins.
std::string SuggestedPolicy(const hardware::Info& h) {
  const int64_t threads = std::max<int64_t>(h.LogicalCPUs, 1);
  // Dividing before multiplying cannot overflow and loses no more than a few bytes.
  const uint64_t memory = h.MemoryBytes / 4 * 3;
  const uint64_t storage_bytes = h.StorageFreeBytes / 4 * 3;
  // Memory here is the three quarters to be reserved, not the whole. One thread, or less than 2
  // GiB reserved, would give 0 jobs, hence the floor of 1.
  const int64_t jobs = std::max<int64_t>(
      1, std::min<int64_t>(threads / 2, static_cast<int64_t>(memory / (2ull << 30))));
  std::string line = "zavikctl resources set";
  // An unknown core count (0) leaves the option out, and a count above the threads is cut to them.
  if (h.PhysicalCores > 0) line += fmt::format(" --cores {}", std::min(h.PhysicalCores, threads));
  line += fmt::format(" --threads {} --ram {}", threads, sizeOption(memory));
  // With no free space known, the word SIZE is printed for the reader to replace.
  line += " --storage " + (storage_bytes > 0 ? sizeOption(storage_bytes) : std::string("SIZE"));
  line += fmt::format(" --jobs {}", jobs);
  return line;
}

Check Resources(const resources::Policy& p, const hardware::Info& h, bool slurm) {
  if (!p.Configured) {
    return failed("resources: no policy set; the node accepts no jobs", SuggestedPolicy(h));
  }
  // Slurm jobs run on the cluster, so this machine's hardware sets no bound for them.
  if (!slurm) {
    if (auto fits = resources::Validate(p, h); !fits) {
      return failed("resources: the policy does not fit this machine: " + fits.error().message(),
                    SuggestedPolicy(h));
    }
  }
  return ok(fmt::format("resources: {} threads, {} memory, {} storage, {} job(s) at once",
                        p.CPUThreads, HumanBytes(p.MemoryBytes), HumanBytes(p.StorageBytes),
                        p.MaxConcurrentJobs));
}

// appendTools uses this both when the catalog request fails and when its body does not decode.
Check ToolManifest(const std::string& error) {
  return failed("tools: the daemon cannot read the tool manifest: " + error,
                "correct the file named by tools_manifest in the configuration (zavikctl config "
                "shows it)");
}

Check NoToolEnabled(const std::string& manifest) {
  return failed("tools: none enabled in the tool manifest",
                "set \"enabled\": true for fastp in " + ShellQuote(manifest));
}

Check ToolImage(const std::string& tool_id, const containers::Status& image,
                const std::string& manifest) {
  const std::string label = "tool " + tool_id;
  if (image.Verified) return ok(label + ": container verified (" + image.Path + ")");
  std::string why = image.Reason.empty() ? "container is not verified" : image.Reason;
  // Tested before the pull advice, so an image with no pin leads to the manifest and only a pinned
  // one to a pull.
  if (!image.Pinned) {
    return failed(label + ": " + why,
                  "pin an image for " + tool_id + " (\"container\": {\"image\": ...}) in " +
                      ShellQuote(manifest));
  }
  return failed(label + ": " + why, "zavikctl tools pull " + ShellQuote(tool_id));
}

Check ToolImageUnknown(const std::string& tool_id, const std::string& error) {
  return failed("tool " + tool_id + ": the daemon cannot tell its container: " + error,
                "zavikctl tools status " + ShellQuote(tool_id));
}

// An absent list and a list without Apptainer give the same failure.
Check Apptainer(const std::optional<std::vector<runtime::Runtime>>& runtimes) {
  if (runtimes) {
    for (const runtime::Runtime& r : *runtimes) {
      if (r.Name == "apptainer") return ok("Apptainer: " + r.Path);
    }
  }
  return failed("Apptainer: not found on the daemon's PATH",
                "install Apptainer (https://apptainer.org/docs/admin/main/installation.html); "
                "one installed elsewhere goes on that PATH: sudo ln -s /path/to/bin/apptainer "
                "/usr/local/bin/apptainer");
}

// From a line starting zavik_job_limits_enforced{hierarchy="cgroup v2"} it returns cgroup v2. The
// sample's value is not looked at.
std::optional<std::string> LimitsHierarchy(std::string_view metrics) {
  // Ends with the opening quote, so the rest of the line begins at the label's value. Comment
  // lines of the metrics text start with "#" and do not match.
  static constexpr std::string_view kSample = "zavik_job_limits_enforced{hierarchy=\"";
  for (std::string_view line : Split(metrics, '\n')) {
    if (!line.starts_with(kSample)) continue;
    line.remove_prefix(kSample.size());
    size_t end = line.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    // Copied because the view points into the metrics text, which limitsHierarchy drops when it
    // returns.
    return std::string(line.substr(0, end));
  }
  return std::nullopt;
}

// Slurm has to be handled first: NodeChecks passes no hierarchy for it, which would otherwise read
// as unknown limits.
Check JobLimits(const Executor& executor, const std::optional<std::string>& hierarchy) {
  if (executor.Kind == config::kSlurmExecutor) {
    const std::string partition = "Slurm partition " + executor.Partition;
    if (executor.Probe == "passed") return ok("job limits: held by " + partition);
    if (executor.Probe == "pending") {
      return warning("job limits: " + partition + ": the storage probe has not passed yet",
                     "wait a minute, then zavikctl doctor again; " + std::string(kJournal) +
                         " shows the probe");
    }
    // Probe is printed as it came, so "failed: <why>" completes the sentence. Any value other than
    // "passed" or "pending" ends here.
    return failed("job limits: " + partition + ": the storage probe " + executor.Probe,
                  "sinfo -p " + ShellQuote(executor.Partition) + " and " + std::string(kJournal) +
                      " show why");
  }
  const std::string why =
      std::string(kJournal) + " -g 'job limits' shows why; the packaged unit delegates the "
                              "daemon's control group (Delegate=yes): sudo systemctl restart "
                              "zavik-server";
  if (!hierarchy) {
    return warning("job limits: unknown; the daemon's /metrics does not say", why);
  }
  // Must equal the label the daemon writes; any other label counts as enforced.
  if (*hierarchy == "not enforced") {
    return warning("job limits: not enforced; jobs may use more CPU and memory than they reserved",
                   why);
  }
  return ok("job limits: enforced with " + *hierarchy);
}

// A failure, not a warning, because no queued job starts until the node is resumed.
Check Drain(bool draining) {
  if (draining) return failed("node: draining; queued jobs wait", "zavikctl node resume");
  return ok("node: admitting jobs");
}

Check Registration(bool registered, const std::string& organization) {
  if (registered) {
    return ok("registration: paired with the network" +
              (organization.empty() ? std::string() : " (organization " + organization + ")"));
  }
  return {Mark::kNote,
          "registration: not paired; local jobs do not need it (to pair: zavikctl register)", ""};
}

// Warnings and notes do not count, and an empty list is ready.
bool Ready(const std::vector<Check>& checks) {
  return std::none_of(checks.begin(), checks.end(),
                      [](const Check& c) { return c.mark == Mark::kFailed; });
}

std::string FormatReport(const std::vector<Check>& checks) {
  std::string out;
  bool warned = false;
  for (const Check& c : checks) {
    // The last branch stands for kNote, and a Mark added later would also print as "-" until it
    // gets a case here.
    std::string_view mark = c.mark == Mark::kOk       ? "\u2713"
                            : c.mark == Mark::kFailed ? "\u2717"
                            : c.mark == Mark::kWarning ? "!"
                                                       : "-";
    warned = warned || c.mark == Mark::kWarning;
    out += fmt::format("{} {}\n", mark, Printable(c.text));
    if (!c.fix.empty()) out += fmt::format("    fix: {}\n", Printable(c.fix));
  }
  // Failures take precedence: the closing line mentions warnings only when nothing failed.
  if (!Ready(checks)) {
    out += "\nnot ready: fix each \u2717 above, then run zavikctl doctor again\n";
  } else if (warned) {
    out += "\nready: the node can run jobs; see the warnings (!) above\n";
  } else {
    out += "\nready: the node can run jobs\n";
  }
  return out;
}

}  // namespace zavik::ctl::doctor
