// The bridge between an upload that arrives on the request's thread and a
// consumer that reads it on another: a bounded queue of chunks, so a file of
// any size passes through in constant memory.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "jobengine/engine.h"

namespace zavik::api {

class UploadStream : public jobengine::InputStream {
 public:
  // The producer blocks while this many bytes wait to be read.
  static constexpr size_t kMaxBuffered = 8 << 20;

  // Producer: queues a chunk. False when the consumer has gone away.
  bool Push(const char* data, size_t len);
  // Producer: the upload ended; the consumer sees the end after the data.
  void Close();
  // Producer: the upload broke off; the consumer's next read fails.
  void Fail(const std::string& message);
  // Consumer: it reads no more; producers are released.
  void Abandon();

  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;  // guarded by mu_
  size_t offset_ = 0;               // read position in chunks_.front()
  size_t buffered_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
  std::optional<std::string> failure_;
};

}  // namespace zavik::api
