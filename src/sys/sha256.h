// SHA-256 digests of files, written as 64 lower-case hexadecimal digits.
//
// Files are streamed through the digest in 1 MiB reads, so any size is
// hashed in constant memory. Safe to call from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sys/file.h"

namespace zavik::sys {

// The digest of the whole file at path (symbolic links are followed),
// opened with OpenFile, so only a regular file is read. Errors: OpenFile's
// ("open PATH: ...", IsNotFound() for a missing file), "read PATH: ...",
// and "sha256 PATH: ..." when the digest itself fails.
Result<std::string> FileSHA256(const std::string& path);
// The digest of the file name in dir, opened with OpenFile (a symbolic
// link, a FIFO and the like refused).
Result<std::string> FileSHA256(const Directory& dir, std::string_view name);

// A digest fed in pieces on the caller's thread.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  // The digest of everything fed, as 64 lower-case hexadecimal digits.
  // Call once.
  std::string Hex();

 private:
  struct Free {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, Free> ctx_;
};

// The digest of data, as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

// The digest of a stream that the caller reads and writes elsewhere, taken
// on a thread of its own so that hashing overlaps with the caller's work.
// The caller takes a buffer, fills it, hands it back with Hash and must not
// touch it afterwards; buffers are reused once hashed, so memory stays at
// kBuffers * kBufferBytes. One caller thread at a time.
class Sha256Pipe {
 public:
  // Small enough that a buffer filled from a socket is still in the CPU's
  // cache when it is written out: with 1 MiB buffers the copy into the page
  // cache cost three times as much CPU.
  static constexpr size_t kBufferBytes = 256 << 10;
  static constexpr size_t kBuffers = 16;

  Sha256Pipe();
  ~Sha256Pipe();
  Sha256Pipe(const Sha256Pipe&) = delete;
  Sha256Pipe& operator=(const Sha256Pipe&) = delete;

  // A free buffer of kBufferBytes; waits while all are queued.
  char* Take();
  // Queues the first n bytes of a buffer from Take for hashing, in order.
  void Hash(char* buf, size_t n);
  // Gives back a buffer from Take unhashed.
  void Return(char* buf);
  // Waits for every queued buffer and returns the digest of all of them as
  // 64 lower-case hexadecimal digits. Call once.
  Result<std::string> Finish();

 private:
  void run();

  std::vector<std::unique_ptr<char[]>> storage_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::vector<char*> free_;
  std::deque<std::pair<char*, size_t>> queued_;
  bool finishing_ = false;
  bool busy_ = false;
  bool failed_ = false;
  std::string digest_;
  std::thread thread_;
};

}  // namespace zavik::sys
