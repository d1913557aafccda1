// Blocking reads and writes on a non-blocking socket, each bounded by a
// deadline: the handler threads' side of a connection. Internal to the http
// package.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace zavik::http::internal {

using Clock = std::chrono::steady_clock;

// Up to n bytes from fd. Waits until data arrives, the peer closes (0 bytes,
// eof set), the deadline passes (std::errc::timed_out) or the socket fails.
// A read that is given no byte at all for `stall` fails with
// std::errc::timed_out too.
size_t ReadSome(int fd, char* buf, size_t n, Clock::time_point deadline,
                std::chrono::milliseconds stall, bool& eof, std::error_code& ec);

// All of data to fd before the deadline (std::errc::timed_out otherwise).
void WriteAll(int fd, std::string_view data, Clock::time_point deadline, std::error_code& ec);

}  // namespace zavik::http::internal
