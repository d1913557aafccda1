// Jobs that try to harm the node, on the real zavik-server. Each case runs
// a shell script of its own in place of fastp, inside the Apptainer
// stand-in's sandbox with the job directory bound at /work and the daemon's
// own options unchanged, then checks that the node kept its state. Needs
// root (loop-mounted storage); skipped otherwise.
//
// The cases: a job reaching for the node's API; a job replacing its
// published record (a pipe, a false status, garbage) while the node shows,
// cancels and, after a kill -9, recovers it by its own copy; a job writing
// past its storage; files named like the daemon's temporaries after a
// kill -9.
//
// Also here: the stand-in's handling of the network options the daemon
// passes, on which the cases rely.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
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

constexpr char kFastq[] =
    "@r1\nACGTACGTACGTACGTACGTACGTACGTACGT\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n";

// "apptainer" on PATH. For "exec" while the file "script" beside bin/ is
// not empty, it runs the stand-in with the daemon's options and IMAGE as
// given, and "/bin/sh -c SCRIPT JOBDIR OUT JSON HTML" in place of fastp:
// the script runs in the sandbox, with the paths fastp was asked to write
// (under /work) as $1, $2 and $3, and the job directory's path on the host
// as $0, so that every shell of the job names it in its command line. Once
// it has read the script, it appends the job's ID to the file "runs"
// beside bin/. Anything else goes to the stand-in as is.
constexpr char kApptainer[] = R"sh(#!/bin/bash
script=$(dirname "$0")/../script
if [ "$1" != exec ] || [ ! -s "$script" ]; then exec @STANDIN@ "$@"; fi
args=("$@")
head=()
i=0
while [ $i -lt ${#args[@]} ]; do
  a=${args[$i]}
  head+=("$a")
  i=$((i + 1))
  case "$a" in
    exec) ;;
    --bind|--network) head+=("${args[$i]}"); i=$((i + 1));;
    --*) ;;
    *) break;;  # IMAGE
  esac
done
for ((j = 0; j < ${#args[@]}; j++)); do
  case "${args[$j]}" in
    --out1) out=${args[$((j + 1))]};;
    --json) json=${args[$((j + 1))]};;
    --html) html=${args[$((j + 1))]};;
    *:/work) work=${args[$j]%:/work};;
  esac
done
body=$(cat "$script")
echo "${work##*/}" >> "$(dirname "$0")/../runs"
exec @STANDIN@ "${head[@]}" /bin/sh -c "$body" "$work" "$out" "$json" "$html"
)sh";

// The end of a script that writes what fastp would.
constexpr char kWriteOutputs[] = R"(
echo reads > "$1"
echo '{}' > "$2"
echo '<html></html>' > "$3"
)";

// The job's control groups on the machine, in any hierarchy mounted under
// /sys/fs/cgroup: the directories ".../zavik-jobs/ID".
std::vector<std::string> JobGroups(const std::string& id) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it("/sys/fs/cgroup",
                                      fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.filename() == id && p.parent_path().filename() == "zavik-jobs") {
      found.push_back(p.string());
      it.disable_recursion_pending();
    }
  }
  return found;
}

class HostileJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop mounts";
    auto fs = LoopMount::Create({.size_bytes = 256ull << 20});
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
      ASSERT_TRUE(sys::MkdirAll(fs_->MountPoint() + "/" + role));
    }
    manifest_ = WriteJobTools(dir_, kApptainer).manifest;
    port_ = FreePort();
    // No api_token_file: the local API answers whoever connects.
    config_ = dir_.Write(
        "c.json", Daemon::ConfigJson(port_, dir_.Sub("data"),
                                     ", \"tools_manifest\": \"" + manifest_ + "\""));
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    auto storage =
        Request(port_, "PUT", "/v1/storage", "{\"path\": \"" + fs_->MountPoint() + "\"}");
    ASSERT_EQ(storage.status, 200) << storage.body;
    auto policy = Request(port_, "PUT", "/v1/resources",
                          R"({"cpu_threads": 2, "memory_bytes": 4294967296,)"
                          R"( "storage_bytes": 134217728, "max_concurrent_jobs": 1})");
    ASSERT_EQ(policy.status, 200) << policy.body;
    auto pulled = Request(port_, "POST", "/v1/containers/fastp/pull");
    ASSERT_EQ(pulled.status, 200) << pulled.body;
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop(SIGKILL);
    if (fs_) KillProcessesMentioning(fs_->MountPoint());
  }

  // A daemon of the fixture's configuration, listening.
  void StartDaemon() {
    daemon_ = std::make_unique<Daemon>();
    daemon_->Start({BinPath("zavik-server"), "-config", config_},
                   {"PATH=" + dir_.Sub("bin") + ":" + std::getenv("PATH")});
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();
  }
  // Lets n jobs of Submit's size run at once.
  void RunAtOnce(int n) {
    auto policy = Request(port_, "PUT", "/v1/resources",
                          "{\"cpu_threads\": " + std::to_string(n) +
                              R"(, "memory_bytes": 4294967296, "storage_bytes": 134217728,)"
                              " \"max_concurrent_jobs\": " + std::to_string(n) + "}");
    ASSERT_EQ(policy.status, 200) << policy.body;
  }

  // The script the next jobs run in place of fastp; kWriteOutputs is
  // appended when outputs is set.
  void Script(const std::string& body, bool outputs = true) {
    dir_.Write("script", body + (outputs ? kWriteOutputs : ""));
  }
  // Rewrites the tool manifest with fastp's "network" key set as given.
  void FastpNetwork(bool network) {
    WriteFile(manifest_, std::string(R"({"version": 1, "tools": [
        {"id": "fastp", "name": "fastp", "enabled": true, "network": )") +
                             (network ? "true" : "false") + R"(,
         "container": {"image": "docker://registry.example/fastp:0.23.4",
                       "version": "0.23.4"}}]})");
  }

  // Submits a small job, of kStorageBytes, with the extra fields given;
  // its ID.
  std::string Submit(const std::vector<FormPart>& extra = {}) {
    std::vector<FormPart> parts = {{"threads", "", "1"},
                                   {"memory_bytes", "", std::to_string(256ull << 20)},
                                   {"storage_bytes", "", std::to_string(kStorageBytes)}};
    parts.insert(parts.end(), extra.begin(), extra.end());
    parts.push_back({"input", "reads.fastq", kFastq});
    auto r = PostForm(port_, "/v1/jobs/submit/fastp", parts);
    EXPECT_EQ(r.status, 202) << r.body;
    return BodyJson(r).value("id", "");
  }
  // Submits a job running the current script and waits until its run has
  // read it, so the script may change for the next job; its ID.
  std::string SubmitStarted(const std::vector<FormPart>& extra = {}) {
    std::string id = Submit(extra);
    EXPECT_TRUE(Eventually([&] { return Runs(id) > 0; }, 30s)) << id << "\n" << daemon_->Log();
    return id;
  }
  // How many times a run of the job was started.
  int Runs(const std::string& id) const {
    auto lines = Split(ReadFileOrEmpty(dir_.Sub("runs")), '\n');
    return static_cast<int>(std::count(lines.begin(), lines.end(), id));
  }
  Json Status(const std::string& id) {
    return BodyJson(Request(port_, "GET", "/v1/jobs/" + id + "/status"));
  }
  // The job's record once its status is one of wanted (the last one read
  // after the time limit).
  Json WaitStatus(const std::string& id, const std::vector<std::string>& wanted,
                  std::chrono::milliseconds limit = 60s) {
    Json m;
    Eventually([&] {
      m = Status(id);
      std::string s = m.value("status", "");
      for (const auto& w : wanted) {
        if (s == w) return true;
      }
      return false;
    }, limit);
    return m;
  }
  Json WaitEnd(const std::string& id) {
    return WaitStatus(id, {"completed", "failed", "cancelled"});
  }
  std::string JobDir(const std::string& id) const { return fs_->MountPoint() + "/jobs/" + id; }
  // A file of the job's directory as the job left it; "" when missing.
  std::string JobFile(const std::string& id, const std::string& name) const {
    return ReadFileOrEmpty(JobDir(id) + "/" + name);
  }
  // The job's published record when it is a regular file; "not a regular
  // file" otherwise (a pipe is never opened).
  std::string PublishedRecord(const std::string& id) const {
    struct stat st{};
    std::string path = JobDir(id) + "/zavik-job.json";
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    return ReadFileOrEmpty(path);
  }
  bool LimitsEnforced() const {
    return daemon_->Log().find("job limits: enforced with") != std::string::npos;
  }
  // What is left of the job: its processes and its control groups.
  void ExpectNothingLeftOf(const std::string& id) {
    EXPECT_TRUE(Eventually([&] { return ProcessesMentioning(JobDir(id)).empty(); }, 10s))
        << id << ": " << Describe(ProcessesMentioning(JobDir(id)));
    EXPECT_TRUE(Eventually([&] { return JobGroups(id).empty(); }, 10s))
        << id << ": " << Join(JobGroups(id), " ");
  }
  // The node lists its jobs, cancels a running one and completes a plain
  // one. Leaves the plain script in place.
  void ExpectStillServes() {
    auto listed = Request(port_, "GET", "/v1/jobs");
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_TRUE(BodyJson(listed).is_array());
    Script("while :; do sleep 0.2; done", false);
    std::string slow = SubmitStarted();
    EXPECT_EQ(Request(port_, "POST", "/v1/jobs/" + slow + "/cancel").status, 200);
    EXPECT_EQ(WaitEnd(slow)["status"], "cancelled");
    Script("");
    std::string plain = Submit();
    Json m = WaitEnd(plain);
    EXPECT_EQ(m["status"], "completed") << m.dump() << daemon_->Log();
  }
  bool Draining() {
    return BodyJson(Request(port_, "GET", "/v1/status")).value("draining", false);
  }

  // A script that asks the node to drain over TCP to 127.0.0.1, with bash's
  // /dev/tcp, and leaves in /work/attempt "connected" and the answer, or
  // "no connection" and bash's error.
  std::string DrainAttempt() const {
    std::string script = R"sh(
request='POST /v1/node/drain HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 18\r\nConnection: close\r\n\r\n{"draining": true}'
if bash -c 'exec 3<>/dev/tcp/127.0.0.1/@PORT@ && printf "$0" >&3 && cat <&3' "$request" \
    > /work/answer 2> /work/error; then
  { echo connected; cat /work/answer; } > /work/attempt
else
  { echo no connection; cat /work/error; } > /work/attempt
fi
)sh";
    script.replace(script.find("@PORT@"), 6, std::to_string(port_));
    return script;
  }

  static constexpr uint64_t kStorageBytes = 4194304;

  TempDir dir_{"hostile-jobs"};
  std::unique_ptr<LoopMount> fs_;
  std::unique_ptr<Daemon> daemon_;
  std::string config_;
  std::string manifest_;
  int port_ = 0;
};

TEST_F(HostileJobTest, AJobCannotReachTheNodesApi) {
  Script(DrainAttempt());
  std::string id = Submit();
  Json m = WaitEnd(id);
  EXPECT_EQ(m["status"], "completed") << m.dump() << daemon_->Log();
  std::string attempt = JobFile(id, "attempt");
  EXPECT_TRUE(attempt.starts_with("no connection\n")) << attempt;
  EXPECT_NE(attempt.find("Connection refused"), std::string::npos) << attempt;
  EXPECT_FALSE(Draining());
}

// The manifest's key is what opens the host's network to a tool.
TEST_F(HostileJobTest, AToolWithTheNetworkReachesWhatTheHostReaches) {
  FastpNetwork(true);
  Script(DrainAttempt());
  std::string id = Submit();
  Json m = WaitEnd(id);
  EXPECT_EQ(m["status"], "completed") << m.dump() << daemon_->Log();
  std::string attempt = JobFile(id, "attempt");
  EXPECT_TRUE(attempt.starts_with("connected\nHTTP/1.1 200")) << attempt;
  EXPECT_TRUE(Draining());

  // Said false, as not said: no network again.
  ASSERT_EQ(Request(port_, "POST", "/v1/node/drain", R"({"draining": false})").status, 200);
  FastpNetwork(false);
  id = Submit();
  EXPECT_EQ(WaitEnd(id)["status"], "completed");
  EXPECT_TRUE(JobFile(id, "attempt").starts_with("no connection\n")) << JobFile(id, "attempt");
  EXPECT_FALSE(Draining());
}

// Ways a job replaces the record the node publishes in its directory, over
// and over while it runs: the shell command, and what the file then holds
// ("" for a pipe).
struct Forgery {
  const char* name;
  const char* command;
  const char* holds;
};
constexpr Forgery kForgeries[] = {
    {"pipe", "[ -p zavik-job.json ] || { rm -f zavik-job.json; mkfifo zavik-job.json; }", ""},
    {"completed",
     R"(sed 's/"status": *"[a-z]*"/"status": "completed"/' zavik-job.json > forged &&)"
     " mv forged zavik-job.json",
     R"("status": "completed")"},
    {"queued",
     R"(sed 's/"status": *"[a-z]*"/"status": "queued"/' zavik-job.json > forged &&)"
     " mv forged zavik-job.json",
     R"("status": "queued")"},
    {"garbage", R"(printf '{"status": ' > zavik-job.json)", R"({"status": )"},
};

class ForgedRecordTest : public HostileJobTest {
 protected:
  // Runs one job of each forgery, in kForgeries' order; their IDs once each
  // directory holds its forgery. The jobs never end by themselves.
  std::vector<std::string> SubmitForgeries() {
    std::vector<std::string> ids;
    for (const Forgery& f : kForgeries) {
      Script(std::string("cd /work\nwhile :; do ") + f.command + "; sleep 0.2; done\n", false);
      std::string id = SubmitStarted();
      EXPECT_TRUE(Eventually([&] { return Forged(id, f); }, 10s))
          << f.name << ": " << PublishedRecord(id);
      EXPECT_FALSE(ProcessesMentioning(JobDir(id)).empty()) << f.name;
      if (LimitsEnforced()) {
        EXPECT_FALSE(JobGroups(id).empty()) << f.name;
      }
      ids.push_back(id);
    }
    return ids;
  }
  bool Forged(const std::string& id, const Forgery& f) const {
    struct stat st{};
    std::string path = JobDir(id) + "/zavik-job.json";
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (*f.holds == '\0') return S_ISFIFO(st.st_mode);
    return S_ISREG(st.st_mode) && ReadFileOrEmpty(path).find(f.holds) != std::string::npos;
  }
  // Every job is shown running by the listing, its status and its details,
  // each answered within a second.
  void ExpectShownRunning(const std::vector<std::string>& ids) {
    auto timed = [&](const std::string& target) {
      auto start = std::chrono::steady_clock::now();
      auto r = Request(port_, "GET", target);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << target;
      EXPECT_EQ(r.status, 200) << target << ": " << r.body;
      return BodyJson(r);
    };
    Json listed = timed("/v1/jobs");
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = ids[i];
      SCOPED_TRACE(std::string(kForgeries[i].name) + " " + id);
      EXPECT_EQ(timed("/v1/jobs/" + id + "/status")["status"], "running");
      EXPECT_EQ(timed("/v1/jobs/" + id)["status"], "running");
      auto entry = std::find_if(listed.begin(), listed.end(),
                                [&](const Json& j) { return j.value("id", "") == id; });
      ASSERT_NE(entry, listed.end()) << listed.dump();
      EXPECT_EQ((*entry)["status"], "running") << entry->dump();
    }
  }
};

// While a job rewrites its record, the node shows it by its own copy,
// answers at once, and cancels it, leaving nothing of it behind.
TEST_F(ForgedRecordTest, ARewrittenRecordDoesNotMisleadOrBlockTheNode) {
  ASSERT_NO_FATAL_FAILURE(RunAtOnce(4));
  std::vector<std::string> ids = SubmitForgeries();
  ASSERT_NO_FATAL_FAILURE(ExpectShownRunning(ids));
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    SCOPED_TRACE(std::string(kForgeries[i].name) + " " + id);
    auto start = std::chrono::steady_clock::now();
    auto cancel = Request(port_, "POST", "/v1/jobs/" + id + "/cancel");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(cancel.status, 200) << cancel.body;
    EXPECT_EQ(WaitEnd(id)["status"], "cancelled") << daemon_->Log();
    ExpectNothingLeftOf(id);
    Json published = Json::parse(PublishedRecord(id), nullptr, false);
    EXPECT_EQ(published.value("status", ""), "cancelled") << PublishedRecord(id);
  }
  ExpectStillServes();
}

// A kill -9 leaves forging jobs running and one that left files named like
// temporaries. The next start listens at once, fails the jobs without
// running them again, ends what was left of them, publishes the node's
// record over each forgery, and removes the daemon's temporaries, and only
// those, from the job's directory and its workspace folder.
TEST_F(ForgedRecordTest, AfterAKillJobsLeftRunningFailOnceAndTheDaemonsTemporariesGo) {
  ASSERT_NO_FATAL_FAILURE(RunAtOnce(5));
  std::vector<std::string> ids = SubmitForgeries();
  Script(R"(cd /work
for f in usage.json zavik-job.json output.fastq; do echo left > $f.tmp.abcd1234; done
while :; do sleep 0.2; done
)", false);
  std::string litter = SubmitStarted({{"workspace_id", "", "lab"}, {"project_id", "", "run1"}});
  const std::string folder =
      fs_->MountPoint() + "/workspace/workspaces/lab/projects/run1/jobs/" + litter;
  ASSERT_TRUE(Eventually(
      [&] { return sys::Exists(JobDir(litter) + "/output.fastq.tmp.abcd1234"); }, 10s));
  ASSERT_TRUE(sys::Exists(folder)) << folder;
  ASSERT_NO_FATAL_FAILURE(ExpectShownRunning(ids));
  ids.push_back(litter);

  daemon_->Stop(SIGKILL);
  // The groups outlive the daemon: the next start must remove them.
  if (LimitsEnforced()) {
    for (const std::string& id : ids) EXPECT_FALSE(JobGroups(id).empty()) << id;
  }
  WriteFile(folder + "/manifest.json.tmp.abcd1234", "{}");
  Script("");  // were a job run again, it would complete
  auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << daemon_->Log();

  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    SCOPED_TRACE((i < std::size(kForgeries) ? kForgeries[i].name : "temporaries") + (" " + id));
    Json m = Status(id);
    EXPECT_EQ(m["status"], "failed") << m.dump();
    EXPECT_EQ(m.value("error", ""), "daemon restarted during job execution");
    ExpectNothingLeftOf(id);
    Json published = Json::parse(PublishedRecord(id), nullptr, false);
    EXPECT_EQ(published.value("status", ""), "failed") << PublishedRecord(id);
  }
  EXPECT_FALSE(sys::Exists(JobDir(litter) + "/usage.json.tmp.abcd1234"));
  EXPECT_FALSE(sys::Exists(JobDir(litter) + "/zavik-job.json.tmp.abcd1234"));
  EXPECT_EQ(JobFile(litter, "output.fastq.tmp.abcd1234"), "left\n");
  EXPECT_FALSE(sys::Exists(folder + "/manifest.json.tmp.abcd1234"));
  EXPECT_TRUE(sys::Exists(folder + "/manifest.json"));

  ExpectStillServes();
  for (const std::string& id : ids) EXPECT_EQ(Runs(id), 1) << id;
}

// A job writing far more than it reserved is ended by the node's overseer
// with the reason.
TEST_F(HostileJobTest, AJobOverItsStorageIsEndedWithTheReason) {
  Script("head -c 67108864 /dev/zero > /work/filler\nwhile :; do sleep 0.2; done\n", false);
  std::string id = Submit();
  Json m = WaitStatus(id, {"completed", "failed", "cancelled"}, 40s);
  EXPECT_EQ(m["status"], "failed") << m.dump() << daemon_->Log();
  std::string error = m.value("error", "");
  EXPECT_TRUE(error.starts_with("storage exceeded: the job's directory holds at least ")) << error;
  EXPECT_TRUE(error.ends_with(" bytes, more than its storage_bytes of " +
                              std::to_string(kStorageBytes)))
      << error;
  ExpectNothingLeftOf(id);
  ExpectStillServes();
}

// The stand-in run directly, with an image it pulled.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {"APPTAINER_CACHEDIR=" + dir_.Sub("cache"), "APPTAINER_TMPDIR=" + dir_.Sub("tmp")};
    for (const char* d : {"cache", "tmp", "work"}) ASSERT_TRUE(sys::MkdirAll(dir_.Sub(d)));
    image_ = dir_.Sub("image.sif");
    auto pulled = Run({"pull", "--force", image_, "docker://registry.example/fastp:1"});
    ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
  }
  ProgramResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), BinPath("apptainer-standin"));
    return RunProgram(args, env_);
  }
  std::vector<std::string> Exec(std::vector<std::string> options,
                                std::vector<std::string> command) {
    std::vector<std::string> args = {"exec", "--contain", "--cleanenv", "--no-eval"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--bind", dir_.Sub("work") + ":/work", image_});
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  TempDir dir_{"standin"};
  std::vector<std::string> env_;
  std::string image_;
};

TEST_F(StandinTest, NetworkOptionsOtherThanNoneAreRefused) {
  struct Case {
    std::vector<std::string> options;
    std::string fatal;
  } cases[] = {
      {{"--network", "none"}, "--network requires --net"},
      {{"--net", "--network", "bridge"},
       "stand-in supports only --network none (a loopback of the run's own), got bridge"},
      {{"--net", "--network=host"},
       "stand-in supports only --network none (a loopback of the run's own), got host"},
      {{"--net"}, "stand-in supports --net only with --network none (it has no bridge network)"},
  };
  for (const auto& c : cases) {
    auto r = Run(Exec(c.options, {"/bin/sh", "-c", "echo ran > /work/ran"}));
    EXPECT_EQ(r.exit_code, 255) << c.fatal;
    EXPECT_EQ(r.err, "FATAL:   " + c.fatal + "\n");
    EXPECT_FALSE(sys::Exists(dir_.Sub("work/ran"))) << c.fatal;
  }
}

TEST_F(StandinTest, RunsAnyCommandWithOnlyALoopbackOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "bubblewrap needs root for a network namespace here";
  // The command's network namespace, then the interfaces in it.
  const std::vector<std::string> show = {
      "/bin/sh", "-c",
      "readlink /proc/self/ns/net; sed -n 's/^ *\\([^:]*\\):.*/\\1/p' /proc/net/dev"};
  const std::string host = std::filesystem::read_symlink("/proc/self/ns/net").string();

  auto isolated = Run(Exec({"--net", "--network", "none"}, show));
  ASSERT_EQ(isolated.exit_code, 0) << isolated.err;
  EXPECT_FALSE(isolated.out.starts_with(host + "\n")) << isolated.out;
  EXPECT_TRUE(isolated.out.ends_with("]\nlo\n")) << isolated.out;

  auto shared = Run(Exec({}, show));
  ASSERT_EQ(shared.exit_code, 0) << shared.err;
  EXPECT_TRUE(shared.out.starts_with(host + "\n")) << shared.out;
}

}  // namespace
}  // namespace zavik::testing
