// The HTTP/1.1 server of the local API and of the test stand-ins, on
// Boost.Beast and Asio.
//
// Threading: a small pool of network threads runs one io_context. They
// accept connections, read request heads (never blocking on a client), and
// answer in place the requests that carry no body and that the service
// calls quick (GET /health, the router's own 404/405/301). Every other
// request is handed with its connection to a thread of its own (owned by
// the server, joined once it has ended or at Shutdown), which runs
// the handler, reads the body and writes the answer with blocking calls
// bounded by deadlines, so a handler that waits 30 minutes for a pull
// stalls no other connection. After the answer the connection goes back to
// the network threads for its next request. At most `max_connections`
// requests are handled on threads at once (plus the few that are finishing
// the answer of a request cut off to make room, below).
//
// Time limits, each for a whole operation (ServerLimits):
//   - a request head must arrive completely within `header` of its first
//     byte (of the accept, for a connection's first request); a client
//     that trickles header bytes is cut off then;
//   - a whole request, head and body, within `request`;
//   - a whole answer is written within `response`;
//   - a keep-alive connection waits `idle` for its next request;
//   - a body that brings no byte for `body_stall` fails the handler's read,
//     and the connection is closed;
//   - a body must arrive at `body_min_rate` bytes per second on average
//     once `body_grace` has passed: a read that would wait longer than
//     `body_grace` + received / `body_min_rate` in all fails, and the
//     connection is closed (a trickle of a byte every few seconds holds no
//     slot for long; a real upload over a slow link, a few KiB/s, is never
//     touched). Only the time the handler spends waiting for the client
//     counts, not the time it spends on what it read. 0 turns the rate off.
// Connections: the server accepts connections while fewer than
// `max_open_connections` are open, reads every request head on the network
// threads and answers quick requests (GET /health) at once, however many
// requests wait for a handler. 0, the default, derives that cap from the
// process's open-file limit (seven eighths of it, leaving the rest to the
// process's other files; a third of that with TLS, where a connection holds
// three), never less than `max_connections` and a
// sixteenth more, never more than 16 times `max_connections` (which bounds
// memory: a connection waiting for its head or for a handler holds its
// head, at most `max_header_bytes` parsed and as the request's copy, and a
// few KiB; one waiting between requests holds no buffer). At most `max_connections` requests hold a
// handler slot. A request that needs a handler when all slots are taken
// takes the slot of the request whose body is furthest behind
// `body_min_rate`, grace left out, if that one is at least a second
// behind; that request's read fails ("... while the server is full"), its
// handler's answer is sent and its connection is closed. With no such
// body, the request waits, holding no thread, and looks again every 50 ms
// (a slot freed, or a body fallen a second behind) for up to `header`;
// then it is answered 503 and its connection closed. So a crowd of
// trickled bodies that come back at once when cut off, which keeps every
// slot taken by bodies too young to cut, delays an ordinary request by a
// moment but cannot turn it away, and never keeps a quick request from
// being read. When `max_open_connections` are open, a new connection takes
// the place of the one that has waited longest between requests
// (keep-alive) or, failing that, of a laggard body as above; with neither,
// the server stops accepting and new connections wait in the listen
// backlog (the system's largest) until a connection closes or one falls
// behind.
//
// Memory: request buffers, ReadJSON's included, grow with the data that
// arrives, not with the size announced. When the last request that read over 1 MiB of body ends,
// the heap's free pages are given back to the system.
//
// Answers of the server itself: 400 for a malformed head, 431 for a head
// over `max_header_bytes`, 413 for a GET, HEAD or OPTIONS request whose
// body is chunked or over 1 MiB, 503 when no handler slot can be had (above)
// or no thread started; each closes the connection. A request
// whose body the handler left unread (a refused upload) is answered, then
// the connection is closed without reading the rest. "Expect:
// 100-continue" is answered when the handler first reads the body.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/http.h"
#include "http/router.h"
#include "base/error.h"

namespace zavik::http {

struct ServerLimits {
  std::chrono::milliseconds header = std::chrono::seconds(5);
  std::chrono::milliseconds request = std::chrono::hours(2);
  std::chrono::milliseconds response = std::chrono::hours(2);
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  std::chrono::milliseconds body_stall = std::chrono::minutes(10);
  std::chrono::milliseconds body_grace = std::chrono::seconds(20);
  size_t body_min_rate = 500;  // bytes per second; 0: no minimum
  size_t max_connections = 1024;  // handler slots
  size_t max_open_connections = 0;  // 0: derived from the open-file limit
  size_t max_header_bytes = 64 << 10;
};

// Splits "host:port" ("[::1]:80", ":8080" meaning every interface).
Result<std::pair<std::string, int>> SplitHostPort(const std::string& address);

class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Service> service, ServerLimits limits = {});
  explicit HttpServer(Router router, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. Errors read like "listen tcp 127.0.0.1:8080: bind:
  // address already in use". Call once.
  Result<void> Listen(const std::string& address);
  // Makes the TCP listener speak TLS only (1.2 and 1.3) with the PEM
  // certificate chain and private key in these files. They are read now;
  // when either file changes, connections accepted afterwards get the new
  // pair (the files are looked at no more than every few seconds, on an
  // accept), and a new pair that fails to load leaves the old one in use
  // and is logged once. Each client's handshake must end within `header`.
  // Errors read like "tls: certificate FILE: ..." or "tls: key FILE: key
  // values mismatch (...)", the reason as OpenSSL gives it. Call once, before Serve, with Listen.
  Result<void> UseTls(const std::string& certificate_file, const std::string& key_file);
  // Listens on a Unix socket at path (absolute) instead, made with mode
  // 0660 and group gid (-1: the process's). A socket file left there by a
  // server that is gone is replaced; one that a server answers on is not,
  // nor any other file. Nobody can connect before the mode and group are
  // set. Shutdown removes the file unless another has taken its place.
  // Errors read like "listen unix PATH: another server is listening there".
  // Call once, instead of Listen.
  Result<void> ListenUnix(const std::string& path, int gid = -1);
  // The bound port (after Listen), e.g. after listening on port 0; 0 on a
  // Unix socket.
  int port() const;

  // Serves on the calling thread and the network threads until Shutdown.
  // Returns success after an orderly shutdown. Call once, after Listen.
  Result<void> Serve();

  // Stops accepting, closes connections waiting for a request and waits
  // until the requests in progress are answered or the grace period has
  // passed. Then cuts off the requests still in progress (their sockets
  // are shut down, so reading the body or writing the answer fails, and
  // their disconnected tokens stop), joins every handler thread, closes
  // every connection and makes Serve return. Returns true when every
  // request finished in time. Safe to call from any thread, also before
  // Serve.
  bool Shutdown(std::chrono::milliseconds grace);

  // Connections open now (for tests).
  size_t Connections() const;

 private:
  Result<void> bindUnix(const std::string& temp, int gid);
  void removeSocketFile();

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zavik::http
