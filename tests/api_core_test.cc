// The local API's shared behaviour, seen through the real zavik-server.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/raw_http.h"

namespace zavik::testing {
namespace {

class ApiCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    port_ = FreePort();
    // The data directory is never created: /health needs none.
    std::string cfg =
        dir_->Write("c.json", Daemon::ConfigJson(port_, dir_->path() + "/no/such/data"));
    daemon_ = new Daemon();
    daemon_->Start({BinPath("zavik-server"), "-config", cfg});
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(daemon_->Stop(SIGTERM), 0);
    delete daemon_;
    delete dir_;
  }
  static TempDir* dir_;
  static Daemon* daemon_;
  static int port_;
};
TempDir* ApiCoreTest::dir_;
Daemon* ApiCoreTest::daemon_;
int ApiCoreTest::port_;

TEST_F(ApiCoreTest, HealthShapeAndKeyOrder) {
  auto res = Request(port_, "GET", "/health");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  std::regex shape(
      R"(^\{"service":"zavik-server","status":"ok","time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z","version":"0\.5\.1"\}\n$)");
  EXPECT_TRUE(std::regex_match(res.body, shape)) << res.body;

  auto head = Request(port_, "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
}

TEST_F(ApiCoreTest, RouterAnswers) {
  auto post = Request(port_, "POST", "/health");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method Not Allowed\n");
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");

  for (const char* path : {"/nope", "/health/", "/v1/jobs/"}) {
    auto res = Request(port_, "GET", path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
  }
  // "a%2Fb" is one segment whose value "a/b" the job lookup then refuses.
  auto escaped = Request(port_, "GET", "/v1/jobs/a%2Fb");
  EXPECT_EQ(escaped.status, 400);
  EXPECT_EQ(escaped.body, "{\"error\":\"invalid job id\"}\n");
  auto redirect = Request(port_, "GET", "//health");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/health");
  auto trace = Request(port_, "TRACE", "/health");
  EXPECT_NE(trace.status, 200);
}

TEST_F(ApiCoreTest, BadClientsNeverStopTheServer) {
  // Malformed request lines and oversized headers.
  EXPECT_EQ(SendRaw(port_, "garbage\r\n\r\n").status, 400);
  EXPECT_EQ(SendRaw(port_, "GET /health HTTP/9.9 extra\r\n\r\n").status, 400);
  std::string huge = "GET /health HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  EXPECT_NE(SendRaw(port_, huge).status, 200);
  // A body announced but cut off by a disconnect.
  {
    int fd = Connect(port_);
    std::string head = "PUT /v1/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  // Clients that trickle their headers, each holding a connection.
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    int fd = Connect(port_);
    ::send(fd, "GET /heal", 9, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Request(port_, "GET", "/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // The header limit closes a connection that stalls for 5 seconds.
  char buf[64];
  timeval tv{8, 0};
  ::setsockopt(slow[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto wait_start = std::chrono::steady_clock::now();
  ssize_t n = ::recv(slow[0], buf, sizeof buf, 0);
  EXPECT_LE(n, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - wait_start, std::chrono::milliseconds(7500));
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(Request(port_, "GET", "/health").status, 200);
  EXPECT_TRUE(daemon_->Running());
}

}  // namespace
}  // namespace zavik::testing
