// The pieces of HttpServer: the shared server core and one connection.
// Internal to the http package; see http_server.h for the contract.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/thread_set.h"
#include "http/hangup_watch.h"
#include "http/http.h"
#include "http/http_server.h"
#include "http/socket_io.h"
#include "http/tls.h"

namespace zavik::http::internal {

// A body over this much is large: when the last one ends, the heap is
// trimmed.
constexpr uint64_t kLargeBody = 1 << 20;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
// Every listener (TCP or a Unix socket) and connection uses the generic
// stream protocol; the address family is the listener's.
using stream = net::generic::stream_protocol;

class Connection;

// How far a handler has read its request's body, for the minimum rate and
// for choosing a request to cut off when the server is full. Written by the
// handler's thread; read by others under ServerCore::mu while registered.
struct BodyProgress {
  int fd = -1;                      // the socket, open while registered
  Connection* connection = nullptr;
  std::atomic<uint64_t> received{0};    // bytes from the socket
  std::atomic<int64_t> waited_ns{0};    // time spent waiting for them, ended waits
  std::atomic<int64_t> wait_since_ns{0};  // when the wait in progress began; 0: none
  std::atomic<bool> cut{false};         // its reads were ended to make room

  // Time waited in all, the wait in progress included.
  Clock::duration Waited(Clock::time_point now) const;
  // How far the body is behind min_rate bytes/s over the time waited.
  Clock::duration Lag(Clock::time_point now, size_t min_rate) const;
};

// What every connection of one server shares. Lives as long as the server
// or any of its connections.
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(std::shared_ptr<const Service> s, ServerLimits l);

  // Arms one accept; on the network threads.
  void accept();
  // A connection ended (from its destructor).
  void closed(Connection* c);
  // A request began or ended its handling (head read ... answer written).
  void busy(int delta);
  // A handler begins or ends reading a body.
  void reading(BodyProgress* b);
  // The body b has passed kLargeBody.
  void largeBody();
  // Unregisters b; large when it read over kLargeBody. Gives free heap
  // pages back when the last large body is done.
  void doneReading(BodyProgress* b, bool large);

  // True when another connection may be accepted.
  bool roomLocked() const;
  // Makes room by the rule in http_server.h: the connection that has
  // waited longest between requests (Connection::waiting_since_) to close
  // (returned, to be closed outside the lock; never when bodies_only), or a
  // body cut off here.
  // False when there is nothing to take.
  bool evictLocked(std::shared_ptr<Connection>& close, bool bodies_only);
  // Takes a handler slot for a request, cutting off a laggard body when
  // all are taken; false when none can be had.
  bool claimHandler();
  // The handler of c's request has ended.
  void releaseHandler(Connection* c);
  // Runs work (a request's handler) on a thread of its own, which the
  // server owns; false when the thread cannot be had or the server has
  // ended its handlers. Joins the threads of handlers that have ended.
  bool startHandler(std::function<void()> work);
  // The handler's socket fd is (or is no longer) in a handler's hands.
  void holding(int fd, bool held);
  // Ends the handlers still running: their sockets are shut down, so their
  // reads and writes fail, and their disconnected tokens stop. Then joins
  // every handler thread; no handler starts afterwards. Idempotent.
  void endHandlers();
  // While accepting waits (paused): makes room when a connection waits in
  // the backlog and evictLocked finds some, else looks again shortly. On
  // the accept strand.
  void awaitRoom();

  // Constant after construction.
  const std::shared_ptr<const Service> service;
  const ServerLimits limits;
  // Constant once serving: limits.max_open_connections, or the cap derived
  // from the open-file limit (set again by UseTls).
  size_t max_open;
  // Set by Listen before serving, constant afterwards: AF_INET, AF_INET6
  // or AF_UNIX, and for a socket file the path the server made (removed at
  // Shutdown when it is still the server's).
  int family = AF_UNSPEC;
  std::string socket_path;
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  // Set by UseTls before serving: the TCP listener's certificate; null
  // serves plain HTTP.
  std::unique_ptr<TlsCredentials> tls;

  net::io_context ioc;
  // The acceptor's steps run on this strand.
  net::strand<net::io_context::executor_type> accept_strand{ioc.get_executor()};
  net::basic_socket_acceptor<stream> acceptor{accept_strand};
  net::steady_timer accept_retry{accept_strand};
  HangupWatch hangups;

  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  std::map<Connection*, std::weak_ptr<Connection>> open;
  std::set<BodyProgress*> bodies;    // bodies being read by handlers
  size_t doomed = 0;  // of open, those being closed to make room
  size_t handling = 0;  // requests holding a handler slot
  size_t doomed_handling = 0;  // of those, the ones cut off to make room
  size_t large_bodies = 0;  // bodies over kLargeBody being read
  std::set<int> held;                 // sockets in handlers' hands
  bool paused = false;    // accepting waits for a connection to close
  bool served = false;    // Serve has returned

  std::atomic<bool> stopping{false};  // Shutdown has begun
  // Requests between their head and the end of their answer. Changed
  // without mu; a change that brings it to 0 once stopping is set takes mu
  // before notifying cv, so that Shutdown's wait under mu sees it.
  std::atomic<size_t> busy_count{0};

  // The handlers' threads, running or ended and not yet joined; closed
  // once endHandlers has begun.
  ThreadSet handlers;
};

// One client connection. Its network-side steps run on its strand; while a
// handler thread owns it, nothing else touches its socket.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  friend struct ServerCore;  // doomed_, cut_, waiting_since_

  Connection(std::shared_ptr<ServerCore> core, stream::socket socket, Peer peer);
  ~Connection();

  // Reads the first request.
  void Start();
  // Shutdown: closes the connection, on its strand, unless a request is
  // being handled. Safe to call from any thread.
  void CloseIfIdleLater();

 private:
  class Body;

  void closeIfIdle();
  void readHead();
  // The head's time starts: parses what the buffer holds and reads the
  // rest of the head, if any, within `header`.
  void beginHead();
  void onHead(beast::error_code ec);
  // Takes a handler slot for req and hands it to a handler's thread; while
  // none can be had, looks again every kSlotRetry until `until`, then
  // answers 503. On the strand.
  void startHandling(std::shared_ptr<Request> req, Clock::time_point until);
  // A quick answer, written from the network thread.
  void answerInPlace(Request& req);
  // The handler's thread: body, handler, answer. The socket is taken out of
  // the network threads' watch meanwhile (held_), so that data arriving for
  // the handler does not wake them, and handed back afterwards.
  void handle(Request req);
  // Back on the strand after a handler: the socket returns to Asio.
  void resume();
  // Writes the server's own error answer and closes.
  void refuse(int status, const std::string& text);
  // The answer's bytes into out; sets close_ when the connection must end
  // after it.
  void serialize(const Request& req, Response& res, std::string& out);
  // After an answer: the next request, or a close.
  void next();
  // Sends the end of the answer, then reads and drops what the client still
  // sends, for a short while, before the connection ends.
  void lingeringClose();
  void drain();
  // The socket is closed at d (Clock::time_point::max(): never). Moving the
  // deadline later costs nothing: the timer, armed for an earlier time,
  // finds the new deadline when it fires and waits on; only an earlier
  // deadline arms it again.
  void setDeadline(Clock::time_point d);
  void onTimer(uint64_t arming, beast::error_code ec);

  const std::shared_ptr<ServerCore> core_;
  stream::socket socket_;
  net::steady_timer timer_;  // on the socket's strand
  net::steady_timer slot_timer_;  // a wait for a handler slot; on the strand
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_for_;  // when the timer's wait ends, if armed_
  bool armed_ = false;
  uint64_t arming_ = 0;  // counts the timer's waits; only the last one acts
  const Peer peer_;  // who is at the other end
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Clock::time_point request_deadline_;
  // Guarded by core_->mu: counted in core_->doomed, and in
  // core_->doomed_handling.
  bool doomed_ = false;
  bool cut_ = false;
  bool first_ = true;
  bool idle_ = true;   // waiting for (the head of) a request
  bool close_ = false;
  // Since when the connection waits between requests (steady clock ticks;
  // 0: it does not): one that may be closed to make room. Written on the
  // strand, read under core_->mu.
  std::atomic<int64_t> waiting_since_{0};
  std::string out_;    // an answer written from the network thread; reused
  int held_ = -1;      // the socket while a handler thread has it
  stream protocol_{AF_INET, 0};
  std::unique_ptr<char[]> drain_;  // made by lingeringClose
};

}  // namespace zavik::http::internal
