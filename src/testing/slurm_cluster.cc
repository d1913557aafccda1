#include "testing/slurm_cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/strings.h"
#include "sys/file.h"
#include "sys/process.h"
#include "testing/files.h"
#include "testing/processes.h"

extern char** environ;

namespace zavik::testing {
namespace {

constexpr auto kReadyLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(10);

// The daemons live in /usr/sbin, which a test's PATH may lack.
std::string program(const std::string& name) {
  auto found = sys::LookPath(name);
  return found ? *found : "/usr/sbin/" + name;
}

// The inherited environment with the "NAME=value" entries of add replacing
// or joining it.
std::vector<std::string> environment(const std::vector<std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& a : add) {
    std::string key = a.substr(0, a.find('=') + 1);
    std::erase_if(env, [&](const std::string& s) { return s.starts_with(key); });
    env.push_back(a);
  }
  return env;
}

// Starts argv in its own process group with stdin from /dev/null and
// stdout and stderr appended to out; the child is killed should this
// thread die first.
Result<pid_t> spawn(std::vector<std::string> argv, const std::vector<std::string>& env,
                    const std::string& out) {
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0) return Unexpected(ErrnoError(errno, "open " + out));
  std::vector<std::string> env_s = environment(env);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int err = errno;
  ::close(out_fd);
  if (pid < 0) return Unexpected(ErrnoError(err, "fork " + argv[0]));
  ::setpgid(pid, pid);  // so that a stop right after the fork finds the group
  return pid;
}

// Reaps pid if it has ended; true when it is gone (or was never started).
bool reaped(pid_t& pid) {
  if (pid <= 0) return true;
  int st = 0;
  if (::waitpid(pid, &st, WNOHANG) != pid) return false;
  pid = -1;
  return true;
}

// Sends sig to the process group of pid, then SIGKILL when it has not
// ended within kStopLimit, and reaps it.
void stopGroup(pid_t& pid, int sig) {
  if (pid <= 0) return;
  ::kill(-pid, sig);
  if (Eventually([&] { return reaped(pid); }, kStopLimit)) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string lastLines(const std::string& text, size_t n) {
  size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  while (n > 0 && pos > 0) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
    --n;
  }
  return text.substr(pos == 0 ? 0 : pos + 1);
}

// The value of "key=value" among the whitespace-separated fields of text;
// "" when absent.
std::string field(const std::string& text, const std::string& key) {
  for (const auto& f : Fields(text)) {
    if (HasPrefix(f, key + "=")) return f.substr(key.size() + 1);
  }
  return "";
}

// The error lines of a Slurm log, the PMIx ones that every start logs
// left out; "(no error logged)" when there are none.
std::string errorLines(const std::string& log) {
  std::string out;
  for (const auto& line : Split(log, '\n')) {
    if (line.find("error:") == std::string::npos) continue;
    if (line.find("pmix") != std::string::npos || line.find("MPI") != std::string::npos) continue;
    out += line + "\n";
  }
  return out.empty() ? "(no error logged)" : out;
}

std::string shortHostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string name = buf;
  return name.substr(0, name.find('.'));
}

}  // namespace

Result<std::unique_ptr<SlurmCluster>> SlurmCluster::Start() {
  std::unique_ptr<SlurmCluster> c(new SlurmCluster());
  if (c->Dir().empty()) return Fail("slurm cluster: cannot create a temporary directory");
  // munged wants every directory above its socket searchable by all.
  ::chmod(c->Dir().c_str(), 0755);
  std::error_code ec;
  for (const char* sub : {"etc", "munge", "state", "spool", "log"}) {
    std::filesystem::create_directories(c->dir_.Sub(sub), ec);
  }
  c->conf_ = c->dir_.Sub("etc/slurm.conf");
  c->munged_ = {.name = "munged", .out = c->dir_.Sub("log/munged.log"), .log = ""};
  c->slurmctld_ = {.name = "slurmctld", .out = c->dir_.Sub("log/slurmctld.log"), .log = ""};
  c->slurmd_ = {.name = "slurmd",
                .out = c->dir_.Sub("log/slurmd.out"),
                .log = c->dir_.Sub("log/slurmd.log")};
  if (auto r = c->learnNode(); !r) return Unexpected(Wrap(r.error(), "slurm cluster"));
  if (auto r = c->startMunge(); !r) return Unexpected(Wrap(r.error(), "slurm cluster"));
  auto confined = c->startSlurm(true);
  if (!confined) {
    c->confinement_error_ = errorLines(ReadFileOrEmpty(c->slurmd_.log));
    c->stopSlurm();
    if (auto r = c->startSlurm(false); !r) {
      return Unexpected(Wrap(r.error(), "slurm cluster (with cgroups first: {})",
                             confined.error().message()));
    }
  }
  return c;
}

SlurmCluster::~SlurmCluster() {
  cancelJobs();
  stopSlurm();
  // slurmstepd and the jobs' processes leave slurmd's process group; they
  // carry the cluster's SLURM_CONF in their environment.
  Eventually(
      [&] {
        auto pids = Processes();
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        return pids.empty();
      },
      kStopLimit);
  stopGroup(munged_.pid, SIGTERM);
}

Result<void> SlurmCluster::learnNode() {
  // slurmd -C prints the name slurmd registers under and the hardware it
  // will report, so the node's line always matches what slurmd finds.
  auto r = RunProgram({program("slurmd"), "-C"});
  node_ = field(r.out, "NodeName");
  cpus_ = std::atoi(field(r.out, "CPUs").c_str());
  long real_mb = std::atol(field(r.out, "RealMemory").c_str());
  if (r.exit_code != 0 || node_.empty() || cpus_ <= 0 || real_mb <= 0) {
    return Fail("slurmd -C: {}{}", r.out, r.err);
  }
  // Configuring more memory than slurmd finds would drain the node.
  memory_mb_ = std::max(1L, real_mb * 95 / 100);
  std::random_device rd;
  cluster_ = fmt::format("zavik{:08x}", rd());
  first_job_id_ = 1000 + rd() % 60'000'000;
  ctld_port_ = FreePort();
  do slurmd_port_ = FreePort();
  while (slurmd_port_ == ctld_port_);
  return {};
}

Result<void> SlurmCluster::startMunge() {
  std::string key = dir_.Sub("munge/munge.key");
  auto made = RunProgram({program("mungekey"), "--create", "--bits=1024", "--keyfile=" + key});
  if (made.exit_code != 0) return Fail("mungekey: {}", TrimSpace(made.err));
  ::chmod(key.c_str(), 0400);
  munge_socket_ = dir_.Sub("munge/munge.socket");
  auto pid = spawn({program("munged"), "--foreground", "--socket=" + munge_socket_,
                    "--key-file=" + key, "--pid-file=" + dir_.Sub("munge/munged.pid"),
                    "--log-file=" + munged_.out, "--seed-file=" + dir_.Sub("munge/munged.seed")},
                   {}, munged_.out);
  if (!pid) return Unexpected(pid.error());
  munged_.pid = *pid;
  Eventually([&] { return reaped(munged_.pid) || sys::Exists(munge_socket_); },
             std::chrono::seconds(10));
  if (munged_.pid < 0 || !sys::Exists(munge_socket_)) {
    return Fail("munged did not start:\n{}", LogTails());
  }
  return {};
}

std::string SlurmCluster::confText(bool cgroups) const {
  std::string d = Dir();
  std::string host = shortHostName();
  // Where cgroups work, jobs are confined to their cores and memory and a
  // job over its --mem ends OUT_OF_MEMORY; elsewhere processes are tracked
  // by parentage and nothing is confined.
  std::string tracking = cgroups ? "ProctrackType=proctrack/cgroup\n"
                                   "TaskPlugin=task/cgroup,task/affinity\n"
                                 : "ProctrackType=proctrack/linuxproc\n"
                                   "TaskPlugin=task/affinity\n";
  return fmt::format(
      "ClusterName={cluster}\n"
      "SlurmctldHost={host}(127.0.0.1)\n"
      "SlurmctldPort={ctld_port}\n"
      "SlurmdPort={slurmd_port}\n"
      "SlurmUser=root\n"
      "SlurmdUser=root\n"
      "AuthType=auth/munge\n"
      "AuthInfo=socket={socket}\n"
      "CredType=cred/munge\n"
      "StateSaveLocation={d}/state\n"
      "SlurmdSpoolDir={d}/spool\n"
      "SlurmctldPidFile={d}/state/slurmctld.pid\n"
      "SlurmdPidFile={d}/spool/slurmd.pid\n"
      "SlurmdLogFile={d}/log/slurmd.log\n"
      "SlurmctldDebug=info\n"
      "SlurmdDebug=info\n"
      "{tracking}"
      "JobAcctGatherType=jobacct_gather/none\n"
      "AccountingStorageType=accounting_storage/none\n"
      "JobCompType=jobcomp/none\n"
      "MpiDefault=none\n"
      "SwitchType=switch/none\n"
      "MailProg=/bin/true\n"
      // A job is scheduled as soon as it is submitted.
      "SchedulerType=sched/backfill\n"
      // and a pending job that could run waits at most a second.
      "SchedulerParameters=batch_sched_delay=0,sched_interval=1\n"
      "SelectType=select/cons_tres\n"
      "SelectTypeParameters=CR_Core_Memory\n"
      // Without a --mem a job gets its cores' share of memory, not the node.
      "DefMemPerCPU={mem_per_cpu}\n"
      "ReturnToService=2\n"
      "FirstJobId={first_job_id}\n"
      // Client commands give up on an absent controller after about this
      // many seconds (10 by default).
      "MessageTimeout=5\n"
      "MinJobAge=300\n"
      "KillWait=2\n"
      "InactiveLimit=0\n"
      "NodeName={node} NodeAddr=127.0.0.1 CPUs={cpus} RealMemory={memory} State=UNKNOWN\n"
      "PartitionName={partition} Nodes={node} Default=YES MaxTime=INFINITE State=UP\n",
      fmt::arg("cluster", cluster_), fmt::arg("host", host), fmt::arg("ctld_port", ctld_port_),
      fmt::arg("slurmd_port", slurmd_port_), fmt::arg("socket", munge_socket_), fmt::arg("d", d),
      fmt::arg("tracking", tracking), fmt::arg("mem_per_cpu", memory_mb_ / cpus_),
      fmt::arg("first_job_id", first_job_id_), fmt::arg("node", node_), fmt::arg("cpus", cpus_),
      fmt::arg("memory", memory_mb_), fmt::arg("partition", Partition()));
}

namespace {

// cgroup.conf for the version the machine mounts: the v1 memory hierarchy
// under /sys/fs/cgroup, else whatever Slurm detects.
std::string cgroupConfText() {
  bool v1 = sys::Exists("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  return fmt::format(
      "CgroupPlugin={}\n"
      "CgroupMountpoint=/sys/fs/cgroup\n"
      "ConstrainCores=yes\n"
      "ConstrainRAMSpace=yes\n",
      v1 ? "cgroup/v1" : "autodetect");
}

}  // namespace

Result<void> SlurmCluster::startSlurm(bool cgroups) {
  cgroups_ = cgroups;
  std::string cgroup_conf = dir_.Sub("etc/cgroup.conf");
  WriteFile(conf_, confText(cgroups));
  if (cgroups) {
    WriteFile(cgroup_conf, cgroupConfText());
  } else {
    ::unlink(cgroup_conf.c_str());
  }
  if (auto r = startController(); !r) return r;
  auto pid = spawn({program("slurmd"), "-D", "-N", node_, "-f", conf_}, Env(), slurmd_.out);
  if (!pid) return Unexpected(pid.error());
  slurmd_.pid = *pid;
  Eventually([&] { return reaped(slurmd_.pid) || reaped(slurmctld_.pid) || nodeIdle(); },
             kReadyLimit);
  if (slurmd_.pid < 0 || slurmctld_.pid < 0) {
    return Fail("{} exited:\n{}", slurmd_.pid < 0 ? "slurmd" : "slurmctld", LogTails());
  }
  if (!nodeIdle()) {
    return Fail("node {} not idle within {} s:\n{}", node_, kReadyLimit.count(), LogTails());
  }
  return {};
}

Result<void> SlurmCluster::startController() {
  auto pid = spawn({program("slurmctld"), "-D", "-i", "-f", conf_}, Env(), slurmctld_.out);
  if (!pid) return Unexpected(pid.error());
  slurmctld_.pid = *pid;
  return {};
}

void SlurmCluster::stopSlurm() {
  stopGroup(slurmd_.pid, SIGTERM);
  stopGroup(slurmctld_.pid, SIGTERM);
}

void SlurmCluster::StopController() { stopGroup(slurmctld_.pid, SIGTERM); }

Result<void> SlurmCluster::StartController() {
  if (slurmctld_.pid > 0) return {};
  if (auto r = startController(); !r) return r;
  // A restarted controller knows the node's state only once slurmd has
  // registered again; until then it starts no job.
  Eventually([&] { return reaped(slurmctld_.pid) || nodeRegistered(); }, kReadyLimit);
  if (slurmctld_.pid < 0 || !nodeRegistered()) {
    return Fail("slurmctld did not take node {} back within {} s:\n{}", node_,
                kReadyLimit.count(), LogTails());
  }
  return {};
}

std::string SlurmCluster::nodeState() const {
  auto r = Run({"sinfo", "--noheader", "--nodes=" + node_, "--format=%t"});
  return r.exit_code == 0 ? std::string(TrimSpace(r.out)) : "";
}

bool SlurmCluster::nodeIdle() const { return nodeState() == "idle"; }

bool SlurmCluster::nodeRegistered() const {
  // "unk" before registration, a "*" suffix while not responding.
  std::string state = nodeState();
  return !state.empty() && state != "unk" && !state.ends_with('*');
}

void SlurmCluster::cancelJobs() {
  // Client commands wait seconds for a controller that is gone.
  if (reaped(slurmctld_.pid) || reaped(slurmd_.pid)) return;
  auto jobs = [&] {
    auto r = Run({"squeue", "--noheader", "--format=%i"});
    return r.exit_code == 0 ? Fields(r.out) : std::vector<std::string>{};
  };
  auto ids = jobs();
  if (ids.empty()) return;
  ids.insert(ids.begin(), "scancel");
  Run(ids);
  Eventually([&] { return jobs().empty(); }, kStopLimit);
}

std::vector<std::string> SlurmCluster::Env() const { return {"SLURM_CONF=" + conf_}; }

std::vector<pid_t> SlurmCluster::Pids() const {
  std::vector<pid_t> pids;
  for (pid_t p : {munged_.pid, slurmctld_.pid, slurmd_.pid}) {
    if (p > 0) pids.push_back(p);
  }
  return pids;
}

std::vector<pid_t> SlurmCluster::Processes() const {
  return ProcessesWithEnv("SLURM_CONF=" + conf_);
}

ProgramResult SlurmCluster::Run(const std::vector<std::string>& argv) const {
  return RunProgram(argv, Env());
}

std::string SlurmCluster::JobState(const std::string& job_id) const {
  auto r = Run({"scontrol", "--oneliner", "show", "job", job_id});
  return r.exit_code == 0 ? field(r.out, "JobState") : "";
}

std::string SlurmCluster::LogTails() const {
  std::string out;
  for (const Child* c : {&munged_, &slurmctld_, &slurmd_}) {
    std::string text = c->log.empty() ? "" : ReadFileOrEmpty(c->log);
    std::string path = text.empty() ? c->out : c->log;
    if (text.empty()) text = ReadFileOrEmpty(c->out);
    out += fmt::format("--- {} ({}):\n{}\n", c->name, path, lastLines(text, 20));
  }
  return out;
}

}  // namespace zavik::testing
