// Jobs held to their reservations by the kernel, on the real zavik-server:
// real fastp killed for its memory limit and completing with enough, a
// CPU-bound job held to its one core, outputs larger than the memory limit,
// the whole tree of a job ended by cancel and by a restart after kill -9,
// a fork bomb held to the node's task limit while the node keeps serving,
// and a node where no hierarchy is usable. These run where the machine has
// a usable cgroup hierarchy and the test runs as root; elsewhere they are
// skipped with the daemon's reason.
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "sys/file.h"
#include "testing/daemon.h"
#include "testing/files.h"
#include "testing/loop_mount.h"
#include "testing/processes.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

namespace zavik::testing {
namespace {

using namespace std::chrono_literals;

// The node's limit on each job's tasks in these tests' configuration.
constexpr int kTaskLimit = 64;

constexpr char kFastq[] =
    "@r1\nACGTACGTACGTACGTACGTACGTACGTACGT\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n"
    "@r2\nTGCATGCATGCATGCATGCATGCATGCATGCA\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n";

// "apptainer" on PATH: the stand-in, which runs the real fastp, unless the
// file "mode" names a behaviour of a job's own making; those write the
// outputs fastp would.
constexpr char kApptainer[] = R"(#!/bin/sh
mode=$(cat "$(dirname "$0")/../mode" 2>/dev/null)
if [ "$1" != exec ] || [ -z "$mode" ]; then exec @STANDIN@ "$@"; fi
prev=
for a; do
  case "$prev" in --out1) out=${a#/work/};; --json) json=${a#/work/};; --html) html=${a#/work/};; esac
  case "$a" in *:/work) work=${a%:/work};; esac
  prev=$a
done
case "$mode" in
  burn) # three CPU-bound processes for three seconds
    for i in 1 2 3; do timeout 3 sh -c 'while :; do :; done' & done
    wait;;
  tree) # a grandchild in a session of its own, then a wait
    setsid sh -c "sleep 1000; echo $work" &
    sh -c "sleep 1000; echo $work";;
  big) # an output far larger than the job's memory
    head -c 400000000 /dev/zero > "$work/$out";;
  forkbomb) # every process forks without end, spinning on refused forks at the limit
    perl -e 'while (1) { fork }';;
  outputs) # the outputs at once
    ;;
  forge) # a usage file of the job's own
    echo '{"cpu_seconds": 0, "wall_seconds": 0, "oom_kills": 0, "peak_memory_bytes": 1}' > "$work/usage.json";;
esac
[ -s "$work/$out" ] || echo reads > "$work/$out"
echo '{}' > "$work/$json"
echo '<html></html>' > "$work/$html"
)";

class JobLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop mounts and control groups";
    auto fs = LoopMount::Create({.size_bytes = 768ull << 20});
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
      ASSERT_TRUE(sys::MkdirAll(fs_->MountPoint() + "/" + role));
    }
    std::string manifest = WriteJobTools(dir_, kApptainer).manifest;
    env_ = {"PATH=" + dir_.Sub("bin") + ":" + std::getenv("PATH")};
    port_ = FreePort();
    config_ = dir_.Write("c.json", Daemon::ConfigJson(port_, dir_.Sub("data"),
                                                      ", \"tools_manifest\": \"" + manifest +
                                                          "\", \"job_task_limit\": " +
                                                          std::to_string(kTaskLimit)));
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    if (daemon_->Log().find("job limits: enforced with") == std::string::npos) {
      GTEST_SKIP() << "limits are not enforced here: " << daemon_->Log();
    }
    ASSERT_EQ(Request(port_, "PUT", "/v1/storage", "{\"path\": \"" + fs_->MountPoint() + "\"}").status,
              200);
    auto policy = Request(port_, "PUT", "/v1/resources",
                          R"({"cpu_threads": 2, "memory_bytes": 4294967296, "storage_bytes": 134217728, "max_concurrent_jobs": 1})");
    ASSERT_EQ(policy.status, 200) << policy.body;
    ASSERT_EQ(Request(port_, "POST", "/v1/containers/fastp/pull").status, 200);
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop(SIGKILL);
    if (fs_) KillProcessesMentioning(fs_->MountPoint());
  }

  void StartDaemon(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    daemon_ = std::make_unique<Daemon>();
    daemon_->Start({BinPath("zavik-server"), "-config", config_}, env);
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();
  }
  void Mode(const std::string& mode) { dir_.Write("mode", mode); }
  std::string JobDir(const std::string& id) const { return fs_->MountPoint() + "/jobs/" + id; }

  // Submits a job with the reservation given; its ID.
  std::string Submit(int threads, uint64_t memory) {
    auto r = PostForm(port_, "/v1/jobs/submit/fastp",
                      {{"threads", "", std::to_string(threads)},
                       {"memory_bytes", "", std::to_string(memory)},
                       {"storage_bytes", "", "4194304"},
                       {"input", "reads.fastq", kFastq}});
    EXPECT_EQ(r.status, 202) << r.body;
    return BodyJson(r).value("id", "");
  }
  Json Status(const std::string& id) {
    return BodyJson(Request(port_, "GET", "/v1/jobs/" + id + "/status"));
  }
  // The job's record once it has ended.
  Json WaitEnd(const std::string& id, std::chrono::milliseconds limit = 60s) {
    Json m;
    Eventually([&] {
      m = Status(id);
      std::string s = m.value("status", "");
      return s == "completed" || s == "failed" || s == "cancelled";
    }, limit);
    return m;
  }
  // The job's group of the controller named, as the daemon's own cgroup
  // places it: v1 "<mount>/<daemon's cgroup>/zavik-jobs/<id>", v2 beside
  // the daemon's leaf. Empty when the daemon's cgroups cannot be read.
  std::string GroupDir(const std::string& controller, const std::string& id) const {
    std::string own = ReadFileOrEmpty("/proc/" + std::to_string(daemon_->pid()) + "/cgroup");
    bool v1 = daemon_->Log().find("enforced with cgroup v1") != std::string::npos;
    for (const std::string& line : Split(own, '\n')) {
      auto parts = Split(line, ':');
      if (parts.size() < 3) continue;
      std::string path = line.substr(parts[0].size() + parts[1].size() + 2);
      if (path == "/") path.clear();
      if (v1) {
        auto names = Split(parts[1], ',');
        if (std::find(names.begin(), names.end(), controller) == names.end()) continue;
        return "/sys/fs/cgroup/" + parts[1] + path + "/zavik-jobs/" + id;
      }
      if (!parts[1].empty()) continue;
      std::string mount = sys::Exists("/sys/fs/cgroup/cgroup.controllers") ? "/sys/fs/cgroup"
                                                                           : "/sys/fs/cgroup/unified";
      return mount + sys::Dir(path) + "/zavik-jobs/" + id;
    }
    return "";
  }
  Json Usage(const std::string& id) {
    auto r = Request(port_, "GET", "/v1/jobs/" + id + "/usage");
    EXPECT_EQ(r.status, 200) << r.body;
    return BodyJson(r);
  }

  TempDir dir_{"job-limits"};
  std::unique_ptr<LoopMount> fs_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::string> env_;
  std::string config_;
  int port_ = 0;
};

// fastp takes about a gigabyte whatever its input: 256 MiB is too little,
// 2 GiB enough.
TEST_F(JobLimitsTest, RealFastpOverItsMemoryFailsAsOutOfMemoryAndCompletesWithEnough) {
  std::string starved = Submit(1, 256ull << 20);
  Json m = WaitEnd(starved);
  EXPECT_EQ(m["status"], "failed") << m.dump();
  EXPECT_EQ(m["error"], "out of memory: the job used more than its memory_bytes of 268435456");
  EXPECT_GE(Usage(starved)["oom_kills"].get<int>(), 1);

  std::string fed = Submit(1, 2ull << 30);
  m = WaitEnd(fed);
  EXPECT_EQ(m["status"], "completed") << m.dump();
  Json used = Usage(fed);
  EXPECT_EQ(used["oom_kills"], 0);
  EXPECT_GT(used["peak_memory_bytes"].get<uint64_t>(), 256ull << 20);
  EXPECT_GT(used["cpu_seconds"].get<double>(), 0);
  EXPECT_GT(used["wall_seconds"].get<double>(), 0);
  // The record keeps its keys; the usage is a file of its own.
  EXPECT_FALSE(Status(fed).contains("usage"));
  EXPECT_TRUE(sys::Exists(JobDir(fed) + "/usage.json"));

  std::string metrics = Request(port_, "GET", "/metrics").body;
  EXPECT_NE(metrics.find("zavik_job_limits_enforced{hierarchy=\"cgroup v"), std::string::npos);
  EXPECT_EQ(metrics.find("zavik_job_oom_kills_total 0\n"), std::string::npos) << metrics;

  auto shown = RunProgram({BinPath("zavikctl"), "jobs", "show", fed}, {"ZAVIK_CONFIG=" + config_});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"cpu_seconds\""), std::string::npos) << shown.out;
}

TEST_F(JobLimitsTest, OneThreadHoldsACpuBoundJobToOneCoreAndBigOutputsDoNotKillIt) {
  Mode("burn");
  std::string id = Submit(1, 512ull << 20);
  Json m = WaitEnd(id);
  EXPECT_EQ(m["status"], "completed") << m.dump();
  Json used = Usage(id);
  double ratio = used["cpu_seconds"].get<double>() / used["wall_seconds"].get<double>();
  EXPECT_LE(ratio, 1.2) << used.dump();
  EXPECT_GT(used["cpu_seconds"].get<double>(), 0) << used.dump();

  // 400 MB written through the page cache of a job limited to 128 MiB.
  Mode("big");
  id = Submit(1, 128ull << 20);
  m = WaitEnd(id);
  EXPECT_EQ(m["status"], "completed") << m.dump();
  EXPECT_EQ(Usage(id)["oom_kills"], 0);
  EXPECT_EQ(std::filesystem::file_size(JobDir(id) + "/" + m["output_file"].get<std::string>()),
            400000000u);
}

TEST_F(JobLimitsTest, CancelAndARestartAfterKillEndTheWholeTree) {
  Mode("tree");
  std::string id = Submit(1, 256ull << 20);
  // The job's own shell and its grandchild in a session of its own.
  ASSERT_TRUE(Eventually([&] { return ProcessesMentioning(JobDir(id)).size() >= 2; }, 30s))
      << daemon_->Log();
  EXPECT_EQ(Request(port_, "POST", "/v1/jobs/" + id + "/cancel").status, 200);
  EXPECT_EQ(WaitEnd(id)["status"], "cancelled");
  EXPECT_TRUE(ProcessesMentioning(JobDir(id)).empty())
      << Describe(ProcessesMentioning(JobDir(id)));

  id = Submit(1, 256ull << 20);
  // Apptainer (the script), its child and the grandchild in its session.
  ASSERT_TRUE(Eventually([&] { return ProcessesMentioning(JobDir(id)).size() >= 3; }, 30s))
      << daemon_->Log();
  daemon_->Stop(SIGKILL);
  // Apptainer dies with the daemon; what it started lives on until the
  // next start ends it.
  EXPECT_FALSE(ProcessesMentioning(JobDir(id)).empty());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_TRUE(ProcessesMentioning(JobDir(id)).empty())
      << Describe(ProcessesMentioning(JobDir(id)));
  Json m = Status(id);
  EXPECT_EQ(m["status"], "failed");
  EXPECT_EQ(m["error"], "daemon restarted during job execution");
}

// The number in a control file, 0 when it cannot be read.
uint64_t ControlNumber(const std::string& path) {
  std::string text = ReadFileOrEmpty(path);
  size_t at = text.find_first_of("0123456789");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at));
}

// Whether pid names a process that has not ended (a zombie has).
bool Alive(pid_t pid) {
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Kills what a failed run of the test leaves in a job's group, so a bomb
// outlives no test, and removes the group.
class GroupSweeper {
 public:
  explicit GroupSweeper(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}
  ~GroupSweeper() {
    for (int round = 0; round < 500; ++round) {
      bool any = false;
      for (const auto& dir : dirs_) {
        for (const std::string& pid : Fields(ReadFileOrEmpty(dir + "/cgroup.procs"))) {
          any = true;
          ::kill(std::stoi(pid), SIGKILL);
        }
      }
      if (!any) break;
      std::this_thread::sleep_for(10ms);
    }
    for (const auto& dir : dirs_) ::rmdir(dir.c_str());
  }

 private:
  std::vector<std::string> dirs_;
};

// A job forking without end stays at the node's task limit; the node keeps
// answering, takes another job and cancels the bomb, leaving nothing.
TEST_F(JobLimitsTest, AForkBombIsHeldToTheTaskLimitAndTheNodeKeepsServing) {
  if (daemon_->Log().find("tasks not limited") != std::string::npos) {
    GTEST_SKIP() << "tasks are not limited here: " << daemon_->Log();
  }
  const std::string limited = "at most " + std::to_string(kTaskLimit) + " tasks per job";
  ASSERT_NE(daemon_->Log().find(limited), std::string::npos) << daemon_->Log();
  Mode("forkbomb");
  std::string id = Submit(1, 256ull << 20);
  const std::string pids = GroupDir("pids", id), memory = GroupDir("memory", id);
  ASSERT_FALSE(pids.empty()) << daemon_->Log();
  GroupSweeper sweeper({pids, memory});
  // The bomb has reached its limit once forks are refused.
  ASSERT_TRUE(Eventually([&] { return ControlNumber(pids + "/pids.events") > 0; }, 30s))
      << pids << "\n" << daemon_->Log();
  EXPECT_TRUE(sys::Exists(memory + "/memory.max") || sys::Exists(memory + "/memory.limit_in_bytes"))
      << memory;
  std::vector<pid_t> bomb;
  for (const std::string& pid : Fields(ReadFileOrEmpty(pids + "/cgroup.procs"))) {
    bomb.push_back(std::stoi(pid));
  }
  EXPECT_GT(bomb.size(), kTaskLimit / 2u);

  // Meanwhile the node answers, and queues another job.
  Mode("outputs");
  for (int i = 0; i < 5; ++i) {
    EXPECT_LE(ControlNumber(pids + "/pids.current"), static_cast<uint64_t>(kTaskLimit));
    auto listed = Request(port_, "GET", "/v1/jobs");
    EXPECT_EQ(listed.status, 200) << listed.body;
  }
  std::string next = Submit(1, 256ull << 20);

  // Its cancel is answered; the node's overseer may have ended it first.
  const std::string reason = "task limit: the job tried to run more than " +
                             std::to_string(kTaskLimit) + " tasks (processes and threads) at once";
  auto cancelled = Request(port_, "POST", "/v1/jobs/" + id + "/cancel");
  EXPECT_EQ(cancelled.status, cancelled.body.find(reason) == std::string::npos ? 200 : 409)
      << cancelled.body;
  Json end = WaitEnd(id);
  if (end["status"] != "cancelled") {
    EXPECT_EQ(end.value("error", ""), reason) << end.dump();
  }
  EXPECT_TRUE(Eventually([&] { return !sys::Exists(pids) && !sys::Exists(memory); }, 10s))
      << "the group is left: " << ReadFileOrEmpty(pids + "/cgroup.procs");
  EXPECT_TRUE(std::none_of(bomb.begin(), bomb.end(), Alive));
  EXPECT_EQ(WaitEnd(next)["status"], "completed");

  // Left alone, a bomb is ended by the node, saying why.
  Mode("forkbomb");
  std::string alone = Submit(1, 256ull << 20);
  GroupSweeper again({GroupDir("pids", alone), GroupDir("memory", alone)});
  end = WaitEnd(alone);
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end.value("error", ""), reason) << end.dump();
  EXPECT_TRUE(Eventually([&] { return !sys::Exists(GroupDir("pids", alone)); }, 10s));
  EXPECT_NE(daemon_->Log().find("job " + alone + ": ended by the node: " + reason),
            std::string::npos)
      << daemon_->Log();
}

TEST_F(JobLimitsTest, WithoutAUsableHierarchyJobsRunAndTheNodeSaysSo) {
  daemon_->Stop(SIGTERM);
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"ZAVIK_CGROUP_ROOT=" + dir_.Sub("no-cgroups")}));
  std::string log = daemon_->Log();
  const std::string warning = "warning: job limits are not enforced";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "one warning";
  EXPECT_NE(Request(port_, "GET", "/metrics")
                .body.find("zavik_job_limits_enforced{hierarchy=\"not enforced\"} 0"),
            std::string::npos);

  // A usage file the job wrote itself is not taken for the daemon's.
  Mode("forge");
  std::string id = Submit(1, 256ull << 20);
  EXPECT_EQ(WaitEnd(id)["status"], "completed");
  auto usage = Request(port_, "GET", "/v1/jobs/" + id + "/usage");
  EXPECT_EQ(usage.status, 404) << usage.body;
  EXPECT_NE(usage.body.find("did not run with its limits enforced"), std::string::npos);
}

}  // namespace
}  // namespace zavik::testing
