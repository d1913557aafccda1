/*
 * Reads and writes control files with plain system calls and picks numbers out of their text.
 * Failures come back as errors that name the path, with errno saved before close can overwrite it.
 * A symbolic link as the last path component is refused.
 */
#include "cgroups/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/strings.h"

namespace zavik::cgroups {

Result<std::string> ReadControl(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Unexpected(ErrnoError(errno, "open " + path));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Unexpected(ErrnoError(e, "read " + path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after appending: exactly 1048576 bytes still pass, and the text overshoots by at
    // most one buffer.
    if (text.size() > kMaxControlFileBytes) {
      ::close(fd);
      return Fail("read {}: file is larger than {} bytes", path, kMaxControlFileBytes);
    }
  }
  ::close(fd);
  return text;
}

Result<void> WriteControl(const std::string& path, std::string_view value) {
  // O_CREAT lets the same code work on a plain directory, as the tests use.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Unexpected(ErrnoError(errno, fmt::format("write {} to {}", value, path)));
  ssize_t n;
  do {
    n = ::write(fd, value.data(), value.size());
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  // A short write is an error, not continued, since the kernel would take the rest as a separate
  // value. It sets no errno, hence EIO.
  if (n != static_cast<ssize_t>(value.size())) {
    return Unexpected(ErrnoError(n < 0 ? e : EIO, fmt::format("write {} to {}", value, path)));
  }
  return {};
}

// The space after the key must match too: "oom_kill" skips "oom_kill_disable 0" and takes 1 from
// "oom_kill 1". A line whose number is malformed or overflows is passed over.
std::optional<uint64_t> KeyedValue(std::string_view text, std::string_view key) {
  for (const std::string& whole : Split(text, '\n')) {
    std::string_view line = whole;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') continue;
    std::string_view number = TrimSpace(line.substr(key.size() + 1));
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec == std::errc() && end == number.data() + number.size()) return v;
  }
  return std::nullopt;
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace zavik::cgroups
