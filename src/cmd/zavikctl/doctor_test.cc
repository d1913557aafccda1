/*
 * Pins down, word for word, what the doctor checks report and how the report reads. Hand-built
 * storage, hardware, policy and container records go straight into the check functions, so these
 * tests need neither a daemon nor a disk. Each check yields a mark, a text and a fix, and the big
 * table compares all three. The later tests cover the suggested policy, the metrics text and the
 * final report. Wording is part of the contract here: a changed message or fix command has to be
 * changed in the table too.
 */
#include "cmd/zavikctl/doctor.h"

#include <system_error>

#include <gtest/gtest.h>

#include "sys/file.h"

namespace zavik::ctl::doctor {
namespace {

using Roles = RoleStatuses;

// A selection that passes: ready, verified and half full. The sizes come back in the expected text
// as "100.0 GiB free of 200.0 GiB", so changing them here changes several expected lines.
storage::Status usable(const std::string& path) {
  storage::Status s;
  s.Path = path;
  s.Device = "/dev/sdb1";
  s.FSUUID = "u-1";
  s.FSType = "ext4";
  s.Ready = s.Verified = true;
  s.TotalBytes = 200ull << 30;
  s.FreeBytes = 100ull << 30;
  return s;
}

// A selection with a problem. Ready and verified are set apart because they tell different
// stories: ready but unverified is a legacy selection without a filesystem identity, while
// verified but not ready is a known disk that is not mounted or a directory that is absent.
// Device, type and sizes stay unset.
storage::Status broken(const std::string& path, bool ready, bool verified, std::string reason) {
  storage::Status s;
  s.Path = path;
  s.Ready = ready;
  s.Verified = verified;
  s.Reason = std::move(reason);
  return s;
}

// Every role falling back into the main selection, each as given.
Roles fallbacks(const std::string& main, const storage::Status& like) {
  Roles roles;
  for (std::string_view name : kJobRoles) {
    storage::Status s = like;
    // The path of the model record is always replaced, which is why callers can pass one with an
    // empty path. With main "/srv/zavik", the role "jobs" gets "/srv/zavik/jobs".
    s.Path = sys::JoinPath(main, name);
    roles[std::string(name)] = s;
  }
  return roles;
}

// The reference machine behind kSuggested. Its memory and free storage lead to three quarters of
// each in the suggestion: 24 of 32 GiB and 75 of 100 GiB. Change a figure here and kSuggested has
// to follow.
hardware::Info machine() {
  hardware::Info h;
  h.PhysicalCores = 8;
  h.LogicalCPUs = 16;
  h.MemoryBytes = 32ull << 30;
  h.StorageFreeBytes = 100ull << 30;
  return h;
}

// Only the memory varies, since that is the limit the table pushes past the machine: 64 GiB asked
// against 32 GiB detected. The other limits fit the reference machine, so memory is the one thing
// that can be refused.
resources::Policy policy(uint64_t memory) {
  return {.Configured = true, .CPUThreads = 4, .MemoryBytes = memory,
          .StorageBytes = 10ull << 30, .MaxConcurrentJobs = 2};
}

// Cached follows verified, so an image is either present and verified or neither. The path is
// filled in even for an image that is not cached, and the expected text shows it in the verified
// case alone.
containers::Status image(bool pinned, bool verified, std::string reason) {
  containers::Status s;
  s.ToolID = "fastp";
  s.Pinned = pinned;
  s.Cached = verified;
  s.Verified = verified;
  s.Reason = std::move(reason);
  s.Path = "/srv/zavik/containers/fastp-0.23.4.sif";
  return s;
}

// The reason given for an unverified selection of "/". The table expects it to be reported as no
// selection at all, while the same state on another path is reported as that path lacking an
// identity.
constexpr char kLegacyRoot[] =
    "legacy selection has no filesystem identity; run 'zavikctl storage set /' once to refresh it";
// The exact command expected as the fix both when no policy is set and when the policy does not
// fit the reference machine.
constexpr char kSuggested[] =
    "zavikctl resources set --cores 8 --threads 16 --ram 24GiB --storage 75GiB --jobs 8";

// Each check over hand-made records: the lines it gives, with their fixes.
TEST(DoctorChecksTest, ChecksJudgeRecords) {
  // This error carries no error code, unlike the two below. The daemon check is expected to answer
  // it with advice on starting the service, and to answer permission_denied with advice on joining
  // the socket's group.
  const Error refused("connect: connection refused");
  const Error denied("permission denied on /run/zavik-server/api.sock: add your account to the "
                     "group zavik, or run as root",
                     std::make_error_code(std::errc::permission_denied));
  const Error missing("open /etc/zavik-server/config.json: no such file or directory",
                      std::make_error_code(std::errc::no_such_file_or_directory));
  const storage::Status main = usable("/srv/zavik");
  // Starts from four good roles and spoils two, so one call shows good and bad roles side by side.
  // The jobs directory is merely absent, which calls for mkdir; the cache sits on the wrong
  // filesystem, which calls for a mount. Both are verified but not ready, so the reason has to
  // tell them apart.
  Roles role_trouble = fallbacks("/srv/zavik", usable(""));
  role_trouble["jobs"] = broken("/srv/zavik/jobs", false, true, "role directory does not exist");
  role_trouble["cache"] = broken("/fast/cache", false, true,
                                 "filesystem mismatch: expected UUID u-2 on /fast/cache, found "
                                 "UUID u-0 on /dev/sda1");

  // One row holds the checks as returned and the checks expected, in the same order. The calls run
  // while the table is being built, before the loop starts, so a crash inside a check is not tied
  // to a case name. A row may hold several calls, as the drained node does, to show both sides of
  // one check.
  struct Case {
    std::string name;
    std::vector<Check> got;
    std::vector<Check> want;
  } cases[] = {
      {"configuration missing",
       {Configuration("/etc/zavik-server/config.json", &missing)},
       {{Mark::kFailed,
         "configuration: cannot load config: open /etc/zavik-server/config.json: no such file or "
         "directory",
         "export ZAVIK_CONFIG=PATH, naming the file the daemon runs with (-config); the package "
         "writes /etc/zavik-server/config.json"}}},
      {"daemon not running",
       {Daemon(&refused, "zavik", "")},
       {{Mark::kFailed, "daemon: not reachable: connect: connection refused",
         "sudo systemctl start zavik-server; if it does not stay up, systemctl status zavik-server "
         "and journalctl -u zavik-server show why"}}},
      {"socket closed to this account",
       {Daemon(&denied, "lab", "")},
       {{Mark::kFailed, "daemon: " + denied.message(),
         "sudo adduser $USER lab, then log in again (or run zavikctl as root)"}}},
      {"no storage selected",
       {Storage(broken("/", true, false, kLegacyRoot))},
       {{Mark::kFailed, "storage: none selected",
         "zavikctl storage list, then zavikctl storage set PATH"}}},
      {"legacy selection of a path",
       {Storage(broken("/srv/old dir", true, false,
                       "legacy selection has no filesystem identity; run 'zavikctl storage set "
                       "/srv/old dir' once"))},
       {{Mark::kFailed,
         "storage: /srv/old dir has no filesystem identity: legacy selection has no filesystem "
         "identity; run 'zavikctl storage set /srv/old dir' once",
         "zavikctl storage set '/srv/old dir'"}}},
      {"selected disk not mounted",
       {Storage(broken("/srv/zavik", false, true,
                       "filesystem mismatch: expected UUID u-1 on /srv/zavik, found UUID r on "
                       "/dev/sda1"))},
       {{Mark::kFailed,
         "storage: /srv/zavik is not ready: filesystem mismatch: expected UUID u-1 on /srv/zavik, "
         "found UUID r on /dev/sda1",
         "mount its filesystem again (sudo mount /srv/zavik), or zavikctl storage list, then "
         "zavikctl storage set PATH"}}},
      {"usable storage",
       {Storage(main)},
       {{Mark::kOk, "storage: /srv/zavik (ext4, 100.0 GiB free of 200.0 GiB)", ""}}},
      {"roles wait for the storage",
       {StorageRoles(broken("/", true, false, kLegacyRoot),
                     fallbacks("/", broken("", false, false, "role directory does not exist")))},
       {{Mark::kNote,
         "storage roles containers, cache, jobs, workspace: checked once the storage is usable",
         ""}}},
      {"a role not ready, one missing",
       {StorageRoles(main, role_trouble)},
       {{Mark::kOk, "storage role containers: /srv/zavik/containers (100.0 GiB free)", ""},
        {Mark::kFailed,
         "storage role cache: /fast/cache is not ready: filesystem mismatch: expected UUID u-2 on "
         "/fast/cache, found UUID u-0 on /dev/sda1",
         "mount its filesystem again (sudo mount /fast/cache), or zavikctl storage set-role cache "
         "PATH"},
        {Mark::kFailed, "storage role jobs: /srv/zavik/jobs does not exist",
         "sudo mkdir -m 0750 /srv/zavik/jobs, or zavikctl storage set-role jobs PATH"},
        {Mark::kOk, "storage role workspace: /srv/zavik/workspace (100.0 GiB free)", ""}}},
      {"roles unreadable",
       {StorageRoles(main, std::nullopt)},
       {{Mark::kFailed, "storage roles: the daemon cannot read the role selections",
         "zavikctl storage roles shows the error; journalctl -u zavik-server"}}},
      {"no policy",
       {Resources(resources::Policy{}, machine(), false)},
       {{Mark::kFailed, "resources: no policy set; the node accepts no jobs", kSuggested}}},
      {"policy above the hardware",
       {Resources(policy(64ull << 30), machine(), false)},
       {{Mark::kFailed,
         "resources: the policy does not fit this machine: memory_bytes exceeds detected RAM: "
         "64 GiB asked, 32 GiB detected",
         kSuggested}}},
      {"the cluster, not this machine, bounds a Slurm policy",
       {Resources(policy(64ull << 30), machine(), true)},
       {{Mark::kOk, "resources: 4 threads, 64.0 GiB memory, 10.0 GiB storage, 2 job(s) at once",
         ""}}},
      {"image not pulled",
       {ToolImage("fastp", image(true, false, "container is not cached"), "/etc/t.json")},
       {{Mark::kFailed, "tool fastp: container is not cached", "zavikctl tools pull fastp"}}},
      {"image not pinned",
       {ToolImage("fastp",
                  image(false, false, "container image is not pinned in the tool manifest"),
                  "/etc/t.json")},
       {{Mark::kFailed, "tool fastp: container image is not pinned in the tool manifest",
         "pin an image for fastp (\"container\": {\"image\": ...}) in /etc/t.json"}}},
      {"image verified",
       {ToolImage("fastp", image(true, true, ""), "/etc/t.json")},
       {{Mark::kOk, "tool fastp: container verified (/srv/zavik/containers/fastp-0.23.4.sif)",
         ""}}},
      {"only other runtimes",
       {Apptainer(std::vector<runtime::Runtime>{{"docker", "/usr/bin/docker"}})},
       {{Mark::kFailed, "Apptainer: not found on the daemon's PATH",
         "install Apptainer (https://apptainer.org/docs/admin/main/installation.html); one "
         "installed elsewhere goes on that PATH: sudo ln -s /path/to/bin/apptainer "
         "/usr/local/bin/apptainer"}}},
      {"limits enforced, and not",
       {JobLimits({.Kind = "local"}, "cgroup v2"), JobLimits({.Kind = "local"}, "not enforced")},
       {{Mark::kOk, "job limits: enforced with cgroup v2", ""},
        {Mark::kWarning,
         "job limits: not enforced; jobs may use more CPU and memory than they reserved",
         "journalctl -u zavik-server -g 'job limits' shows why; the packaged unit delegates the "
         "daemon's control group (Delegate=yes): sudo systemctl restart zavik-server"}}},
      {"a Slurm cluster the node cannot use",
       {JobLimits({.Kind = "slurm", .Partition = "debug", .Probe = "failed: sbatch: no such file"},
                  std::nullopt)},
       {{Mark::kFailed, "job limits: Slurm partition debug: the storage probe failed: sbatch: no "
                        "such file",
         "sinfo -p debug and journalctl -u zavik-server show why"}}},
      {"drained node",
       {Drain(true), Drain(false)},
       {{Mark::kFailed, "node: draining; queued jobs wait", "zavikctl node resume"},
        {Mark::kOk, "node: admitting jobs", ""}}},
      {"registration is information",
       {Registration(false, ""), Registration(true, "org-7")},
       {{Mark::kNote,
         "registration: not paired; local jobs do not need it (to pair: zavikctl register)", ""},
        {Mark::kOk, "registration: paired with the network (organization org-7)", ""}}},
  };
  for (const Case& c : cases) {
    // An assertion rather than an expectation, because the loop below indexes both vectors by the
    // size of the first. A mismatch ends the whole test, so later cases are not compared in that
    // run.
    ASSERT_EQ(c.got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.got.size(); ++i) {
      // Mark, text and fix are compared separately and without stopping, so one run shows each
      // part that differs. The index in the message picks out the check within a row of several.
      EXPECT_EQ(c.got[i].mark, c.want[i].mark) << c.name << " #" << i;
      EXPECT_EQ(c.got[i].text, c.want[i].text) << c.name << " #" << i;
      EXPECT_EQ(c.got[i].fix, c.want[i].fix) << c.name << " #" << i;
    }
  }
}

// The suggested policy is one the policy check takes on small machines too.
TEST(DoctorChecksTest, SuggestedPolicyFitsTheMachine) {
  // The physical core count is left unset, and the expected command accordingly has no --cores
  // option. Three quarters of 3 GiB is 2304 MiB, which is not a whole number of GiB, so the amount
  // is given in MiB; three quarters of 200 MiB is 150 MiB.
  hardware::Info small;
  small.LogicalCPUs = 1;
  small.MemoryBytes = 3ull << 30;
  small.StorageFreeBytes = 200ull << 20;
  EXPECT_EQ(SuggestedPolicy(small),
            "zavikctl resources set --threads 1 --ram 2304MiB --storage 150MiB --jobs 1");
  small.StorageFreeBytes = 0;  // the storage is not ready: no figure to go by
  // The word SIZE stands in the command for the user to fill in. Threads, memory and jobs do not
  // depend on the storage and keep their figures.
  EXPECT_EQ(SuggestedPolicy(small),
            "zavikctl resources set --threads 1 --ram 2304MiB --storage SIZE --jobs 1");
  // The same figures as kSuggested, written out by hand rather than parsed from it, so the two
  // have to be changed together.
  resources::Policy p = {.Configured = true, .CPUCores = 8, .CPUThreads = 16,
                         .MemoryBytes = 24ull << 30, .StorageBytes = 75ull << 30,
                         .MaxConcurrentJobs = 8};
  // Cores and threads equal what the machine has, 8 and 16, so this also shows that a policy may
  // ask for all of them.
  EXPECT_TRUE(resources::Validate(p, machine())) << kSuggested;
}

TEST(DoctorChecksTest, LimitsHierarchyIsReadFromTheMetricsText) {
  // The HELP line names the metric as well but has no hierarchy label, so it must not be mistaken
  // for the sample. The answer is the label's value without its quotes.
  EXPECT_EQ(LimitsHierarchy("# HELP zavik_job_limits_enforced 1 when ...\n"
                            "zavik_job_limits_enforced{hierarchy=\"cgroup v1\"} 1\n"),
            "cgroup v1");
  // Text without the metric gives no value, which is distinct from a hierarchy reported as "not
  // enforced".
  EXPECT_EQ(LimitsHierarchy("zavik_jobs_running 0\n"), std::nullopt);
}

TEST(DoctorChecksTest, ReportShowsFixesAndReadiness) {
  std::vector<Check> checks = {{Mark::kOk, "node: admitting jobs", ""},
                               {Mark::kWarning, "job limits: unknown", "look"},
                               {Mark::kNote, "registration: not paired", ""}};
  // Warnings and notes do not stop a node from being ready.
  EXPECT_TRUE(Ready(checks));
  // A fix line appears only under a check that has a fix, indented below it. The closing line
  // mentions warnings because one is present.
  EXPECT_EQ(FormatReport(checks),
            "\u2713 node: admitting jobs\n"
            "! job limits: unknown\n"
            "    fix: look\n"
            "- registration: not paired\n"
            "\n"
            "ready: the node can run jobs; see the warnings (!) above\n");
  // The text holds a real escape byte that starts a clear-screen sequence. The report must show it
  // as the visible characters \x1b, so that text from elsewhere cannot drive the terminal.
  checks.push_back({Mark::kFailed, "storage: none selected\x1b[2J", "zavikctl storage set PATH"});
  EXPECT_FALSE(Ready(checks));
  // Only the end is compared, since the lines before it were checked above. One failed check is
  // enough to turn the verdict to not ready.
  EXPECT_TRUE(FormatReport(checks).ends_with(
      "\u2717 storage: none selected\\x1b[2J\n"
      "    fix: zavikctl storage set PATH\n"
      "\n"
      "not ready: fix each \u2717 above, then run zavikctl doctor again\n"))
      << FormatReport(checks);
}

}  // namespace
}  // namespace zavik::ctl::doctor
