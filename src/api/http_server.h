// The HTTP server of the local API: binds the listen address and serves a
// Router, one thread per connection so long uploads and pulls never hold up
// short requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/router.h"
#include "base/error.h"

namespace zavik::api {

struct ServerLimits {
  // Longest wait for one read while a request header or body arrives.
  std::chrono::seconds read_header{5};
  // Longest wait for one write of the response.
  std::chrono::seconds write{2 * 60 * 60};
  // How long an idle keep-alive connection is kept.
  std::chrono::seconds idle{60};
  // Connections served at once; further ones wait to be accepted.
  size_t max_connections = 1024;
};

// Splits "host:port" ("[::1]:80", ":8080" meaning every interface).
Result<std::pair<std::string, int>> SplitHostPort(const std::string& address);

class HttpServer {
 public:
  HttpServer(Router router, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address. Errors read like "listen tcp 127.0.0.1:8080: bind:
  // address already in use".
  Result<void> Listen(const std::string& address);

  // Serves until Shutdown. Returns success after an orderly shutdown.
  // Call once, after Listen.
  Result<void> Serve();

  // Stops accepting and waits until Serve has returned (every request in
  // progress finished) or the grace period passed. Returns true when all
  // requests finished in time. Safe to call from any thread.
  bool Shutdown(std::chrono::milliseconds grace);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zavik::api
