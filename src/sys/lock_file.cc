/*
 * Takes a write lock without waiting and then records the process ID in the file, where a caller
 * that is refused reads it back for its error message.
 */
#include "sys/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>

#include <fmt/format.h>

namespace zavik::sys {

Result<LockFile> LockFile::Acquire(const std::string& path) {
  // Opened without O_TRUNC: until the lock is held, the content belongs to the holder and names
  // it.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd.valid()) {
    if (errno == ELOOP) return Unexpected(SymlinkError(path));
    return Unexpected(ErrnoError(errno, "open " + path));
  }
  // An open file description lock: owned by this descriptor alone, so
  // neither another thread's open of the file nor a fork disturbs it.
  struct flock whole{};
  // Start and length stay 0, which covers the whole file however long it grows.
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &whole) != 0) {
    if (errno != EAGAIN && errno != EACCES) return Unexpected(ErrnoError(errno, "lock " + path));
    char buf[32] = {};
    ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    std::string pid;
    // Stops at the first non-digit, so "412\n" gives 412; an empty file or a failed read leaves
    // pid empty.
    for (ssize_t i = 0; i < n && std::isdigit(static_cast<unsigned char>(buf[i])); ++i) {
      pid.push_back(buf[i]);
    }
    std::string holder = pid.empty() ? "another process" : "process " + pid;
    return Unexpected(Error(fmt::format("{} is locked by {}", path, holder),
                            std::make_error_code(std::errc::operation_would_block)));
  }
  std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    return Unexpected(ErrnoError(errno, "write " + path));
  }
  return LockFile(std::move(fd));
}

bool LockFile::IsHeld(const Error& e) { return e.Is(std::errc::operation_would_block); }

}  // namespace zavik::sys
