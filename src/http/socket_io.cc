/*
 * Tries the system call first and polls only when the socket reports that it would block. ReadSome
 * and WriteAll share waitFor, which turns a fixed time point into poll timeouts, so retries never
 * extend a deadline. Once poll reports anything, including an error or hang-up, they repeat the
 * call and let it deliver the data or the errno.
 */
#include "http/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zavik::http::internal {

namespace {

// Waits for events on fd until the time point; false on time-out.
bool waitFor(int fd, short events, Clock::time_point until, std::error_code& ec) {
  for (;;) {
    // Rounding up keeps a short remainder from counting as expired: 0.3 ms left becomes 1, not 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      ec = std::make_error_code(std::errc::timed_out);
      return false;
    }
    pollfd p{fd, events, 0};
    // The cap keeps the cast within int. A longer wait goes round again: 90 s left is polled as 60
    // s, then about 30 s.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      ec = std::error_code(errno, std::system_category());
      return false;
    }
  }
}

}  // namespace

size_t ReadSome(int fd, char* buf, size_t n, Clock::time_point deadline,
                std::chrono::milliseconds stall, bool& eof, std::error_code& ec) {
  eof = false;
  for (;;) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    // n must be above 0, since a zero-length recv also returns 0 and would look like a closed
    // peer.
    if (got == 0) {
      eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = std::error_code(errno, std::system_category());
      return 0;
    }
    // The stall limit restarts with each wait, but the overall deadline still wins when it is
    // earlier.
    if (!waitFor(fd, POLLIN, std::min(deadline, Clock::now() + stall), ec)) return 0;
  }
}

void WriteAll(int fd, std::string_view data, Clock::time_point deadline, std::error_code& ec) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which ends the process
    // by default, instead of returning EPIPE.
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put > 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = std::error_code(errno, std::system_category());
      return;
    }
    if (!waitFor(fd, POLLOUT, deadline, ec)) return;
  }
}

}  // namespace zavik::http::internal
