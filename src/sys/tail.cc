#include "sys/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace zavik::sys {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadTail(const std::string& path, int64_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Unexpected(ErrnoError(errno, "open " + path));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(ErrnoError(errno, "stat " + path));

  const int64_t size = std::max<int64_t>(st.st_size, 0);
  const int64_t want = std::clamp<int64_t>(maxBytes, 0, size);
  const int64_t start = size - want;

  std::string out(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got,
                        static_cast<off_t>(start + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got == 0) return Unexpected(ErrnoError(errno, "read " + path));
      break;
    }
    if (n == 0) break;  // the file was cut short after it was opened
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace zavik::sys
