#include "agent/agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "backend/testing/fake_backend.h"
#include "base/json.h"
#include "identity/credentials.h"
#include "metrics/metrics.h"
#include "resources/resources.h"
#include "sys/file.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zavik::agent {
namespace {

using backend::testing::FakeBackend;
using namespace std::chrono_literals;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    cfg_.DataDir = root_ + "/data";
    cfg_.ToolsManifest = root_ + "/tools.json";
    cfg_.APIBaseURL = backend_.URL();
    // Below the minimum on purpose, so the period test can see it raised.
    cfg_.HeartbeatSeconds = 3;
    ASSERT_TRUE(sys::MkdirAll(cfg_.DataDir));
    ASSERT_TRUE(sys::WriteFileAtomic(
        cfg_.ToolsManifest,
        R"({"version":1,"tools":[{"id":"fastp","name":"fastp","enabled":true,"executables":["fastp"]}]})"));
  }

  void registerNode(const std::string& token = "secret-token") {
    ASSERT_TRUE(identity::SaveCredentials(
        cfg_.DataDir, identity::Credentials{.ServerID = "srv_1", .AccessToken = token}));
  }
  // The log lines of one beat.
  std::string beat() {
    ::testing::internal::CaptureStderr();
    // A new Agent for every beat: whatever carries over from one to the next must come from the
    // data directory.
    Agent(cfg_, "0.5.1", sys::Env{.clock = &clock_}).HeartbeatOnce();
    return ::testing::internal::GetCapturedStderr();
  }

  FakeBackend backend_;
  testing::FakeClock clock_;
  config::Config cfg_;
  testing::TempDir tmp_{"agent"};
  std::string root_;
};

TEST_F(AgentTest, SilentUntilRegistered) {
  EXPECT_EQ(beat(), "");
  EXPECT_TRUE(backend_.Requests().empty());
  // An empty token can be saved but is refused on loading. Unlike missing credentials, which are
  // silent, this gives a log line, and still nothing is sent.
  registerNode("");
  EXPECT_NE(beat().find("heartbeat: credentials: invalid credentials\n"), std::string::npos);
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(AgentTest, BeatCarriesTheNodeAndItsToken) {
  registerNode();
  backend_.On("POST", "/v1/servers/heartbeat", 200, R"({"ok":true})");
  EXPECT_EQ(beat(), "");
  auto sent = backend_.Requests("POST", "/v1/servers/heartbeat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer secret-token");
  Json body = *ParseJson(sent[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // Compares the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"server_id", "device_id", "agent_version", "status",
                                            "hardware", "resource_policy", "tools",
                                            "container_runtimes", "time"}));
  EXPECT_EQ(body["server_id"], "srv_1");
  EXPECT_EQ(body["status"], "online");
  EXPECT_EQ(body["agent_version"], "0.5.1");
  EXPECT_EQ(body["time"], "2030-01-01T00:00:00Z");  // the agent's clock
  EXPECT_EQ(body["tools"][0]["tool"]["id"], "fastp");
  // The time of the accepted beat, by the agent's clock, for monitoring.
  auto& last = metrics::Global().LastHeartbeatUnixNanos;
  // The metric is a count of nanoseconds, turned back into a Time to compare with the clock.
  EXPECT_EQ(Time(std::chrono::nanoseconds(last.load())), clock_.Now());

  // Cleared so that the refused beat below would show if it stored a time.
  last = 0;
  backend_.On("POST", "/v1/servers/heartbeat", 401, "{\"error\":\"unauthorized\"}\n");
  std::string log = beat();
  EXPECT_EQ(last.load(), 0);  // a refused beat is not a successful one
  EXPECT_NE(log.find("heartbeat: backend unavailable: backend HTTP 401: {\"error\":\"unauthorized\"}\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
}

TEST_F(AgentTest, PushedPolicyIsAdoptedOnlyWhenItFits) {
  registerNode();
  const std::string file = cfg_.DataDir + "/resources.json";
  backend_.On("POST", "/v1/servers/heartbeat", 200,
              R"({"ok":true,"resource_policy":{"configured":true,"cpu_threads":1,)"
              R"("memory_bytes":1099511627776000,"storage_bytes":1,"max_concurrent_jobs":1}})");
  std::string log = beat();
  EXPECT_NE(log.find("heartbeat: rejected backend resource policy: "), std::string::npos) << log;
  EXPECT_FALSE(sys::Exists(file));

  backend_.On("POST", "/v1/servers/heartbeat", 200,
              R"({"ok":false,"resource_policy":{"configured":true,"cpu_threads":1,)"
              R"("memory_bytes":1024,"storage_bytes":1,"max_concurrent_jobs":1}})");
  log = beat();
  EXPECT_NE(log.find("heartbeat: adopted the backend's resource policy: 1 thread, 1 KiB memory, 1 "
                     "B storage, at most 1 job\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(beat(), "");  // the same policy again: nothing changed, nothing logged
  auto stored = resources::Load(cfg_.DataDir);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Configured);
  EXPECT_EQ(stored->MemoryBytes, 1024u);
}

TEST_F(AgentTest, BeatsOnTheRaisedPeriod) {
  registerNode();
  backend_.On("POST", "/v1/servers/heartbeat", 200, R"({"ok":true})");
  Agent agent(cfg_, "0.5.1", sys::Env{.clock = &clock_});
  EXPECT_EQ(agent.Period(), 10s);  // 3 s is raised
  std::jthread loop([&](std::stop_token stop) { agent.RunHeartbeat(stop); });
  // Once the loop sleeps on the clock the first beat is over, so the count below cannot change
  // under the test.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(backend_.Requests().size(), 1u);  // the first beat at once
  // One second short of the period: the loop must still be asleep and no request sent.
  clock_.Advance(9s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(backend_.Requests().size(), 1u);
  // Completes the 10 seconds, which sets off the second beat.
  clock_.Advance(1s);
  ASSERT_TRUE(backend_.WaitForRequests(2));
  // Waits for the second beat to end, so that the stop meets a sleeping loop and not a call in
  // progress.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(backend_.Requests().size(), 2u);
}

// A backend that takes the connection and never answers holds a beat no
// longer than the stop: the loop returns at once, not at the call's own
// time limit.
TEST_F(AgentTest, StopEndsABeatWaitingForTheBackend) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback only. The port is left at zero, so the kernel picks a free one, which getsockname
  // reads back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  cfg_.APIBaseURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  registerNode();

  Agent agent(cfg_, "0.5.1", sys::Env{.clock = &clock_});
  ::testing::internal::CaptureStderr();
  std::jthread loop([&](std::stop_token stop) { agent.RunHeartbeat(stop); });
  pollfd waiting{listener, POLLIN, 0};
  // Without this wait the stop could come before the beat has reached the backend, and the test
  // would prove nothing.
  ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);  // the beat has connected
  // Held open without an answer, so that only the stop can end the call early.
  int held = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // Real time, since the fake clock stands still here.
  auto stopped = std::chrono::steady_clock::now();
  loop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);  // the call's limit is 15 s
  std::string log = ::testing::internal::GetCapturedStderr();
  // The interrupted call is logged like any other failed one, which shows that the beat was really
  // in it.
  EXPECT_NE(log.find("heartbeat: backend unavailable: "), std::string::npos) << log;
  ::close(held);
  ::close(listener);
}

}  // namespace
}  // namespace zavik::agent
