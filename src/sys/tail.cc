/*
 * Reads the last bytes of a file with positioned reads: both entry points open it, then share one
 * helper that fixes the range from the size and fills a string.
 */
#include "sys/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace zavik::sys {

namespace {

Result<std::string> tailOf(int fd, const std::string& path, int64_t maxBytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Unexpected(ErrnoError(errno, "stat " + path));

  const int64_t size = std::max<int64_t>(st.st_size, 0);
  // With 1000 bytes in the file and maxBytes 300, want is 300 and start 700; with maxBytes 5000
  // the range is the whole file, from 0.
  const int64_t want = std::clamp<int64_t>(maxBytes, 0, size);
  const int64_t start = size - want;

  std::string out(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got,
                        static_cast<off_t>(start + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Once some bytes are in, an error ends the loop and those bytes are returned.
      if (got == 0) return Unexpected(ErrnoError(errno, "read " + path));
      break;
    }
    if (n == 0) break;  // the file was cut short after it was opened
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

Result<std::string> ReadTail(const std::string& path, int64_t maxBytes) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Unexpected(fd.error());
  return tailOf(fd->get(), path, maxBytes);
}

Result<std::string> ReadTail(const Directory& dir, std::string_view name, int64_t maxBytes) {
  auto fd = OpenFile(dir, name, O_RDONLY);
  if (!fd) return Unexpected(fd.error());
  return tailOf(fd->get(), dir.PathOf(name), maxBytes);
}

}  // namespace zavik::sys
