// An object store too slow to be useful, for tests of transfer limits: an
// HTTP server on a free loopback port that answers every request with 200
// and a body it sends one byte at a time, a byte per interval. Connections
// are served one after the other on a thread the server owns.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace zavik::backend::testing {

class TricklingServer {
 public:
  TricklingServer(std::string body, std::chrono::milliseconds interval);
  // Ends the connection being served and joins the thread.
  ~TricklingServer();
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string URL() const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  void serve(std::stop_token stop);

  const std::string body_;
  const std::chrono::milliseconds interval_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> connections_ = 0;
  std::jthread thread_;
};

}  // namespace zavik::backend::testing
