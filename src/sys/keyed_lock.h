// A lock per key: at most one holder of a key at a time, while holders of
// other keys go on. Keys cost memory only while held.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

namespace zavik::sys {

class KeyedLock {
 public:
  // Holds a key until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->release(key_);
    }

   private:
    friend class KeyedLock;
    Guard(KeyedLock* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedLock* owner_;
    std::string key_;
  };

  // Waits until nobody holds key, then holds it. Nothing when stop was
  // requested first.
  std::optional<Guard> Lock(const std::string& key, std::stop_token stop = {});

 private:
  void release(const std::string& key);

  std::mutex mu_;  // guards held_
  std::condition_variable_any cv_;
  std::set<std::string> held_;
};

}  // namespace zavik::sys
