// The local API's shared behaviour, seen through the real zavik-server.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/daemon.h"
#include "testing/raw_http.h"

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
  // An escaped line break is one more character of a segment: the route's
  // handler or the router's 404 answers, as for any other character.
  auto newline = Request(port_, "GET", "/v1/jobs/a%0ab");
  EXPECT_EQ(newline.status, 400);
  EXPECT_EQ(newline.body, "{\"error\":\"jobs storage is not ready/verified\"}\n");
  EXPECT_EQ(Request(port_, "GET", "/nope%0a").body, "404 page not found\n");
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
  // A client that trickles its head one byte a second is cut off once the
  // head has taken 5 seconds, and /health answers at once all along.
  int slow = Connect(port_);
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: yes\r\n";
  auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (char c : head) {
    char probe;
    if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1 || ::recv(slow, &probe, 1, MSG_DONTWAIT) == 0) {
      cut = true;
      break;
    }
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Request(port_, "GET", "/health").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(cut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7500));
  ::close(slow);
  EXPECT_TRUE(daemon_->Running());
}

// More silent connections than the server takes at once: it neither
// crashes nor stops answering; a request waits at most about one head
// deadline for its turn.
TEST_F(ApiCoreTest, ACrowdOfSilentConnectionsDoesNotTakeTheApiOffline) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 1300u) << "needs 1300 open files";
  std::vector<int> crowd;
  for (int i = 0; i < 1200; ++i) {
    int fd = Connect(port_);
    if (fd >= 0) crowd.push_back(fd);
  }
  EXPECT_GT(crowd.size(), 1100u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Request(port_, "GET", "/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  for (int fd : crowd) ::close(fd);
  EXPECT_EQ(Request(port_, "GET", "/health").status, 200);
  EXPECT_TRUE(daemon_->Running());
}

}  // namespace
}  // namespace zavik::testing
