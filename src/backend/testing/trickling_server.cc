/*
 * Serves a fixed body very slowly over plain sockets. The constructor opens the listening socket
 * and starts a thread, which accepts a connection, reads the request's head, sends the response
 * head and then drips the body. Waits on sockets are short polls, so the loops can notice a stop
 * request.
 */
#include "backend/testing/trickling_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace zavik::backend::testing {

TricklingServer::TricklingServer(std::string body, std::chrono::milliseconds interval)
    : body_(std::move(body)), interval_(interval) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 8) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  // The socket was bound to port 0, and getsockname has filled in the port the system chose.
  port_ = ntohs(addr.sin_port);
  // The thread starts last because serve uses the socket and the fields set before it.
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

TricklingServer::~TricklingServer() {
  thread_.request_stop();
  // The join comes before the close, so the thread cannot use a closed descriptor.
  thread_.join();
  ::close(listen_);
}

std::string TricklingServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TricklingServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{.fd = listen_, .events = POLLIN};
    if (::poll(&p, 1, 20) <= 0) continue;
    int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ++connections_;
    // The request's head, read until its blank line.
    std::string head;
    char buf[4096];
    // The blank line may arrive split over several reads, so the search covers the whole text
    // gathered so far.
    while (head.find("\r\n\r\n") == std::string::npos && !stop.stop_requested()) {
      pollfd r{.fd = conn, .events = POLLIN};
      if (::poll(&r, 1, 20) <= 0) continue;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a vanished client into an error instead of a SIGPIPE that
    // would kill the test process.
    bool open = ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
    for (size_t i = 0; open && i < body_.size() && !stop.stop_requested(); ++i) {
      // The wait precedes the byte, so 10 bytes at 100 ms take at least one second.
      std::this_thread::sleep_for(interval_);
      open = ::send(conn, body_.data() + i, 1, MSG_NOSIGNAL) == 1;
    }
    ::close(conn);
  }
}

}  // namespace zavik::backend::testing
