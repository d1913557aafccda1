#include "access/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"

namespace zavik::access {

namespace {

// A path longer than this is cut: the line stays readable, the file small.
constexpr size_t kMaxPath = 2048;

// Whether the token was shown is written for TCP only, as the socket caller is known by its ids.
Json callerOf(const http::Peer& peer, bool token_shown) {
  if (peer.unix_socket) {
    return Json{{"via", "socket"}, {"uid", peer.uid}, {"gid", peer.gid}, {"pid", peer.pid}};
  }
  return Json{{"via", "tcp"}, {"address", peer.address}, {"token", token_shown}};
}

}  // namespace

AuditLog::AuditLog(std::string dir, sys::Clock& clock, Options options)
    : path_(dir + "/" + kAuditFile), clock_(clock), options_(options) {}

AuditLog::~AuditLog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> AuditLog::Open() {
  std::lock_guard lock(mu_);
  return openLocked();
}

Result<void> AuditLog::openLocked() {
  if (fd_ >= 0) return {};
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return Unexpected(ErrnoError(errno, "open " + path_));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open {}: not a regular file", path_);
  }
  // An older file keeps its mode unless it is looser than the trail's.
  if ((st.st_mode & 0027) != 0) ::fchmod(fd, st.st_mode & 0750);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

// One lstat per line: the path still names the file held open.
bool AuditLog::pathStillOpenLocked() const {
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0) return false;
  return st.st_dev == dev_ && st.st_ino == ino_;
}

// One O_APPEND write, completed when the kernel takes part of it; when the
// rest cannot be written the part is cut off again, so a full disk leaves
// no half line for the next one to be glued to.
Result<void> AuditLog::writeWholeLocked(const std::string& line) {
  size_t done = 0;
  off_t start = -1;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      if (done > 0 && ::ftruncate(fd_, start) != 0) {
        return Unexpected(ErrnoError(errno, fmt::format("cut back a part line of {}", path_)));
      }
      return Unexpected(ErrnoError(err, "write " + path_));
    }
    if (done == 0) {
      // With O_APPEND the line began where this first part ends, less it.
      off_t end = ::lseek(fd_, 0, SEEK_CUR);
      start = end < 0 ? static_cast<off_t>(size_) : end - n;
    }
    done += static_cast<size_t>(n);
  }
  off_t end = ::lseek(fd_, 0, SEEK_CUR);
  size_ = end < 0 ? size_ + line.size() : static_cast<uint64_t>(end);
  return {};
}

void AuditLog::Record(const http::Request& req, bool token_shown, int status) {
  std::string path(req.Path().substr(0, kMaxPath));
  Json line{{"time", FormatRFC3339(clock_.Now())},
            {"caller", callerOf(req.peer, token_shown)},
            {"method", req.method},
            {"path", path},
            {"status", status}};
  // Bytes of a path that are not UTF-8 are replaced, never dropped whole.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  Result<void> written;
  bool was_failing;
  {
    std::lock_guard lock(mu_);
    written = append(text);
    // Keeps the previous state while setting the new one, so a message appears only when writing
    // starts to fail or works again.
    was_failing = std::exchange(failing_, !written);
  }
  // Logged outside the lock: the log has a lock of its own.
  if (!written && !was_failing) {
    Logf("warning: audit trail: {}", written.error().message());
  } else if (written && was_failing) {
    Logf("audit trail: writing {} again", path_);
  }
}

Result<void> AuditLog::append(const std::string& line) {
  if (fd_ >= 0 && !pathStillOpenLocked()) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0 && size_ > 0 && size_ + line.size() > options_.max_bytes) {
    if (auto r = rotate(); !r) return r;
  }
  if (auto r = openLocked(); !r) return r;
  return writeWholeLocked(line);
}

Result<void> AuditLog::rotate() {
  ::close(fd_);
  // Marks the file as closed at once, so that the next append opens path_ again even if a rename
  // below fails.
  fd_ = -1;
  // Goes from the oldest down, so no file is overwritten before it has moved. With keep = 2, ".1"
  // replaces ".2", then the current file becomes ".1". Numbers not yet in use give ENOENT and are
  // passed over.
  for (int i = options_.keep; i >= 1; --i) {
    std::string from = i == 1 ? path_ : fmt::format("{}.{}", path_, i - 1);
    std::string to = fmt::format("{}.{}", path_, i);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return Unexpected(ErrnoError(errno, fmt::format("rename {} to {}", from, to)));
    }
  }
  // With nothing to keep, the loop does not run and the full file is deleted instead.
  if (options_.keep < 1) ::unlink(path_.c_str());
  return {};
}

}  // namespace zavik::access
