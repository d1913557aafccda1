/*
 * Listens on a TCP or Unix socket, optionally behind TLS tunnels, and decides which connections
 * and handlers may hold the server's limited places. HttpServer is a thin front over a shared
 * ServerCore: Listen or ListenUnix prepares the acceptor, UseTls may follow, then Serve runs the
 * io_context until Shutdown stops it. Each accepted socket becomes a Connection registered in
 * `open`; when that is full, accepting pauses until closed() or awaitRoom() resumes it. The mutex
 * `mu` guards the bookkeeping, in which evicted connections count as gone before they really
 * close.
 */
#include "http/http_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "http/http_internal.h"

namespace zavik::http {

namespace {

using internal::Connection;
using internal::ServerCore;
namespace net = internal::net;
namespace beast = internal::beast;
using internal::stream;
using internal::tcp;

// Network threads: enough to keep reading heads and writing quick answers
// while one of them is busy; handlers never run on them.
unsigned networkThreads() {
  // hardware_concurrency() may return 0 when the count is unknown; the lower bound turns that into
  // 2.
  return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

// The cap on open connections by the rule in http_server.h, for
// connections that hold `files` descriptors each (3 with TLS: the client's
// socket and a socket pair).
size_t openCap(const ServerLimits& limits, size_t files_each = 1) {
  // An explicit setting is taken as it is, without a look at the descriptor limit.
  if (limits.max_open_connections > 0) return limits.max_open_connections;
  // With 1024 handler slots `least` is 1088 and `most` starts at 16384. A limit of 4096 files
  // lowers `most` to 3584, or to 1194 when a connection holds three; `least` wins whenever it is
  // larger.
  size_t least = limits.max_connections + limits.max_connections / 16;
  size_t most = 16 * limits.max_connections;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    most = std::min<size_t>(most, files.rlim_cur / 8 * 7 / files_each);
  }
  return std::max(least, most);
}

// A generic endpoint of the IP families as a TCP one.
tcp::endpoint tcpEndpoint(const stream::endpoint& generic) {
  // An address too large for a TCP endpoint is not copied, and the default endpoint is returned.
  tcp::endpoint ep;
  if (generic.size() <= ep.capacity()) {
    std::memcpy(ep.data(), generic.data(), generic.size());
    ep.resize(generic.size());
  }
  return ep;
}

// The peer of an accepted connection: the process's credentials on a Unix
// socket, the client's address on TCP.
Peer peerOf(int family, stream::socket& socket) {
  // Failed lookups are not errors here: the fields concerned keep their defaults and the
  // connection is served all the same.
  Peer peer;
  if (family == AF_UNIX) {
    peer.unix_socket = true;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      peer.uid = static_cast<int>(cred.uid);
      peer.gid = static_cast<int>(cred.gid);
      peer.pid = static_cast<int>(cred.pid);
    }
    return peer;
  }
  // The client may have disconnected between the accept and this call, and then there is no remote
  // address to read.
  beast::error_code ec;
  auto ep = tcpEndpoint(socket.remote_endpoint(ec));
  if (ec) return peer;
  auto host = ep.address().to_string(ec);
  // The brackets keep the port apart from the colons of an IPv6 address, as in "[::1]:8080".
  if (ep.address().is_v6()) host = "[" + host + "]";
  peer.address = fmt::format("{}:{}", host, ep.port());
  return peer;
}

}  // namespace

namespace internal {

ServerCore::ServerCore(std::shared_ptr<const Service> s, ServerLimits l)
    : service(std::move(s)), limits(l), max_open(openCap(l)) {}

// Runs as a chain with one accept outstanding: each completion starts the next accept, a retry
// timer or awaitRoom(). Starting a second chain beside it would break the pause logic, which is
// why `paused` is changed under `mu`.
void ServerCore::accept() {
  acceptor.async_accept(
      net::make_strand(ioc),
      [self = shared_from_this()](beast::error_code ec, stream::socket socket) {
        // Shutdown closes the acceptor; returning without another accept is what ends the chain.
        if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
        if (ec) {
          // Out of descriptors, or a connection reset before it was taken:
          // try again shortly rather than spin.
          self->accept_retry.expires_after(std::chrono::milliseconds(100));
          // Shutdown cancels this timer, and the error it then reports stops the retry.
          self->accept_retry.async_wait([self](beast::error_code ec) {
            if (!ec) self->accept();
          });
          return;
        }
        beast::error_code ignored;
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        if (self->family != AF_UNIX) socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        // Read before TLS swaps the socket: afterwards `socket` is one end of a local pair, whose
        // peer is this process and not the client.
        Peer peer = peerOf(self->family, socket);
        if (self->tls) {
          // The Connection serves the near end of a socket pair; the
          // tunnel carries the TLS connection to its far end.
          net::local::stream_protocol::socket near(socket.get_executor()), far(socket.get_executor());
          net::local::connect_pair(near, far, ignored);
          if (ignored) return self->accept();  // the client's socket closes
          ::fcntl(near.native_handle(), F_SETFD, FD_CLOEXEC);
          ::fcntl(far.native_handle(), F_SETFD, FD_CLOEXEC);
          // release() gives up the descriptor, so `inner` becomes its sole owner and it is not
          // closed twice. The same goes for `outer`.
          stream::socket inner(socket.get_executor(), stream(AF_UNIX, 0), near.release());
          stream::socket outer(socket.get_executor(), stream(AF_UNIX, 0), far.release());
          inner.non_blocking(true, ignored);
          // Current() is asked for on every accept, so a connection uses the credentials in force
          // when it arrived.
          StartTlsTunnel(std::move(socket), self->tls->Current(), std::move(outer),
                         self->limits.header);
          socket = std::move(inner);
        }
        auto conn = std::make_shared<Connection>(self, std::move(socket), std::move(peer));
        bool more;
        {
          // Shutdown sets `stopping` and copies `open` under this same lock. A connection is
          // therefore either in that copy or dropped here; none slips in between.
          std::lock_guard lock(self->mu);
          if (self->stopping) return;
          // The map holds a weak reference, so being listed does not keep a connection alive.
          self->open[conn.get()] = conn;
          more = self->roomLocked();
          self->paused = !more;
        }
        conn->Start();
        if (more) {
          self->accept();
        } else {
          self->awaitRoom();
        }
      });
}

// Looks again every 100 ms while the server is full, because a connection can become evictable
// without any other one closing.
void ServerCore::awaitRoom() {
  // Room is made only for a connection that waits in the backlog.
  pollfd p{acceptor.native_handle(), POLLIN, 0};
  // The zero timeout makes poll() only ask whether a client is queued, without holding up the
  // network thread.
  bool pending = acceptor.is_open() && ::poll(&p, 1, 0) > 0;
  std::shared_ptr<Connection> evicted;
  bool resume;
  {
    std::lock_guard lock(mu);
    // closed() has then already cleared `paused` and posted an accept; going on would start a
    // second chain.
    if (!paused || stopping) return;  // resumed by a close meanwhile
    resume = roomLocked() || (pending && evictLocked(evicted, false));
    if (resume) paused = false;
  }
  // Closed after `mu` is released. The pointer is empty when a lagging body was cut instead, since
  // that socket has already been shut down for reading.
  if (evicted) evicted->CloseIfIdleLater();
  if (resume) return accept();
  accept_retry.expires_after(std::chrono::milliseconds(100));
  accept_retry.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->awaitRoom();
  });
}

bool ServerCore::roomLocked() const {
  // Doomed connections are still in `open` but no longer count: with a cap of 1088, 1088 open and
  // 1 doomed leave room for one more. A doomed connection leaves both counts together in closed(),
  // so the subtraction cannot wrap.
  return open.size() - doomed < max_open;
}

// Each success must be paired with one releaseHandler(). Idle connections are no candidates here,
// as they hold no handler slot.
bool ServerCore::claimHandler() {
  std::lock_guard lock(mu);
  std::shared_ptr<Connection> none;
  // With 1024 slots all taken, cutting one body gives 1024 - 1 and lets a request in; then 1025 -
  // 1 is full again.
  if (handling - doomed_handling >= limits.max_connections && !evictLocked(none, true)) {
    return false;
  }
  ++handling;
  return true;
}

void ServerCore::releaseHandler(Connection* c) {
  std::lock_guard lock(mu);
  --handling;
  // Clearing the flag makes the cut count once. The connection itself stays doomed until closed()
  // removes it.
  if (c->cut_) {
    c->cut_ = false;
    --doomed_handling;
  }
}

// The caller holds `mu`. An idle victim is only marked and handed back through `close`, for the
// caller to close after unlocking; a lagging body is cut on the spot. Either way the counts change
// at once, so the place can be given away before the victim is gone.
bool ServerCore::evictLocked(std::shared_ptr<Connection>& close, bool bodies_only) {
  if (!bodies_only) {
    Connection* oldest = nullptr;
    int64_t oldest_since = 0;
    for (auto& [c, weak] : open) {
      // Zero means the connection is not waiting between requests. Among the others the smallest
      // value, the longest wait, wins.
      int64_t since = c->waiting_since_.load(std::memory_order_relaxed);
      if (since == 0 || c->doomed_ || (oldest != nullptr && since >= oldest_since)) continue;
      if (weak.expired()) continue;
      oldest = c;
      oldest_since = since;
    }
    // The last reference can vanish after the expired() check; lock() then yields nothing and the
    // search moves on to the bodies.
    if (oldest != nullptr && (close = open[oldest].lock())) {
      oldest->doomed_ = true;
      ++doomed;
      return true;
    }
  }
  // With the rate off no body counts as late, and Lag() would divide by zero.
  if (limits.body_min_rate == 0) return false;
  auto now = Clock::now();
  BodyProgress* slowest = nullptr;
  // Starting at one second instead of zero spares every body that is less far behind.
  Clock::duration worst = std::chrono::seconds(1);  // at least this far behind
  for (BodyProgress* b : bodies) {
    // A victim already chosen must not be counted twice.
    if (b->cut || b->connection->doomed_) continue;
    auto lag = b->Lag(now, limits.body_min_rate);
    if (lag >= worst) {
      worst = lag;
      slowest = b;
    }
  }
  if (slowest == nullptr) return false;
  // Wakes the handler's read, which fails; the answer can still be sent.
  slowest->cut = true;
  ::shutdown(slowest->fd, SHUT_RD);
  // Two flags because two places come free at different times: `cut_` lasts until the handler
  // ends, `doomed_` until the connection closes.
  slowest->connection->doomed_ = true;
  slowest->connection->cut_ = true;
  ++doomed;
  ++doomed_handling;
  return true;
}

void ServerCore::closed(Connection* c) {
  bool resume = false;
  {
    std::lock_guard lock(mu);
    open.erase(c);
    if (c->doomed_) --doomed;
    // `paused` is cleared under the lock, so of several closes and awaitRoom() just one resumes
    // accepting.
    if (paused && !stopping && roomLocked()) {
      paused = false;
      resume = true;
    }
  }
  cv.notify_all();
  // Posted because this may run on another thread, and the acceptor must not be used from two
  // threads at once.
  if (resume) net::post(accept_strand, [self = shared_from_this()] { self->accept(); });
}

bool ServerCore::startHandler(std::function<void()> work) {
  handlers.ReapEnded();
  return handlers.Start([work = std::move(work)](std::stop_token) { work(); });
}

// A descriptor must be taken out before it is closed: its number could be reused, and
// endHandlers() would shut down an unrelated socket.
void ServerCore::holding(int fd, bool is_held) {
  std::lock_guard lock(mu);
  if (is_held) {
    held.insert(fd);
  } else {
    held.erase(fd);
  }
}

// The sockets are shut down before the join, since a handler blocked on its client would otherwise
// hold JoinAll() up. `mu` is free by then, so handlers that need it to finish can get it.
void ServerCore::endHandlers() {
  handlers.Close();
  {
    std::lock_guard lock(mu);
    for (int fd : held) ::shutdown(fd, SHUT_RDWR);
  }
  hangups.StopAll();
  handlers.JoinAll();
}

// The set keeps a bare pointer that evictLocked() follows, so doneReading() must come before `b`
// is destroyed.
void ServerCore::reading(BodyProgress* b) {
  std::lock_guard lock(mu);
  bodies.insert(b);
}

void ServerCore::largeBody() {
  std::lock_guard lock(mu);
  ++large_bodies;
}

void ServerCore::doneReading(BodyProgress* b, bool large) {
  // Decided under the lock but carried out after it, so that a slow trim does not hold up accepts
  // and slot claims.
  bool trim = false;
  {
    std::lock_guard lock(mu);
    bodies.erase(b);
    // `large` must be true exactly when largeBody() was called for this body. With two large
    // bodies the first to end leaves 1 and the second reaches 0 and trims.
    if (large) trim = --large_bodies == 0;
  }
  // The buffers of large uploads, spread over the threads' arenas, would
  // otherwise stay with the process after the load is gone.
  if (trim) ::malloc_trim(0);
}

// Adds the wait still going on to the finished ones, so a client that has gone silent falls behind
// even while the read is blocked. A start of zero means no wait is in progress.
Clock::duration BodyProgress::Waited(Clock::time_point now) const {
  Clock::duration waited{waited_ns.load()};
  int64_t since = wait_since_ns.load();
  if (since != 0) waited += now - Clock::time_point(Clock::duration(since));
  return waited;
}

Clock::duration BodyProgress::Lag(Clock::time_point now, size_t min_rate) const {
  // Received bytes buy time: 10,000 bytes at 500 per second earn 20 s, so 26 s of waiting is a lag
  // of 6 s. The result is negative for a body ahead of the rate. Floating point keeps fractions,
  // as 250 bytes earn half a second.
  auto earned = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(received.load()) / min_rate));
  return Waited(now) - earned;
}

void ServerCore::busy(int delta) {
  // A delta of -1 becomes the largest size_t, and unsigned wrap-around makes the addition a
  // subtraction: 3 becomes 2.
  size_t now = busy_count.fetch_add(static_cast<size_t>(delta)) + static_cast<size_t>(delta);
  // Shutdown tests the count while holding `mu`. Taking the lock once before notifying means it
  // has either seen the zero or is already waiting, so the wake-up is not lost between its test
  // and its sleep.
  if (now == 0 && stopping) {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
}

}  // namespace internal

// The core is shared because Serve and pending callbacks hold it too, and may outlast the
// HttpServer object.
struct HttpServer::State {
  std::shared_ptr<ServerCore> core;
  std::string address;
};

Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  // The last colon is the separator, so "[::1]:80" splits into "[::1]" and "80".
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
  // Length and digits are checked first, so stoi() can neither throw nor accept a sign or a space;
  // "65536" gets that far and fails the range test.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoi(port_text)) > 65535) {
    return Fail("listen tcp {}: address {}: invalid port", address, port_text);
  }
  if (host.empty()) host = "0.0.0.0";
  return std::pair{host, port};
}

HttpServer::HttpServer(std::shared_ptr<const Service> service, ServerLimits limits)
    : state_(std::make_shared<State>()) {
  state_->core = std::make_shared<ServerCore>(std::move(service), limits);
}

HttpServer::HttpServer(Router router, ServerLimits limits)
    : HttpServer(std::make_shared<const Router>(std::move(router)), limits) {}

HttpServer::~HttpServer() {
  auto& core = *state_->core;
  bool served;
  {
    std::lock_guard lock(core.mu);
    served = core.served;
  }
  // Without a finished Serve, handlers may still run and the socket file may still exist; Shutdown
  // deals with both.
  if (!served) Shutdown(std::chrono::milliseconds(0));
}

Result<void> HttpServer::Listen(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Unexpected(hp.error());
  state_->address = address;
  auto& core = *state_->core;
  beast::error_code ec;
  tcp::endpoint endpoint;
  // A literal address needs no lookup. A name is resolved with a blocking call, and its first
  // result is the one bound.
  auto ip = net::ip::make_address(hp->first, ec);
  if (!ec) {
    endpoint = tcp::endpoint(ip, static_cast<unsigned short>(hp->second));
  } else {
    tcp::resolver resolver(core.ioc);
    auto found = resolver.resolve(hp->first, std::to_string(hp->second), ec);
    if (ec || found.empty()) {
      return Fail("listen tcp {}: lookup {}: {}", address, hp->first,
                  ec ? ec.message() : "no such host");
    }
    endpoint = found.begin()->endpoint();
  }
  // Captures `ec` by reference, so it reports the error of the step that has just failed.
  auto failed = [&](const char* step) {
    return Unexpected(ErrnoError(ec.value(), fmt::format("listen tcp {}: {}", address, step)));
  };
  if (core.acceptor.open(stream(endpoint.protocol().family(), IPPROTO_TCP), ec)) {
    return failed("socket");
  }
  core.family = endpoint.protocol().family();
  // Asio opens its sockets without close-on-exec; no child may hold the port.
  ::fcntl(core.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Only SO_REUSEADDR: a second server on the same address must fail.
  core.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (core.acceptor.bind(stream::endpoint(endpoint), ec)) return failed("bind");
  if (core.acceptor.listen(net::socket_base::max_listen_connections, ec)) return failed("listen");
  return {};
}

namespace {

// Whether a server answers on the socket file at path: false when nobody
// listens there any more (a crashed server's leftover).
Result<bool> socketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(ErrnoError(errno, "socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the terminating zero too; the caller has checked that the path fits.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, because close() may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc == 0) return true;
  // Any other error leaves it open whether a server is there, so it is reported and the file is
  // not replaced.
  if (err == ECONNREFUSED) return false;
  return Unexpected(ErrnoError(err, "connect"));
}

}  // namespace

Result<void> HttpServer::ListenUnix(const std::string& path, int gid) {
  auto& core = *state_->core;
  auto fail = [&](int err, const std::string& step) {
    return Unexpected(ErrnoError(err, fmt::format("listen unix {}: {}", path, step)));
  };
  if (path.empty() || path.front() != '/') {
    return Fail("listen unix {}: the socket's path must be absolute", Quote(path));
  }
  // One byte is kept for the terminating zero.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Fail("listen unix {}: path longer than {} bytes", path,
                sizeof(sockaddr_un{}.sun_path) - 1);
  }
  struct stat st{};
  // lstat() does not follow symbolic links, so a link at this path is refused as not being a
  // socket, wherever it points.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail("listen unix {}: exists and is not a socket", path);
    auto answers = socketAnswers(path);
    if (!answers) return fail(answers.error().code().value(), "probe the existing socket");
    if (*answers) return Fail("listen unix {}: another server is listening there", path);
  } else if (errno != ENOENT) {
    return fail(errno, "stat");
  }
  // The socket is made in a private directory beside its place, given its
  // mode and group there and then renamed into place, so that nobody can
  // connect before its permissions are final; a stale socket is replaced
  // by the rename.
  std::string dir = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  // Being in the same directory, the temporary one is normally on the same file system, which
  // rename() requires.
  std::string temp_dir = (dir == "/" ? "" : dir) + "/.zavik-socket-XXXXXX";
  // mkdtemp() writes the chosen name over the X's in place and creates the directory with access
  // for its owner alone.
  if (::mkdtemp(temp_dir.data()) == nullptr) return fail(errno, "make a directory in " + dir);
  std::string temp = temp_dir + "/s";
  auto made = bindUnix(temp, gid);
  if (made && ::rename(temp.c_str(), path.c_str()) != 0) made = fail(errno, "rename");
  ::unlink(temp.c_str());
  ::rmdir(temp_dir.c_str());
  // bindUnix() may have opened the acceptor before the failure, so it is closed here.
  if (!made) {
    beast::error_code ignored;
    core.acceptor.close(ignored);
    return Unexpected(Error(fmt::format("listen unix {}: {}", path, made.error().message())));
  }
  // Device and inode identify this very file, letting removeSocketFile() tell it from a later one
  // at the same path.
  if (::lstat(path.c_str(), &st) == 0) {
    core.socket_dev = st.st_dev;
    core.socket_ino = st.st_ino;
  }
  core.socket_path = path;
  return {};
}

Result<void> HttpServer::bindUnix(const std::string& temp, int gid) {
  auto& core = *state_->core;
  beast::error_code ec;
  auto failed = [&](const char* step) { return Unexpected(ErrnoError(ec.value(), step)); };
  if (core.acceptor.open(stream(AF_UNIX, 0), ec)) return failed("socket");
  core.family = AF_UNIX;
  ::fcntl(core.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (core.acceptor.bind(stream::endpoint(net::local::stream_protocol::endpoint(temp)), ec)) {
    return failed("bind");
  }
  // The mode bind() gives the file depends on the umask, so it is set explicitly.
  if (::chmod(temp.c_str(), 0660) != 0) return Unexpected(ErrnoError(errno, "chmod"));
  // A user id of -1 tells chown() to leave the owner as it is.
  if (gid >= 0 && ::chown(temp.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) {
    return Unexpected(ErrnoError(errno, fmt::format("chown to group {}", gid)));
  }
  // Comes last: until then a connect to the socket is refused, whatever its permissions.
  if (core.acceptor.listen(net::socket_base::max_listen_connections, ec)) return failed("listen");
  return {};
}

Result<void> HttpServer::UseTls(const std::string& certificate_file,
                                const std::string& key_file) {
  auto tls = internal::TlsCredentials::Load(certificate_file, key_file);
  if (!tls) return Unexpected(tls.error());
  state_->core->tls = std::move(*tls);
  // The constructor assumed one descriptor per connection. The cap is replaced without taking
  // `mu`, so this must happen before Serve.
  state_->core->max_open = openCap(state_->core->limits, 3);
  return {};
}

int HttpServer::port() const {
  auto& core = *state_->core;
  if (core.family == AF_UNIX) return 0;
  beast::error_code ec;
  auto ep = core.acceptor.local_endpoint(ec);
  return ec ? 0 : tcpEndpoint(ep).port();
}

// If Shutdown came first, the io_context is already stopped and each run() returns at once. The
// work guard keeps run() going while nothing is pending, so it is stop() that ends it.
Result<void> HttpServer::Serve() {
  auto core = state_->core;
  auto work = net::make_work_guard(core->ioc);
  net::post(core->accept_strand, [core] { core->accept(); });
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is itself one of the network threads.
  for (unsigned i = 1; i < networkThreads(); ++i) {
    threads.emplace_back([core] { core->ioc.run(); });
  }
  core->ioc.run();
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(core->mu);
    // Set after the joins, so the destructor can rely on no network thread still running.
    core->served = true;
  }
  core->cv.notify_all();
  return {};
}

bool HttpServer::Shutdown(std::chrono::milliseconds grace) {
  auto core = state_->core;
  auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<std::shared_ptr<Connection>> idle;
  {
    std::lock_guard lock(core->mu);
    core->stopping = true;
    for (auto& [ptr, weak] : core->open) {
      if (auto c = weak.lock()) idle.push_back(std::move(c));
    }
  }
  // Done on the accept strand so that the close does not run beside an accept or retry in progress
  // there.
  net::post(core->accept_strand, [core] {
    beast::error_code ec;
    core->acceptor.close(ec);
    core->accept_retry.cancel();
  });
  for (auto& c : idle) c->CloseIfIdleLater();
  // Drops the references now; otherwise they would keep closed connections alive through the whole
  // grace period.
  idle.clear();
  bool finished;
  {
    std::unique_lock lock(core->mu);
    // Returns the predicate's value, so it is false if work is still in progress at the deadline.
    finished = core->cv.wait_until(lock, deadline, [&] { return core->busy_count == 0; });
  }
  // Past the grace, what still runs is cut short; every handler thread is
  // joined before Serve may return.
  core->endHandlers();
  // Stopped after the handlers have ended; this is what lets Serve return.
  core->ioc.stop();
  removeSocketFile();
  return finished;
}

void HttpServer::removeSocketFile() {
  auto& core = *state_->core;
  struct stat st{};
  // Only the server's own socket: another server may have taken the path.
  if (!core.socket_path.empty() && ::lstat(core.socket_path.c_str(), &st) == 0 &&
      S_ISSOCK(st.st_mode) && st.st_dev == core.socket_dev && st.st_ino == core.socket_ino) {
    ::unlink(core.socket_path.c_str());
  }
}

size_t HttpServer::Connections() const {
  std::lock_guard lock(state_->core->mu);
  // Connections chosen for eviction are included until they have closed.
  return state_->core->open.size();
}

}  // namespace zavik::http
