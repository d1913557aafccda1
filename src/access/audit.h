// The audit trail of the local API: one JSON line per request that changes
// something, in "audit.log" in the data directory.
//
// A line holds the time, the caller (on the socket the uid, gid and pid the
// kernel vouches for; on TCP the client's address and whether it showed the
// API token), the method, the path without its query, and the status:
//   {"time":"2026-12-15T10:00:00Z","caller":{"via":"socket","uid":1000,
//    "gid":1000,"pid":4242},"method":"POST","path":"/v1/jobs","status":201}
// Never a body, a header or a token. The file has mode 0640; when a line
// would take it past max_bytes it becomes "audit.log.1" (the older ones
// move up to ".N", the oldest dropped) and a new file is begun.
//
// The file holds whole lines only: a line the disk takes only in part is
// cut back off, so the next line starts where it would have. A file moved
// or removed from under the trail (logrotate, an administrator) is noticed
// before the next line, which goes to a new "audit.log".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"
#include "http/http.h"
#include "sys/clock.h"

namespace zavik::access {

inline constexpr char kAuditFile[] = "audit.log";

class AuditLog {
 public:
  struct Options {
    uint64_t max_bytes = 10 << 20;
    int keep = 5;  // rotated files kept besides the current one
  };

  AuditLog(std::string dir, sys::Clock& clock, Options options);
  AuditLog(std::string dir, sys::Clock& clock) : AuditLog(std::move(dir), clock, Options{}) {}
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Opens (creating) the file; the daemon calls it at start, so a data
  // directory where it cannot be written stops the start.
  Result<void> Open();

  // Appends the line of one answered request, to the file now at the path
  // (made again when it is gone). A line that cannot be written whole
  // leaves nothing of itself. A failure is logged once (and again once
  // writing works after failing), never thrown: the request has already
  // been served.
  void Record(const http::Request& req, bool token_shown, int status);

 private:
  Result<void> append(const std::string& line);
  Result<void> rotate();
  Result<void> openLocked();
  bool pathStillOpenLocked() const;
  Result<void> writeWholeLocked(const std::string& line);

  const std::string path_;
  sys::Clock& clock_;
  const Options options_;

  std::mutex mu_;  // guards fd_, dev_, ino_, size_ and failing_, and the file
  int fd_ = -1;
  dev_t dev_ = 0;  // the identity of the open file
  ino_t ino_ = 0;
  uint64_t size_ = 0;
  bool failing_ = false;
};

}  // namespace zavik::access
