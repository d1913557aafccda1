/*
 * Passes chunks from Push to Read under one mutex. Producer and consumer wait on the same
 * condition variable, so each change of state notifies all waiters.
 */
#include "api/upload.h"

#include <algorithm>
#include <cstring>

namespace zavik::api {

bool UploadStream::Push(const char* data, size_t len) {
  std::unique_lock lock(mu_);
  // The limit is tested before the chunk is added, so the queue can pass it by one chunk: with 1
  // byte of room left, a 64 KiB chunk still goes in.
  cv_.wait(lock, [&] { return buffered_ < kMaxBuffered || abandoned_; });
  if (abandoned_) return false;
  chunks_.emplace_back(data, len);
  buffered_ += len;
  cv_.notify_all();
  return true;
}

void UploadStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void UploadStream::Fail(const std::string& message) {
  std::lock_guard lock(mu_);
  failure_ = message;
  closed_ = true;
  cv_.notify_all();
}

void UploadStream::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  cv_.notify_all();
}

Result<size_t> UploadStream::Read(char* buf, size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !chunks_.empty() || closed_; });
  // The end or the failure shows only once the queue is empty, so data pushed before Close or Fail
  // is still delivered.
  if (chunks_.empty()) {
    if (failure_) return Unexpected(Error(*failure_));
    return size_t{0};
  }
  // Hand over everything already queued, up to n, so the consumer writes
  // in large pieces however small the chunks from the network are.
  size_t total = 0;
  while (total < n && !chunks_.empty()) {
    const std::string& front = chunks_.front();
    size_t take = std::min(n - total, front.size() - offset_);
    std::memcpy(buf + total, front.data() + offset_, take);
    offset_ += take;
    total += take;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
  }
  buffered_ -= total;
  cv_.notify_all();
  return total;
}

}  // namespace zavik::api
