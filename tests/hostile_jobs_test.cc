// Jobs that try to harm the node, on the real zavik-server. Each case runs
// a shell script of its own in place of fastp, inside the Apptainer
// stand-in's sandbox with the job directory bound at /work and the daemon's
// own options unchanged, then checks that the node kept its state. Needs
// root (loop-mounted storage); skipped otherwise.
//
// Also here: the stand-in's handling of the network options the daemon
// passes, on which the cases rely.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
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
// given, and "/bin/sh -c SCRIPT hostile OUT JSON HTML" in place of fastp:
// the script runs in the sandbox, with the paths fastp was asked to write
// (under /work) as $1, $2 and $3. Anything else goes to the stand-in as is.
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
for ((j = i; j < ${#args[@]}; j++)); do
  case "${args[$j]}" in
    --out1) out=${args[$((j + 1))]};;
    --json) json=${args[$((j + 1))]};;
    --html) html=${args[$((j + 1))]};;
  esac
done
exec @STANDIN@ "${head[@]}" /bin/sh -c "$(cat "$script")" hostile "$out" "$json" "$html"
)sh";

// The end of a script that writes what fastp would.
constexpr char kWriteOutputs[] = R"(
echo reads > "$1"
echo '{}' > "$2"
echo '<html></html>' > "$3"
)";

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
    std::string config = dir_.Write(
        "c.json", Daemon::ConfigJson(port_, dir_.Sub("data"),
                                     ", \"tools_manifest\": \"" + manifest_ + "\""));
    daemon_ = std::make_unique<Daemon>();
    daemon_->Start({BinPath("zavik-server"), "-config", config},
                   {"PATH=" + dir_.Sub("bin") + ":" + std::getenv("PATH")});
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();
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

  // Submits a small job; its ID.
  std::string Submit() {
    auto r = Request(port_, "POST", "/v1/jobs/submit/fastp",
                     Multipart({{"threads", "", "1"},
                                {"memory_bytes", "", std::to_string(256ull << 20)},
                                {"storage_bytes", "", "4194304"},
                                {"input", "reads.fastq", kFastq}}),
                     "Content-Type: multipart/form-data; boundary=zavikboundary\r\n");
    EXPECT_EQ(r.status, 202) << r.body;
    return BodyJson(r).value("id", "");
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
  // A file of the job's directory as the job left it; "" when missing.
  std::string JobFile(const std::string& id, const std::string& name) const {
    return ReadFileOrEmpty(fs_->MountPoint() + "/jobs/" + id + "/" + name);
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

  TempDir dir_{"hostile-jobs"};
  std::unique_ptr<LoopMount> fs_;
  std::unique_ptr<Daemon> daemon_;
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
