// The HTTP server against clients that misbehave the ways an attacker's
// would: trickled heads, crowds of connections, stalled and abandoned
// bodies, pipelining, and clients that leave while their request runs.
#include "api/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/raw_http.h"

namespace zavik::api {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::ReadResponse;
using Clock = std::chrono::steady_clock;

// Reads until the server closes the connection (or 10 s pass); everything
// received.
std::string readUntilClosed(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string all;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

void sendAll(int fd, const std::string& data) { ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits) {
    Router r;
    r.Handle("GET", "/health", [](Request&, Response& res) { res.SetContent("ok\n", "text/plain"); },
             /*quick=*/true);
    r.Handle("POST", "/upload", [this](Request& req, Response& res) {
      std::string body;
      char buf[65536];
      for (;;) {
        auto n = req.body->Read(buf, sizeof buf);
        if (!n) {
          record(n.error().message());
          return WritePlainText(res, 400, n.error().message());
        }
        if (*n == 0) break;
        body.append(buf, *n);
      }
      record("read " + std::to_string(body.size()));
      res.SetContent(body, "application/octet-stream");
    });
    r.Handle("POST", "/refuse", [](Request&, Response& res) { WritePlainText(res, 400, "no\n"); });
    r.Handle("POST", "/wait", [this](Request& req, Response& res) {
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any cv;
      bool gone = cv.wait_for(lock, req.disconnected, 20s, [] { return false; });
      (void)gone;
      record(req.disconnected.stop_requested() ? "client gone" : "time out");
      res.SetContent("waited\n", "text/plain");
    });
    server_ = std::make_unique<HttpServer>(std::move(r), limits);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    port_ = server_->port();
    serving_ = std::jthread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Shutdown(5s);
      serving_.join();
    }
  }

  void record(std::string what) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(what));
    cv_.notify_all();
  }
  // The next event a handler recorded, or "" after 15 s.
  std::string nextEvent() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 15s, [&] { return !events_.empty(); })) return "";
    std::string e = events_.front();
    events_.erase(events_.begin());
    return e;
  }
  // Milliseconds GET /health takes on a new connection (-1: no 200).
  long long healthMillis() {
    auto start = Clock::now();
    auto res = testing::Request(port_, "GET", "/health");
    if (res.status != 200) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  std::unique_ptr<HttpServer> server_;
  std::jthread serving_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

TEST_F(HttpServerTest, TrickledHeadIsCutAtItsDeadlineWhileOthersAreServed) {
  Start({.header = 2s});
  int fd = Connect(port_);
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a');
  auto start = Clock::now();
  bool cut = false;
  for (char c : head) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    EXPECT_GE(healthMillis(), 0);
    EXPECT_LT(healthMillis(), 500);
    char probe;
    if (::recv(fd, &probe, 1, MSG_DONTWAIT) == 0) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  auto took = Clock::now() - start;
  EXPECT_TRUE(cut);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  ::close(fd);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitWaitAndNothingStarves) {
  Start({.header = 1s, .max_connections = 8});
  std::vector<int> crowd;
  for (int i = 0; i < 24; ++i) crowd.push_back(Connect(port_));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(server_->Connections(), 8u);
  // Silent connections are dropped at the head deadline, so a real request
  // gets its turn within a few of them.
  long long ms = healthMillis();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 8000);
  for (int fd : crowd) ::close(fd);
  EXPECT_GE(healthMillis(), 0);
}

TEST_F(HttpServerTest, PipelinedRequestsEachGetTheirAnswerAndEscapesReachTheRouter) {
  Start({});
  int fd = Connect(port_);
  sendAll(fd,
          "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
          "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /nope%0a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = readUntilClosed(fd);
  ::close(fd);
  EXPECT_EQ(count(all, "HTTP/1.1 200 OK\r\n"), 2u) << all;
  EXPECT_EQ(count(all, "Content-Length: 3\r\n"), 2u) << all;  // HEAD too, without the body
  EXPECT_EQ(count(all, "ok\n"), 1u) << all;
  EXPECT_NE(all.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("404 page not found\n")) << all;

  // A malformed head, and one too large, end the connection with an answer.
  EXPECT_EQ(testing::SendRaw(port_, "garbage\r\n\r\n").status, 400);
  EXPECT_EQ(testing::SendRaw(port_, "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n").status,
            431);
  // Bodies the server never reads are refused before they are sent.
  EXPECT_EQ(testing::SendRaw(port_, "GET /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n").status,
            413);
}

TEST_F(HttpServerTest, BodiesChunkedOrAfterContinueOrAfterAPause) {
  Start({.header = 1s});
  auto chunked = testing::SendRaw(port_,
                                  "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                  "Connection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "hello world");
  EXPECT_EQ(nextEvent(), "read 11");

  // "100 Continue" comes only when the handler reads; then the body.
  int fd = Connect(port_);
  sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
              "Connection: close\r\n\r\n");
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  // A pause longer than the head's limit inside a body is fine.
  sendAll(fd, "ab");
  std::this_thread::sleep_for(1500ms);
  sendAll(fd, "cd");
  EXPECT_EQ(ReadResponse(fd).body, "abcd");
  ::close(fd);
  EXPECT_EQ(nextEvent(), "read 4");
}

TEST_F(HttpServerTest, StalledBodyIsAbortedAndRefusedBodyIsNotRead) {
  Start({.body_stall = 1s});
  int fd = Connect(port_);
  sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                  std::string(5000, 'x'));
  auto start = Clock::now();
  EXPECT_EQ(nextEvent(), "read request body: no data for 1 seconds");
  EXPECT_LT(Clock::now() - start, 3s);
  std::string answer = readUntilClosed(fd);  // then the connection ends
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  ::close(fd);

  // A refusal is answered at once; the rest of the announced gigabyte is
  // never waited for, and the connection closes.
  fd = Connect(port_);
  sendAll(fd, "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n" +
                  std::string(100000, 'x'));
  start = Clock::now();
  answer = readUntilClosed(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_LT(Clock::now() - start, 4s);
  ::close(fd);
}

TEST_F(HttpServerTest, ClientThatLeavesStopsItsHandler) {
  Start({});
  int fd = Connect(port_);
  sendAll(fd, "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  auto start = Clock::now();
  ::close(fd);
  EXPECT_EQ(nextEvent(), "client gone");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_GE(healthMillis(), 0);
}

}  // namespace
}  // namespace zavik::api
