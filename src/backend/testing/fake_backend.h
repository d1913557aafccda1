// A network backend for tests: a real HTTP server on a free loopback port,
// in the test's own process, that records every request and answers what
// the test scripted for its method and path. Unscripted requests get 404.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/http_server.h"

namespace zavik::backend::testing {

class FakeBackend {
 public:
  struct Recorded {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::string path;   // as sent: percent-escapes are kept
    std::string query;
    http::Headers headers;
    std::string body;
  };
  // A handler may block (e.g. to play a backend that never answers).
  using Handler = std::function<void(const Recorded& req, http::Response& res)>;

  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "http://127.0.0.1:PORT"
  std::string URL() const;

  // Answers method + path (as sent, the query not considered) with status and body
  // (Content-Type application/json), every time until scripted again.
  void On(const std::string& method, const std::string& path, int status, std::string body);
  void On(const std::string& method, const std::string& path, Handler handler);

  // Every request so far, in arrival order.
  std::vector<Recorded> Requests() const;
  // Those of one method and path.
  std::vector<Recorded> Requests(const std::string& method, const std::string& path) const;
  // Waits (real time, up to timeout) until at least n requests have come.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  class Service;
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
};

}  // namespace zavik::backend::testing
