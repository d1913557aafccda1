#include "base/thread_set.h"

#include <system_error>
#include <utility>
#include <vector>

namespace zavik {

ThreadSet::ThreadSet(size_t max) : max_(max) {}

ThreadSet::~ThreadSet() {
  Close();
  StopAll();
  JoinAll();
}

bool ThreadSet::Start(std::string key, Work work, std::stop_token with) {
  std::lock_guard lock(mu_);
  if (closed_ || threads_.size() >= max_) return false;
  if (!key.empty() && findLocked(key) != threads_.end()) return false;
  auto it = threads_.emplace(threads_.end());
  it->key = std::move(key);
  entry* self = &*it;
  try {
    // The thread marks its entry under mu_, which is held until the entry
    // has its thread.
    it->thread = std::jthread([this, self, stop = it->stop, with, work = std::move(work)]() mutable {
      {
        std::stop_callback alsoWith(with, [&stop] { stop.request_stop(); });
        std::exchange(work, nullptr)(stop.get_token());
      }
      std::lock_guard ended(mu_);
      self->ended = true;
    });
  } catch (const std::system_error&) {
    threads_.erase(it);
    return false;
  }
  return true;
}

size_t ThreadSet::ReapEnded() {
  std::list<entry> ended;
  {
    std::lock_guard lock(mu_);
    ended = takeLocked(true);
  }
  // Joined without the lock: an ended thread may still be returning.
  for (auto& e : ended) e.thread.join();
  return ended.size();
}

bool ThreadSet::RequestStop(const std::string& key) {
  std::stop_source stop;
  {
    std::lock_guard lock(mu_);
    auto it = findLocked(key);
    if (key.empty() || it == threads_.end()) return false;
    stop = it->stop;
  }
  stop.request_stop();
  return true;
}

void ThreadSet::StopAll() {
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : threads_) stops.push_back(e.stop);
  }
  for (auto& stop : stops) stop.request_stop();
}

void ThreadSet::JoinAll() {
  std::list<entry> all;
  {
    std::lock_guard lock(mu_);
    all = takeLocked(false);
  }
  for (auto& e : all) e.thread.join();
}

void ThreadSet::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

size_t ThreadSet::Size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

bool ThreadSet::Contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return !key.empty() && findLocked(key) != threads_.end();
}

bool ThreadSet::Running(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = findLocked(key);
  return !key.empty() && it != threads_.end() && !it->ended;
}

std::list<ThreadSet::entry>::const_iterator ThreadSet::findLocked(const std::string& key) const {
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->key == key) return it;
  }
  return threads_.end();
}

std::list<ThreadSet::entry> ThreadSet::takeLocked(bool only_ended) {
  std::list<entry> taken;
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    // Spliced, not moved: a running thread still points at its entry.
    if (!only_ended || it->ended) taken.splice(taken.end(), threads_, it);
    it = next;
  }
  return taken;
}

}  // namespace zavik
