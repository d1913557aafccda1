// One client connection of HttpServer: request heads on the network
// threads, handlers with their bodies and answers on a thread of their own.
#include <strings.h>

#include <algorithm>

#include <fmt/format.h>

#include "http/http_internal.h"
#include "base/strings.h"

namespace zavik::http::internal {

namespace {

// Bodies of GET, HEAD and OPTIONS requests are never read; larger ones are
// refused before anything else.
constexpr uint64_t kMaxBodylessRequest = 1 << 20;
// A body the handler left unread is read and dropped, keeping the
// connection, only when this little is left of it.
constexpr uint64_t kMaxDrainedBody = 64 << 10;
// After an answer that leaves request bytes unread, the connection takes
// and drops what the client still sends for this long before it closes, so
// that the answer is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
// What a connection waiting between requests reads at once; the head's
// reader grows the buffer as the head needs.
constexpr size_t kHeadReadBytes = 8 << 10;
// What a closing connection reads and drops at once.
constexpr size_t kDrainBytes = 4096;
// How often a request that found every handler slot taken looks again.
constexpr auto kSlotRetry = std::chrono::milliseconds(50);

bool isBodyless(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The value with line breaks removed: an answer header never splits.
std::string_view headerSafe(std::string_view v, std::string& scratch) {
  // One pass: find_first_of would search the set once for every byte.
  if (std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; })) return v;
  scratch.clear();
  for (char c : v) {
    if (c != '\r' && c != '\n') scratch.push_back(c);
  }
  return scratch;
}

}  // namespace

// The request body as the handler reads it, straight from the socket for a
// Content-Length body and through the parser for a chunked one.
class Connection::Body : public BodyReader {
 public:
  explicit Body(Connection& c) : c_(c) {
    progress_.fd = c.held_;
    progress_.connection = &c;
    c.core_->reading(&progress_);
    auto& p = *c.parser_;
    chunked_ = p.chunked();
    remaining_ = chunked_ ? 0 : p.content_length().value_or(0);
    done_ = !chunked_ && remaining_ == 0;
    const auto& msg = p.get();
    expect_continue_ = msg.version() >= 11 && EqualFold(msg[http::field::expect], "100-continue");
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (error_) return Unexpected(*error_);
    if (done_ || n == 0) return size_t{0};
    if (expect_continue_ && !continued_) {
      continued_ = true;
      std::error_code ec;
      WriteAll(c_.held_, "HTTP/1.1 100 Continue\r\n\r\n",
               Clock::now() + c_.core_->limits.response, ec);
      if (ec) return fail("write 100 Continue: " + ec.message());
    }
    return chunked_ ? readChunked(buf, n) : readLength(buf, n);
  }

  ~Body() { Close(); }

  // Ends the reading: the body can no longer be cut off to make room.
  void Close() {
    if (closed_) return;
    closed_ = true;
    c_.core_->doneReading(&progress_, large_);
  }

  // True when the whole body has been read, reading and dropping a small
  // rest the handler left.
  bool Finish() {
    if (done_) return true;
    if (error_ || chunked_ || remaining_ > kMaxDrainedBody || (expect_continue_ && !continued_)) {
      return false;
    }
    char scratch[16 << 10];
    auto until = std::min(c_.request_deadline_, Clock::now() + std::chrono::seconds(1));
    while (!done_) {
      if (Clock::now() >= until) return false;
      if (!Read(scratch, sizeof scratch)) return false;
    }
    return true;
  }

  // Beast's view of the socket for the chunked parser.
  struct Socket {
    Body* body;
    template <class Buffers>
    size_t read_some(const Buffers& buffers, beast::error_code& ec) {
      net::mutable_buffer b = *net::buffer_sequence_begin(buffers);
      auto got = body->readSocket(static_cast<char*>(b.data()), b.size());
      if (!got) {
        ec = net::error::fault;  // the reason is kept in body->error_
        return 0;
      }
      return *got;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
      beast::error_code ec;
      size_t n = read_some(buffers, ec);
      if (ec) throw beast::system_error(ec);
      return n;
    }
  };

 private:
  Result<size_t> readLength(char* buf, size_t n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
    Result<size_t> got;
    if (c_.buffer_.size() > 0) {
      got = net::buffer_copy(net::buffer(buf, want), c_.buffer_.data());
      c_.buffer_.consume(*got);
    } else {
      got = readSocket(buf, want);
      if (!got) return got;
    }
    remaining_ -= *got;
    done_ = remaining_ == 0;
    return got;
  }

  Result<size_t> readChunked(char* buf, size_t n) {
    auto& parser = *c_.parser_;
    auto& body = parser.get().body();
    Socket socket{this};
    for (;;) {
      body.data = buf;
      body.size = n;
      body.more = true;
      beast::error_code ec;
      http::read_some(socket, c_.buffer_, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t got = n - body.size;
      if (ec) {
        if (error_) return Unexpected(*error_);
        return fail("read request body: " + ec.message());
      }
      done_ = parser.is_done();
      if (got > 0 || done_) return got;
    }
  }

  Result<size_t> readSocket(char* buf, size_t n) {
    const ServerLimits& limits = c_.core_->limits;
    auto start = Clock::now();
    // The wait allowed by the minimum rate: the grace, and a second for
    // every body_min_rate bytes, less the time waited so far.
    auto deadline = c_.request_deadline_;
    if (limits.body_min_rate > 0) {
      auto by_rate = start + limits.body_grace - progress_.Lag(start, limits.body_min_rate);
      deadline = std::min(deadline, by_rate);
    }
    progress_.wait_since_ns = start.time_since_epoch().count();
    bool eof = false;
    std::error_code ec;
    size_t got = ReadSome(c_.held_, buf, n, deadline, limits.body_stall, eof, ec);
    auto now = Clock::now();
    progress_.waited_ns += (now - start).count();
    progress_.wait_since_ns = 0;
    uint64_t before = progress_.received.fetch_add(got);
    if (!large_ && before + got > kLargeBody) {
      large_ = true;
      c_.core_->largeBody();
    }
    if (progress_.cut) {
      return fail(fmt::format("read request body: slower than {} bytes/s while the server is full",
                              limits.body_min_rate));
    }
    if (eof) return fail("unexpected EOF");
    if (ec == std::errc::timed_out) {
      if (now >= c_.request_deadline_) {
        return fail("read request body: request time limit reached");
      }
      if (now >= deadline) {
        return fail(fmt::format("read request body: slower than {} bytes/s", limits.body_min_rate));
      }
      return fail(fmt::format("read request body: no data for {} seconds",
                              std::chrono::duration_cast<std::chrono::seconds>(limits.body_stall)
                                  .count()));
    }
    if (ec) return fail("read request body: " + ec.message());
    return got;
  }

  Unexpected fail(std::string message) {
    error_ = Error(std::move(message));
    return Unexpected(*error_);
  }

  Connection& c_;
  BodyProgress progress_;
  bool large_ = false;
  bool closed_ = false;
  bool chunked_ = false;
  uint64_t remaining_ = 0;
  bool done_ = false;
  bool expect_continue_ = false;
  bool continued_ = false;
  std::optional<Error> error_;
};

Connection::Connection(std::shared_ptr<ServerCore> core, stream::socket socket, Peer peer)
    : core_(std::move(core)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      slot_timer_(socket_.get_executor()),
      peer_(std::move(peer)) {}

Connection::~Connection() {
  if (held_ >= 0) ::close(held_);
  core_->closed(this);
}

void Connection::Start() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readHead(); });
}

void Connection::CloseIfIdleLater() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->closeIfIdle(); });
}

void Connection::closeIfIdle() {
  if (!idle_) return;
  beast::error_code ec;
  socket_.shutdown(stream::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Connection::setDeadline(Clock::time_point d) {
  deadline_ = d;
  if (d == Clock::time_point::max() || (armed_ && armed_for_ <= d)) return;
  armed_ = true;
  armed_for_ = d;
  timer_.expires_at(d);  // a wait still pending ends as cancelled
  // The timer does not keep the connection: it is cancelled with it.
  timer_.async_wait([weak = weak_from_this(), arming = ++arming_](beast::error_code ec) {
    if (auto self = weak.lock()) self->onTimer(arming, ec);
  });
}

void Connection::onTimer(uint64_t arming, beast::error_code ec) {
  if (arming != arming_) return;  // armed again since
  armed_ = false;
  if (ec || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) return setDeadline(deadline_);
  // Out of time: the operation in progress fails and the connection ends.
  socket_.close(ec);
}

void Connection::readHead() {
  idle_ = true;
  if (core_->stopping) return;
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(core_->limits.max_header_bytes));
  parser_->body_limit(boost::none);
  if (first_ || buffer_.size() > 0) {
    first_ = false;
    return beginHead();
  }
  // Keep-alive: the head's time starts with its first byte. Meanwhile the
  // connection may be closed to make room for another.
  // It holds no buffer meanwhile: the read buffer is made when the next
  // head's first bytes have come.
  auto now = Clock::now();
  setDeadline(now + core_->limits.idle);
  buffer_.shrink_to_fit();
  waiting_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  socket_.async_wait(stream::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->waiting_since_.store(0, std::memory_order_relaxed);
    if (ec) return;
    size_t n = self->socket_.read_some(self->buffer_.prepare(kHeadReadBytes), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) return self->readHead();
    if (ec) return;
    self->buffer_.commit(n);
    self->beginHead();
  });
}

void Connection::beginHead() {
  auto now = Clock::now();
  request_deadline_ = now + core_->limits.request;
  if (buffer_.size() > 0) {
    // Most heads come whole in one read: no timer, no further read.
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != http::error::need_more && (ec || parser_->is_header_done())) return onHead(ec);
  }
  setDeadline(now + core_->limits.header);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            self->onHead(ec);
                          });
}

void Connection::onHead(beast::error_code ec) {
  if (ec) {
    if (ec == http::error::header_limit) {
      return refuse(431, "431 Request Header Fields Too Large");
    }
    if (isParseError(ec)) return refuse(400, "400 Bad Request");
    return;  // closed, reset or out of time: the connection just ends
  }
  setDeadline(Clock::time_point::max());
  // What is left of the buffer is the body's start; a request that waits
  // for a handler keeps no more than that.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.peer = peer_;
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  bool chunked = parser_->chunked();
  uint64_t length = parser_->content_length().value_or(0);
  if (isBodyless(req.method) && (chunked || length > kMaxBodylessRequest)) {
    return refuse(413, "413 Request Entity Too Large");
  }
  idle_ = false;
  core_->busy(+1);
  if (!chunked && length == 0 && core_->service->Quick(req)) return answerInPlace(req);
  startHandling(std::make_shared<Request>(std::move(req)), Clock::now() + core_->limits.header);
}

void Connection::startHandling(std::shared_ptr<Request> req, Clock::time_point until) {
  if (!core_->claimHandler()) {
    if (core_->stopping || Clock::now() >= until) {
      core_->busy(-1);
      return refuse(503, "503 Service Unavailable");
    }
    slot_timer_.expires_after(kSlotRetry);
    slot_timer_.async_wait([self = shared_from_this(), req = std::move(req),
                            until](beast::error_code ec) mutable {
      if (ec) {
        self->core_->busy(-1);
        return;
      }
      self->startHandling(std::move(req), until);
    });
    return;
  }
  beast::error_code released;
  protocol_ = socket_.local_endpoint(released).protocol();
  if (!released) held_ = socket_.release(released);
  if (released) {
    core_->releaseHandler(this);
    core_->busy(-1);
    return;
  }
  core_->holding(held_, true);
  bool started = core_->startHandler(
      [self = shared_from_this(), req = std::move(req)] { self->handle(std::move(*req)); });
  if (!started) {
    core_->holding(held_, false);
    core_->releaseHandler(this);
    core_->busy(-1);
    resume();
    refuse(503, "503 Service Unavailable");
  }
}

void Connection::answerInPlace(Request& req) {
  StringBody empty;
  req.body = &empty;
  Response res;
  core_->service->Serve(req, res);
  serialize(req, res, out_);
  // The answer usually fits the socket's buffer: written at once, it needs
  // no timer and no completion.
  beast::error_code ec;
  size_t sent = socket_.send(net::buffer(out_), 0, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec || sent == out_.size()) {
    core_->busy(-1);
    if (ec) return;
    // A pipelined request waiting in the buffer is taken up from the
    // io_context, not from this stack.
    if (buffer_.size() == 0) return next();
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->next(); });
    return;
  }
  setDeadline(Clock::now() + core_->limits.response);
  net::async_write(socket_, net::buffer(out_) + sent,
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->setDeadline(Clock::time_point::max());
                     self->core_->busy(-1);
                     if (!ec) self->next();
                   });
}

void Connection::handle(Request req) {
  Body body(*this);
  req.body = &body;
  Response res;
  {
    auto watch = core_->hangups.Watch(held_, &req.disconnected);
    try {
      core_->service->Serve(req, res);
    } catch (const std::exception&) {
      res = Response{};
      WritePlainText(res, 500, "500 Internal Server Error\n");
    }
  }
  if (!body.Finish()) close_ = true;
  body.Close();
  std::string out;
  serialize(req, res, out);
  std::error_code ec;
  WriteAll(held_, out, Clock::now() + core_->limits.response, ec);
  if (ec) close_ = true;
  core_->holding(held_, false);
  core_->releaseHandler(this);
  core_->busy(-1);
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->resume();
    self->next();
  });
}

void Connection::resume() {
  beast::error_code ec;
  socket_.assign(protocol_, held_, ec);
  if (ec) {
    ::close(held_);
    close_ = true;
  }
  held_ = -1;
}

void Connection::refuse(int status, const std::string& text) {
  Request req;
  Response res;
  WritePlainText(res, status, text);
  close_ = true;
  serialize(req, res, out_);
  setDeadline(Clock::now() + core_->limits.response);
  net::async_write(socket_, net::buffer(out_),
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     if (!ec) self->lingeringClose();
                   });
}

void Connection::serialize(const Request& req, Response& res, std::string& out) {
  if (core_->stopping || (parser_ && parser_->is_header_done() && !parser_->keep_alive()) ||
      EqualFold(res.Header("Connection"), "close")) {
    close_ = true;
  }
  bool bodyless = (res.status >= 100 && res.status < 200) || res.status == 204 ||
                  res.status == 304;
  out.clear();
  out.reserve(256 + res.body.size());
  auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out += "HTTP/1.1 ";
  out += fmt::format_int(res.status).c_str();
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  std::string scratch;
  for (const auto& [name, value] : res.headers.fields()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Connection")) continue;
    out += headerSafe(name, scratch);
    out += ": ";
    out += headerSafe(value, scratch);
    out += "\r\n";
  }
  if (!bodyless) {
    out += "Content-Length: ";
    out += fmt::format_int(res.body.size()).c_str();
    out += "\r\n";
  }
  if (close_) out += "Connection: close\r\n";
  out += "\r\n";
  if (!bodyless && req.method != "HEAD") out += res.body;
}

void Connection::next() {
  if (!socket_.is_open()) return;
  if (close_ || core_->stopping) return lingeringClose();
  readHead();
}

void Connection::lingeringClose() {
  idle_ = true;
  beast::error_code ec;
  socket_.shutdown(stream::socket::shutdown_send, ec);
  if (ec) return;
  setDeadline(Clock::now() + kLinger);
  drain();
}

void Connection::drain() {
  if (!drain_) drain_ = std::make_unique<char[]>(kDrainBytes);
  socket_.async_read_some(net::buffer(drain_.get(), kDrainBytes),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (!ec) self->drain();
                          });
}

}  // namespace zavik::http::internal
