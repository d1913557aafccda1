/*
 * Adapts the httplib server to the Router: the constructor installs handlers that wrap each
 * library request in a Request and pass it to Router::Serve. Listen binds the socket, Serve then
 * runs the accept loop on the calling thread, and Shutdown, called from another thread, stops that
 * loop and waits for Serve to report its end. All three work on one shared State, which also holds
 * the library server and the router. Connections run on their own threads, counted by
 * ConnectionThreads.
 */
#include "api/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace zavik::api {

namespace {

// One detached thread per connection, at most `max` at once. shutdown waits
// until every connection thread has finished.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  // max must be above zero, or the first enqueue would wait forever.
  explicit ConnectionThreads(size_t max) : shared_(std::make_shared<Shared>()), max_(max) {}

  // Called by the library's accept loop, so waiting here for a free slot holds back further
  // accepts. With max 8, the ninth connection waits until one of the eight ends.
  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(shared_->mu);
      shared_->cv.wait(lock, [&] { return shared_->active < max_; });
      ++shared_->active;
    }
    // The thread holds its own reference to Shared: once active drops to zero, shutdown may return
    // and the queue be destroyed while this thread is still releasing the mutex.
    std::thread([shared = shared_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(shared->mu);
      --shared->active;
      // Wakes all waiters because enqueue and shutdown wait on the same variable for different
      // conditions.
      shared->cv.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return shared_->active == 0; });
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t active = 0;
  };
  std::shared_ptr<Shared> shared_;
  size_t max_;
};

// Methods without a body of their own have it read into memory by the
// library; anything larger than this is refused before it is read.
constexpr size_t kMaxBodylessRequest = 1 << 20;

// A chunked body announces no size, so it counts as over the limit whatever it holds. With a limit
// of 1048576, a Content-Length of 1048576 passes and 1048577 does not; more than 12 characters is
// refused without parsing.
bool BodyOver(const httplib::Request& req, size_t limit) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (!req.has_header("Content-Length")) return false;
  const std::string v = req.get_header_value("Content-Length");
  return v.size() > 12 || std::strtoull(v.c_str(), nullptr, 10) > limit;
}

}  // namespace

struct HttpServer::State {
  Router router;
  ServerLimits limits;
  httplib::Server http;
  std::string address;
  std::mutex mu;
  std::condition_variable cv;
  bool serving_done = false;
};

// Splits at the last colon, so "[::1]:80" gives host "::1" and port 80 once the brackets are
// removed.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail("listen tcp {}: address {}: missing port in address", address, address);
  }
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  // The length and digit checks run before std::stoi, which would throw on empty or non-numeric
  // text. Five digits fit an int, so "70000" parses and then fails the range check.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoi(port_text)) > 65535) {
    return Fail("listen tcp {}: address {}: invalid port", address, port_text);
  }
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  return std::pair{host, port};
}

HttpServer::HttpServer(Router router, ServerLimits limits)
    : state_(std::make_shared<State>()) {
  state_->router = std::move(router);
  state_->limits = limits;
  auto& http = state_->http;
  // The handlers capture a plain pointer because State owns the library server that stores them; a
  // shared_ptr here would form a cycle and never be freed.
  auto* st = state_.get();

  size_t max = limits.max_connections;
  http.new_task_queue = [max] { return new ConnectionThreads(max); };
  // Only SO_REUSEADDR: a second server on the same address must fail.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_tcp_nodelay(true);
  http.set_read_timeout(limits.read_header.count(), 0);
  http.set_write_timeout(limits.write.count(), 0);
  http.set_keep_alive_timeout(limits.idle.count());
  // Keep-alive connections are not cut after a number of requests; the idle timeout ends them.
  http.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // Bodies of uploads are unbounded here; routes apply their own limits.
  http.set_payload_max_length(std::numeric_limits<size_t>::max());

  auto plain = [st](const httplib::Request& req, httplib::Response& res) {
    Request r{req};
    st->router.Serve(r, res);
  };
  auto with_body = [st](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    // Passing the reader leaves the body on the socket until a route asks for it, so uploads need
    // not fit in memory.
    Request r{req, &reader};
    st->router.Serve(r, res);
    // An unread body would be taken for the next request: close instead.
    bool has_body = req.has_header("Content-Length") ? req.get_header_value("Content-Length") != "0"
                                                     : req.has_header("Transfer-Encoding");
    if (has_body && !r.body_consumed) res.set_header("Connection", "close");
  };
  const std::string any = ".*";
  // The library sends HEAD requests through the GET handlers too.
  http.Get(any, plain);
  http.Options(any, plain);
  http.Post(any, with_body);
  http.Put(any, with_body);
  http.Patch(any, with_body);
  http.Delete(any, with_body);
  // Methods the library does not dispatch (CONNECT, TRACE) still get the
  // router's 404 or 405.
  http.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
    static const std::set<std::string> dispatched = {"GET",   "HEAD",  "OPTIONS", "POST",
                                                     "PUT",   "PATCH", "DELETE"};
    bool bodyless = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    // This handler runs before the library reads a body, so the refusal costs no memory.
    if (bodyless && BodyOver(req, kMaxBodylessRequest)) {
      WritePlainText(res, 413, "413 Request Entity Too Large\n");
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (dispatched.contains(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    Request r{req};
    st->router.Serve(r, res);
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
}

HttpServer::~HttpServer() = default;

Result<void> HttpServer::Listen(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Unexpected(hp.error());
  state_->address = address;
  // bind_to_port reports only success or failure, so errno is cleared to keep an older error from
  // being taken for this one. If it is still zero afterwards, for example when the host did not
  // resolve, a general address error stands in.
  errno = 0;
  if (!state_->http.bind_to_port(hp->first, hp->second)) {
    int err = errno;
    if (err == 0) err = EADDRNOTAVAIL;
    return Unexpected(ErrnoError(err, fmt::format("listen tcp {}: bind", address)));
  }
  return {};
}

Result<void> HttpServer::Serve() {
  // The local reference keeps State alive until the loop and the notification are done, even if
  // the HttpServer is destroyed meanwhile.
  auto st = state_;
  st->http.listen_after_bind();
  {
    std::lock_guard lock(st->mu);
    // Set under the mutex so that Shutdown cannot miss the change between testing the flag and
    // going to sleep.
    st->serving_done = true;
  }
  st->cv.notify_all();
  return {};
}

bool HttpServer::Shutdown(std::chrono::milliseconds grace) {
  auto st = state_;
  st->http.stop();
  std::unique_lock lock(st->mu);
  // listen_after_bind returns only after ConnectionThreads::shutdown, so the flag also means that
  // no connection thread is still at work. If Serve was never called, this waits the full grace
  // period and returns false.
  return st->cv.wait_for(lock, grace, [&] { return st->serving_done; });
}

}  // namespace zavik::api
