/*
 * Keeps the held keys in one set, which waiters watch through a shared condition variable.
 */
#include "sys/keyed_lock.h"

namespace zavik::sys {

std::optional<KeyedLock::Guard> KeyedLock::Lock(const std::string& key, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return !held_.contains(key); })) return std::nullopt;
  held_.insert(key);
  return Guard(this, key);
}

void KeyedLock::release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    held_.erase(key);
  }
  // notify_one could wake only a waiter for another key.
  cv_.notify_all();
}

}  // namespace zavik::sys
