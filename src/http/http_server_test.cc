// The HTTP server against clients that misbehave the ways an attacker's
// would: trickled heads, crowds of connections, stalled and abandoned
// bodies, pipelining, and clients that leave while their request runs.
#include "http/http_server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http/respond.h"
#include "testing/raw_http.h"

namespace zavik::http {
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

// Clients that each send a request head and then their body a piece at a
// time, all from one thread, until destroyed. A client the server answers
// or closes is counted as cut off and, when asked, starts over on a new
// connection.
class Trickle {
 public:
  Trickle(int port, int clients, std::string piece, std::chrono::milliseconds every, bool again)
      : port_(port), piece_(std::move(piece)) {
    thread_ = std::jthread([=, this](std::stop_token stop) {
      std::vector<int> fds;
      for (int i = 0; i < clients; ++i) fds.push_back(open());
      std::mutex mu;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        for (int& fd : fds) {
          if (fd < 0) continue;
          char buf[4096];
          ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          bool cut = n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          if (!cut) {
            cut = ::send(fd, piece_.data(), piece_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                  errno != EAGAIN && errno != EWOULDBLOCK;
            if (!cut) sent_ += piece_.size();
          }
          if (cut) {
            if (n > 0) {
              std::lock_guard lock(answers_mu_);
              answers_.emplace_back(buf, static_cast<size_t>(n));
            }
            ::close(fd);
            ++cut_;
            fd = again ? open() : -1;
          }
        }
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, every, [] { return false; });
      }
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    });
  }

  // Connections the server answered or closed so far.
  int Cut() const { return cut_; }
  // Body bytes sent so far.
  size_t Sent() const { return sent_; }
  // The start of each answer the server gave a cut-off client.
  std::vector<std::string> Answers() {
    std::lock_guard lock(answers_mu_);
    return answers_;
  }

 private:
  int open() {
    int fd = Connect(port_);
    if (fd >= 0) sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
    return fd;
  }

  const int port_;
  const std::string piece_;
  std::atomic<int> cut_{0};
  std::atomic<size_t> sent_{0};
  std::mutex answers_mu_;
  std::vector<std::string> answers_;
  std::jthread thread_;  // last: stopped and joined first
};

// A request on a new connection, given up after `limit` (status 0 then).
testing::HttpResponse requestWithin(int port, const std::string& raw, std::chrono::seconds limit) {
  int fd = Connect(port);
  if (fd < 0) return {};
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sendAll(fd, raw);
  auto res = ReadResponse(fd);
  ::close(fd);
  return res;
}

testing::HttpResponse requestWithin10s(int port, const std::string& raw) {
  return requestWithin(port, raw, 10s);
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
    r.Handle("PUT", "/json", [this](Request& req, Response& res) {
      ++json_entered_;
      auto doc = ReadJSON(req);
      if (!doc) {
        record(doc.error().message());
        return WriteError(res, 400, "invalid JSON: " + doc.error().message());
      }
      WriteJSON(res, 200, *doc);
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
  std::atomic<int> json_entered_{0};  // PUT /json handlers begun
};

// Bytes the process's heap holds for the program now, over every arena.
size_t heapInUse() {
  auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A JSON PUT head announcing a body that does not follow.
constexpr char kJsonHead[] =
    "PUT /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    "Content-Length: 1000000\r\n\r\n";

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
  Start({.header = 1s, .max_connections = 8, .max_open_connections = 8});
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

// Past the grace, Shutdown cuts off what still runs (a handler waiting for
// its client, a body that stalls) and returns only once their handlers have
// ended: what they recorded is there when it returns.
TEST_F(HttpServerTest, ShutdownCutsWhatOutlastsTheGraceAndJoinsTheHandlers) {
  Start({});
  int waiting = Connect(port_);
  sendAll(waiting, "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  int uploading = Connect(port_);
  sendAll(uploading, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                         std::string(5000, 'x'));
  std::this_thread::sleep_for(300ms);
  auto start = Clock::now();
  EXPECT_FALSE(server_->Shutdown(500ms));
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mu_);
    ended = events_;
  }
  EXPECT_LT(Clock::now() - start, 10s);  // the wait alone would take 20 s
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"client gone", "unexpected EOF"}));
  serving_.join();
  server_.reset();
  ::close(waiting);
  ::close(uploading);
}

TEST_F(HttpServerTest, BodySlowerThanTheMinimumRateIsCutAfterTheGrace) {
  Start({.body_grace = 1s, .body_min_rate = 1000});
  // 50 bytes/s: cut once the grace and the few bytes' due are used up.
  Trickle slow(port_, 1, std::string(10, 'x'), 200ms, /*again=*/false);
  EXPECT_EQ(nextEvent(), "read request body: slower than 1000 bytes/s");
  EXPECT_GE(slow.Sent(), 40u);  // not before the grace: 5 pieces in a second
  for (int i = 0; i < 100 && slow.Cut() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(slow.Answers().size(), 1u);
  EXPECT_TRUE(slow.Answers()[0].starts_with("HTTP/1.1 400 ")) << slow.Answers()[0];

  // 3,000 bytes/s, for longer than the grace, in small pieces: untouched.
  int fd = Connect(port_);
  sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 7500\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 25; ++i) {
    sendAll(fd, std::string(300, 'a' + i % 26));
    std::this_thread::sleep_for(100ms);
  }
  auto res = ReadResponse(fd);
  ::close(fd);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), 7500u);
  EXPECT_EQ(nextEvent(), "read 7500");
}

TEST_F(HttpServerTest, SlowBodiesThatFillEverySlotMakeRoomForOthers) {
  // The grace outlasts the test: only the making of room lets others in.
  Start({.body_grace = 60s, .body_min_rate = 1000, .max_connections = 8});
  // Twelve clients at 4 bytes/s that come back when cut off: more than
  // the slots, all the time.
  Trickle flood(port_, 12, "x", 250ms, /*again=*/true);
  std::this_thread::sleep_for(1500ms);  // the bodies fall a second behind

  auto health = requestWithin10s(port_, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health.status, 200);
  const std::string body(20000, 'b');
  auto upload = requestWithin10s(port_, "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                        "Content-Length: 20000\r\n\r\n" + body);
  EXPECT_EQ(upload.status, 200);
  EXPECT_TRUE(upload.body == body) << upload.body.size() << " bytes back";

  // A slow but real upload, 4,000 bytes/s, is never the one cut off.
  int fd = Connect(port_);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 6000\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 30; ++i) {
    sendAll(fd, std::string(200, 'c'));
    std::this_thread::sleep_for(50ms);
  }
  auto real = ReadResponse(fd);
  ::close(fd);
  EXPECT_EQ(real.status, 200);
  EXPECT_TRUE(real.body == std::string(6000, 'c')) << real.body.size() << " bytes back";

  EXPECT_GT(flood.Cut(), 0);
  bool told = false;
  for (const auto& a : flood.Answers()) {
    told = told || a.find("slower than 1000 bytes/s while the server is full") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

// Five times the handler slots in trickled bodies that come back at once
// when cut off or turned away: the connections they keep opening never
// keep a quick request on a new connection from being read and answered.
TEST_F(HttpServerTest, QuickRequestsGetInPastACrowdThatOutnumbersTheSlots) {
  Start({.header = 1s, .body_grace = 60s, .body_min_rate = 1000, .max_connections = 8});
  Trickle flood(port_, 40, "x", 250ms, /*again=*/true);
  std::this_thread::sleep_for(1500ms);  // slots taken, the rest waiting for one
  for (int i = 0; i < 8; ++i) {
    auto health = requestWithin(port_, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1s);
    EXPECT_EQ(health.status, 200) << "try " << i;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GT(flood.Cut(), 0);
  EXPECT_GT(server_->Connections(), 8u);
}

TEST_F(HttpServerTest, KeepAliveConnectionsGiveWayWhenTheSlotsRunOut) {
  Start({.max_connections = 4, .max_open_connections = 4});
  std::vector<int> kept;
  for (int i = 0; i < 4; ++i) {
    int fd = Connect(port_);
    sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ReadResponse(fd).status, 200);
    kept.push_back(fd);
  }
  EXPECT_EQ(requestWithin10s(port_, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status,
            200);
  int closed = 0;
  for (int fd : kept) {
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    if (::recv(fd, &c, 1, 0) == 0) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 1);
}

// Requests closer together than `idle` keep a connection for longer than
// `idle` in all; then it is closed once `idle` passes without one.
TEST_F(HttpServerTest, KeepAliveConnectionLastsWhileRequestsComeWithinIdle) {
  Start({.idle = 1500ms});
  int fd = Connect(port_);
  for (int i = 0; i < 5; ++i) {
    sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ReadResponse(fd).status, 200) << i;
    std::this_thread::sleep_for(500ms);
  }
  auto start = Clock::now();
  EXPECT_EQ(readUntilClosed(fd), "");
  EXPECT_LT(Clock::now() - start, 9s);  // closed, not given up on after 10 s
  ::close(fd);
}

// A head that stops half-way on a kept connection is held to `header`, not
// to the far longer `idle` of the wait before it.
TEST_F(HttpServerTest, HalfAHeadOnAKeptConnectionGetsTheHeadersLimit) {
  Start({.header = 1s, .idle = 30s});
  int fd = Connect(port_);
  sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadResponse(fd).status, 200);
  sendAll(fd, "GET /health HTTP/1.1\r\n");
  auto start = Clock::now();
  EXPECT_EQ(readUntilClosed(fd), "");
  EXPECT_LT(Clock::now() - start, 10s);  // closed, and long before idle
  ::close(fd);
}


TEST_F(HttpServerTest, JsonBodyTrickledUnderTheMinimumRateIsCutWithItsReason) {
  Start({.body_grace = 500ms, .body_min_rate = 1000});
  int fd = Connect(port_);
  sendAll(fd, "PUT /json HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  std::jthread trickle([fd](std::stop_token stop) {
    for (int i = 0; i < 50 && !stop.stop_requested(); ++i) {
      if (::send(fd, " ", 1, MSG_NOSIGNAL) < 0) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  auto start = Clock::now();
  auto res = ReadResponse(fd);
  EXPECT_LT(Clock::now() - start, 3s);
  trickle.request_stop();
  trickle.join();
  ::close(fd);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"invalid JSON: read request body: slower than 1000 bytes/s\"}\n");
  EXPECT_EQ(res.Header("Connection"), "close");
}

TEST_F(HttpServerTest, JsonHeadsWithoutTheirBodiesReserveNoBuffer) {
  Start({});
  constexpr int kClients = 32;
  size_t before = heapInUse();
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(Connect(port_));
    sendAll(fds.back(), std::string(kJsonHead) + "{");
  }
  for (int i = 0; i < 200 && json_entered_ < kClients; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(json_entered_, kClients);
  std::this_thread::sleep_for(300ms);  // every handler is in its read
  size_t grown = heapInUse() - std::min(before, heapInUse());
  // A connection, its head and its handler take some KiB; a buffer of the
  // announced size, or of the 1 MiB limit, would be 32 MiB here.
  EXPECT_LT(grown, size_t{kClients} * (128 << 10)) << grown << " bytes";
  for (int fd : fds) ::close(fd);
}

TEST_F(HttpServerTest, SlowJsonBodiesInEverySlotDelayButDoNotTurnAwayOthers) {
  // Every slot is taken by a body too young to be cut when the ordinary
  // request comes: it waits until one falls a second behind.
  Start({.body_grace = 60s, .body_min_rate = 1000, .max_connections = 16});
  std::vector<int> crowd;
  for (int i = 0; i < 16; ++i) {
    crowd.push_back(Connect(port_));
    sendAll(crowd.back(), kJsonHead);
  }
  for (int i = 0; i < 200 && json_entered_ < 16; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(json_entered_, 16);

  auto put = requestWithin10s(port_, "PUT /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                     "Content-Length: 9\r\n\r\n{\"a\": 1}\n");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "{\"a\":1}\n");
  auto health = requestWithin10s(port_, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health.status, 200);
  // The one cut off to make room is told why.
  EXPECT_EQ(nextEvent(), "read request body: slower than 1000 bytes/s while the server is full");
  for (int fd : crowd) ::close(fd);
}

}  // namespace
}  // namespace zavik::http
