/*
 * Computes SHA-256 through OpenSSL's EVP interface in three shapes: a read loop over an open
 * descriptor, an incremental object on the caller's thread, and a pipe with its own worker thread.
 * In the pipe, buffers circulate from the free list to the caller, through the queue to the
 * worker, and back. One mutex guards both lists and the flags, and one condition variable serves
 * the waits on either side.
 */
#include "sys/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace zavik::sys {

namespace {

Result<std::string> digestOf(int fd, const std::string& path) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256 {}: cannot start digest", path);
  }
  constexpr size_t kBufferSize = 1 << 20;
  auto buf = std::make_unique<unsigned char[]>(kBufferSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBufferSize);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure; the read is tried
      // again.
      if (errno == EINTR) continue;
      return Unexpected(ErrnoError(errno, "read " + path));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) {
      return Fail("sha256 {}: digest update failed", path);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return Fail("sha256 {}: digest final failed", path);
  }
  std::string hex;
  hex.reserve(2 * len);
  // Two digits per byte, with a leading zero: 0x0a gives "0a", so 32 bytes make 64 digits.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

Result<std::string> FileSHA256(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Unexpected(fd.error());
  return digestOf(fd->get(), path);
}

Result<std::string> FileSHA256(const Directory& dir, std::string_view name) {
  auto fd = OpenFile(dir, name, O_RDONLY);
  if (!fd) return Unexpected(fd.error());
  return digestOf(fd->get(), dir.PathOf(name));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), EVP_sha256(), nullptr);
}

void Sha256::Free::operator()(void* ctx) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), data.data(), data.size());
}

std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), digest, &n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string SHA256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Hex();
}

Sha256Pipe::Sha256Pipe() {
  for (size_t i = 0; i < kBuffers; ++i) {
    storage_.push_back(std::make_unique<char[]>(kBufferBytes));
    free_.push_back(storage_.back().get());
  }
  // The free list is filled above without the lock, which is sound only while no worker exists, so
  // the thread starts last.
  thread_ = std::thread([this] { run(); });
}

Sha256Pipe::~Sha256Pipe() {
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

char* Sha256Pipe::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !free_.empty(); });
  char* buf = free_.back();
  free_.pop_back();
  return buf;
}

void Sha256Pipe::Hash(char* buf, size_t n) {
  {
    std::lock_guard lock(mu_);
    queued_.emplace_back(buf, n);
  }
  // Take, Finish and the worker wait on the same variable for different conditions, so waking just
  // one could wake the wrong one.
  cv_.notify_all();
}

void Sha256Pipe::Return(char* buf) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(buf);
  }
  cv_.notify_all();
}

Result<std::string> Sha256Pipe::Finish() {
  std::unique_lock lock(mu_);
  finishing_ = true;
  cv_.notify_all();
  // An empty queue alone is not the end: the worker may still be hashing a buffer or have yet to
  // finalise. digest_ turns non-empty only after the final step.
  cv_.wait(lock, [&] { return queued_.empty() && !busy_ && !digest_.empty() || failed_; });
  if (failed_) return Fail("sha256: digest failed");
  return digest_;
}

void Sha256Pipe::run() {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !queued_.empty() || finishing_; });
    // finishing_ ends the loop only once the queue is drained, so buffers queued before Finish are
    // still hashed.
    if (queued_.empty()) break;
    auto [buf, n] = queued_.front();
    queued_.pop_front();
    busy_ = true;
    // Hashing runs unlocked so that the caller can take and queue buffers meanwhile; busy_ marks
    // the one in hand.
    lock.unlock();
    ok = ok && EVP_DigestUpdate(ctx.get(), buf, n) == 1;
    lock.lock();
    busy_ = false;
    // Recycled even after a failed update, so a caller blocked in Take wakes; the failure surfaces
    // in Finish.
    free_.push_back(buf);
    cv_.notify_all();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1;
  if (!ok) {
    failed_ = true;
  } else {
    for (unsigned int i = 0; i < len; ++i) digest_ += fmt::format("{:02x}", digest[i]);
  }
  cv_.notify_all();
}

}  // namespace zavik::sys
