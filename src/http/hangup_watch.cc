/*
 * Turns a peer's hang-up into a stopped token. Watch files a stop source under a fresh id and
 * gives epoll that id with the socket; run, on its own thread, looks a reported id up and stops
 * its source. A destroyed guard calls forget, after which a report already fetched finds no entry,
 * even if the descriptor number is in use again.
 */
#include "http/hangup_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zavik::http::internal {

HangupWatch::HangupWatch() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

HangupWatch::~HangupWatch() {
  // The stop is requested before the write, so that run, woken from its unlimited wait, skips id 0
  // and then finds the stop set.
  thread_.request_stop();
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
  ::close(epoll_);
}

std::unique_ptr<HangupWatch::Guard> HangupWatch::Watch(int fd, std::stop_token* token) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    std::stop_source source;
    *token = source.get_token();
    if (all_stopped_) source.request_stop();
    // Filed before epoll learns of fd: a hang-up reported at once already finds its source.
    sources_.emplace(id, std::move(source));
  }
  epoll_event ev{};
  // One report is enough: the stop source stays stopped.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  return std::make_unique<Guard>(*this, id, fd);
}

void HangupWatch::StopAll() {
  std::lock_guard lock(mu_);
  all_stopped_ = true;
  for (auto& [id, source] : sources_) source.request_stop();
}

void HangupWatch::forget(uint64_t id, int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mu_);
  sources_.erase(id);
}

void HangupWatch::run(std::stop_token stop) {
  epoll_event events[64];
  while (!stop.stop_requested()) {
    int n = ::epoll_wait(epoll_, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) continue;
      std::lock_guard lock(mu_);
      if (auto it = sources_.find(id); it != sources_.end()) it->second.request_stop();
    }
  }
}

}  // namespace zavik::http::internal
