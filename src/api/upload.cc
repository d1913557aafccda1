#include "api/upload.h"

#include <algorithm>
#include <cstring>

namespace zavik::api {

bool UploadStream::Push(const char* data, size_t len) {
  std::unique_lock lock(mu_);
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
  if (chunks_.empty()) {
    if (failure_) return Unexpected(Error(*failure_));
    return size_t{0};
  }
  const std::string& front = chunks_.front();
  size_t take = std::min(n, front.size() - offset_);
  std::memcpy(buf, front.data() + offset_, take);
  offset_ += take;
  buffered_ -= take;
  if (offset_ == front.size()) {
    chunks_.pop_front();
    offset_ = 0;
  }
  cv_.notify_all();
  return take;
}

}  // namespace zavik::api
