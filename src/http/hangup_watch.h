// Tells a request's handler that its client went away: one thread waits on
// epoll for the peer of each watched socket to close, and stops the watch's
// stop source when it does. Internal to the http package.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zavik::http::internal {

class HangupWatch {
 public:
  HangupWatch();
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Watches fd until the returned guard is destroyed (which must happen
  // before fd is closed). The token stops once the peer has closed or reset
  // the connection. Safe for concurrent use.
  class Guard;
  std::unique_ptr<Guard> Watch(int fd, std::stop_token* token);
  // Stops the token of every watch, as if each peer had gone, and of every
  // later one. For the end of the server.
  void StopAll();

 private:
  void run(std::stop_token stop);
  void forget(uint64_t id, int fd);

  int epoll_ = -1;
  int wake_ = -1;  // eventfd that ends run
  std::mutex mu_;  // guards sources_, next_ and all_stopped_
  std::map<uint64_t, std::stop_source> sources_;
  bool all_stopped_ = false;
  uint64_t next_ = 1;
  std::jthread thread_;  // last: joined first
};

class HangupWatch::Guard {
 public:
  Guard(HangupWatch& owner, uint64_t id, int fd) : owner_(owner), id_(id), fd_(fd) {}
  ~Guard() { owner_.forget(id_, fd_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  HangupWatch& owner_;
  uint64_t id_;
  int fd_;
};

}  // namespace zavik::http::internal
