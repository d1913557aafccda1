// Stopping the real zavik-server with everything in flight at once: a job
// running, a pull waiting for Apptainer, a heartbeat and a remote worker
// poll waiting for a backend that never answers, and an upload whose client
// has gone quiet mid-body. SIGTERM must end the daemon in order, within its
// 5-second grace and a little, with status 0; the job's processes are gone
// and its record, left "running", is failed by the next start.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "identity/credentials.h"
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
    "@r1\nACGTACGTACGTACGTACGTACGTACGTACGT\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n"
    "@r2\nTGCATGCATGCATGCATGCATGCATGCATGCA\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n";

// A backend on loopback that takes connections (the kernel completes them
// in the listen backlog) and never answers.
class SilentBackend {
 public:
  SilentBackend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentBackend() { ::close(fd_); }
  int port() const { return port_; }
  // True once a connection waits to be taken.
  bool Called() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(backend_.port(), 0);
    auto fs = LoopMount::Create({.size_bytes = 256ull << 20});
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
      ASSERT_TRUE(sys::MkdirAll(fs_->MountPoint() + "/" + role));
    }
    // The stand-in sleeps in every command while the file "slow" exists.
    JobTools tools = WriteJobTools(dir_);
    env_ = {"PATH=" + tools.bin + ":" + std::getenv("PATH")};
    std::string manifest = tools.manifest;
    port_ = FreePort();
    std::string cfg = Daemon::ConfigJson(port_, data(), ", \"tools_manifest\": \"" + manifest + "\"");
    cfg.replace(cfg.find("http://127.0.0.1:1\""), std::string("http://127.0.0.1:1").size(),
                "http://127.0.0.1:" + std::to_string(backend_.port()));
    config_ = dir_.Write("c.json", cfg);

    // Storage, policy and image first, before the node is paired.
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    ASSERT_EQ(Request(port_, "PUT", "/v1/storage",
                      "{\"path\": \"" + fs_->MountPoint() + "\"}").status, 200);
    auto policy = Request(port_, "PUT", "/v1/resources",
                          R"({"cpu_threads": 2, "memory_bytes": 4294967296, "storage_bytes": 67108864, "max_concurrent_jobs": 1})");
    ASSERT_EQ(policy.status, 200) << policy.body;
    ASSERT_EQ(Request(port_, "POST", "/v1/containers/fastp/pull").status, 200);
    ASSERT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Log();
    ASSERT_TRUE(identity::SaveCredentials(
        data(), identity::Credentials{.ServerID = "srv_1", .AccessToken = "token"}));
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop(SIGKILL);
    if (fs_) KillProcessesMentioning(fs_->MountPoint());
  }

  std::string data() const { return dir_.path() + "/data"; }
  void StartDaemon() {
    daemon_ = std::make_unique<Daemon>();
    daemon_->Start({BinPath("zavik-server"), "-config", config_}, env_);
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();
  }

  SilentBackend backend_;
  TempDir dir_;
  std::unique_ptr<LoopMount> fs_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::string> env_;
  std::string config_;
  int port_ = 0;
};

TEST_F(ShutdownTest, StopEndsEverythingInFlightWithinTheGrace) {
  dir_.Write("slow", "");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // The first beat and the first poll of the remote worker go out at start.
  ASSERT_TRUE(Eventually([&] { return backend_.Called(); }, 10s)) << daemon_->Log();

  auto submitted = Request(port_, "POST", "/v1/jobs/submit/fastp",
                           Multipart({{"threads", "", "1"},
                                      {"memory_bytes", "", "268435456"},
                                      {"storage_bytes", "", "4194304"},
                                      {"input", "reads.fastq", kFastq}}),
                           "Content-Type: multipart/form-data; boundary=zavikboundary\r\n");
  ASSERT_EQ(submitted.status, 202) << submitted.body;
  const std::string id = BodyJson(submitted).value("id", "");
  const std::string jobDir = fs_->MountPoint() + "/jobs/" + id;
  ASSERT_TRUE(Eventually([&] { return !ProcessesMentioning(jobDir).empty(); }, 30s))
      << daemon_->Log();

  int pull = Connect(port_);
  std::string head = "POST /v1/containers/fastp/pull HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(pull, head.data(), head.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(Eventually([&] { return !ProcessesMentioning(" pull ").empty(); }, 30s))
      << daemon_->Log();

  // An upload whose client sends part of the body, then nothing.
  int upload = Connect(port_);
  std::string part = "--zavikboundary\r\nContent-Disposition: form-data; name=\"input\"; "
                     "filename=\"big.fastq\"\r\n\r\n" + std::string(kFastq);
  std::string request = "POST /v1/jobs/submit/fastp HTTP/1.1\r\nHost: x\r\n"
                        "Content-Type: multipart/form-data; boundary=zavikboundary\r\n"
                        "Content-Length: 10000000\r\n\r\n" + part;
  ::send(upload, request.data(), request.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(500ms);

  auto stopped = std::chrono::steady_clock::now();
  int status = daemon_->Stop(SIGTERM, 30s);
  auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_EQ(status, 0) << daemon_->Log();
  EXPECT_LT(took, 8s) << "the grace is 5 s";
  std::string log = daemon_->Log();
  EXPECT_NE(log.find("received terminated, shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("zAvik Server stopped"), std::string::npos) << log;
  std::vector<pid_t> left = ProcessesMentioning(jobDir);
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the job left";
  ::close(pull);
  ::close(upload);

  std::filesystem::remove(dir_.path() + "/slow");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  Json m = BodyJson(Request(port_, "GET", "/v1/jobs/" + id + "/status"));
  EXPECT_EQ(m["status"], "failed") << m.dump();
  EXPECT_EQ(m["error"], "daemon restarted during job execution");
  EXPECT_EQ(daemon_->Stop(SIGTERM, 30s), 0) << daemon_->Log();
}

// A pairing started against a backend that never answers: the stop ends
// its backend call at once, as it ends the heartbeat's, rather than after
// the call's own time limit.
TEST_F(ShutdownTest, StopEndsAPairingCallAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto answer = std::async(std::launch::async, [&] {
    return Request(port_, "POST", "/v1/registration/start");
  });
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout) << daemon_->Log();

  auto stopped = std::chrono::steady_clock::now();
  int status = daemon_->Stop(SIGTERM, 30s);
  auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_EQ(status, 0) << daemon_->Log();
  EXPECT_LT(took, 3s) << "a stop ends every backend call at once";
  auto got = answer.get();
  EXPECT_EQ(got.status, 502) << got.body;
  EXPECT_EQ(ReadFileOrEmpty(data() + "/registration.json"), "");
}

}  // namespace
}  // namespace zavik::testing
