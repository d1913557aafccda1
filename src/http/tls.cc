/*
 * Loads a certificate and key pair into an OpenSSL server context, replaces it when the files
 * change, and relays decrypted bytes between a TLS client and a local stream socket. A tunnel
 * holds the context it was given by shared pointer, so a reload affects later connections only.
 * After the handshake two independent loops run, one per direction, each reading a piece and
 * writing it out before it reads again. The handlers of pending operations own the tunnel, which
 * is destroyed once the last of them is gone.
 */
#include "http/tls.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <array>

#include "base/log.h"

namespace zavik::http::internal {

namespace net = boost::asio;
using stream = net::generic::stream_protocol;
using error_code = boost::system::error_code;

Result<std::unique_ptr<TlsCredentials>> TlsCredentials::Load(std::string certificate_file,
                                                             std::string key_file) {
  std::unique_ptr<TlsCredentials> c(
      new TlsCredentials(std::move(certificate_file), std::move(key_file)));
  // Taken before the files are read: a file replaced during the load then differs from loaded_,
  // and a later look reads it again. A stamp taken afterwards could hide that the contents in use
  // are the old ones.
  Stamp s = c->stamp();
  auto context = c->load();
  if (!context) return Unexpected(context.error());
  c->current_ = std::move(*context);
  c->loaded_ = s;
  c->checked_ = std::chrono::steady_clock::now();
  return c;
}

std::shared_ptr<ssl::context> TlsCredentials::Current() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // A look at 10.0 s makes a call at 11.9 s return without touching the files; one at 12.0 s looks
  // again. checked_ moves on before the outcome is known, so failed loads are spaced out as well.
  if (now - checked_ < kCheckEvery) return current_;
  checked_ = now;
  Stamp s = stamp();
  // When a new certificate arrives before its key, the mismatched pair fails once and its stamp
  // goes to failed_. The key's arrival changes the stamp, so the pair is read again.
  if (s == loaded_ || s == failed_) return current_;
  auto context = load();
  if (!context) {
    failed_ = s;
    Logf("tls: keeping the certificate in use: {}", context.error().message());
    return current_;
  }
  Logf("tls: certificate {} reloaded", certificate_file_);
  current_ = std::move(*context);
  loaded_ = s;
  return current_;
}

TlsCredentials::Stamp TlsCredentials::stamp() const {
  Stamp s;
  const std::string* files[] = {&certificate_file_, &key_file_};
  for (int i = 0; i < 2; ++i) {
    struct stat st{};
    if (::stat(files[i]->c_str(), &st) != 0) continue;  // a missing file: zeros
    s.ino[i] = st.st_ino;
    s.size[i] = st.st_size;
    // Nanoseconds tell apart two writes within one second: 5 s and 20 ns become 5,000,000,020.
    s.mtime_ns[i] = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return s;
}

Result<std::shared_ptr<ssl::context>> TlsCredentials::load() const {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return Fail("tls: cannot require TLS 1.2");
  }
  error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use, ec);
  // The certificate goes in before the key, so that OpenSSL can compare the key with it while
  // loading. A mismatch can therefore already fail the key step, with OpenSSL's reason.
  if (context->use_certificate_chain_file(certificate_file_, ec)) {
    return Fail("tls: certificate {}: {}", certificate_file_, ec.message());
  }
  if (context->use_private_key_file(key_file_, ssl::context::pem, ec)) {
    return Fail("tls: key {}: {}", key_file_, ec.message());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return Fail("tls: key {} does not match certificate {}", key_file_, certificate_file_);
  }
  return context;
}

namespace {

constexpr size_t kTunnelBytes = 16 << 10;
// How long the client's side stays open to be read, once the Connection has
// ended: long enough for the client to read an answer to a request whose
// body it is still sending, as the Connection's own lingering close allows.
constexpr std::chrono::seconds kLinger{2};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // The initialisers use the members context_ and inner_, since the parameters have been moved
  // from by then. This relies on the declaration order of the members.
  Tunnel(stream::socket tcp, std::shared_ptr<ssl::context> context, stream::socket inner)
      : context_(std::move(context)),
        tls_(std::move(tcp), *context_),
        inner_(std::move(inner)),
        timer_(inner_.get_executor()) {}

  // Needs a shared_ptr that already owns the tunnel, because the handlers take shared_from_this;
  // hence it is not part of the constructor.
  void Start(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      // cancel() cannot recall a handler that is already queued with success, so handshaken_ keeps
      // a late timeout from closing a tunnel that has just opened.
      if (!ec && !self->handshaken_) self->closeBoth();
    });
    tls_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      self->timer_.cancel();
      if (ec) return self->closeBoth();
      self->handshaken_ = true;
      self->fromClient();
      self->toClient();
    });
  }

 private:
  // Client to Connection. The client's end (close_notify, a reset, a
  // close) ends what the Connection reads.
  void fromClient() {
    tls_.async_read_some(net::buffer(in_), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) {
        // Only the sending half of inner_ is shut: the Connection reads an end, while its answer
        // can still flow through toClient.
        error_code ignored;
        self->inner_.shutdown(stream::socket::shutdown_send, ignored);
        self->client_done_ = true;
        return;
      }
      // in_ is not read into again until this write has finished, so a slow Connection holds the
      // client back instead of growing a buffer.
      net::async_write(self->inner_, net::buffer(self->in_.data(), n),
                       [self](error_code ec, size_t) {
                         if (ec) return self->closeBoth();
                         self->fromClient();
                       });
    });
  }

  // Connection to client. The Connection's end ends what the client
  // reads; what the client still sends is passed on for kLinger, then both
  // sides are closed.
  void toClient() {
    inner_.async_read_some(net::buffer(out_), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec && self->client_done_) return self->closeBoth();
      if (ec) {
        error_code ignored;
        self->tls_.next_layer().shutdown(stream::socket::shutdown_send, ignored);
        // The timer is free again since the handshake ended. kLinger is an upper bound: a write to
        // inner_ that fails in fromClient closes both sides sooner.
        self->timer_.expires_after(kLinger);
        self->timer_.async_wait([self](error_code ec) {
          if (!ec) self->closeBoth();
        });
        return;
      }
      net::async_write(self->tls_, net::buffer(self->out_.data(), n),
                       [self](error_code ec, size_t) {
                         if (ec) return self->closeBoth();
                         self->toClient();
                       });
    });
  }

  // May run more than once, from either loop or the timer; errors from sockets already closed are
  // ignored.
  void closeBoth() {
    error_code ignored;
    tls_.next_layer().shutdown(stream::socket::shutdown_both, ignored);
    tls_.next_layer().close(ignored);
    inner_.close(ignored);
  }

  const std::shared_ptr<ssl::context> context_;  // outlives tls_
  ssl::stream<stream::socket> tls_;
  stream::socket inner_;
  net::steady_timer timer_;
  bool handshaken_ = false;
  bool client_done_ = false;  // the client has sent all it will
  std::array<char, kTunnelBytes> in_;
  std::array<char, kTunnelBytes> out_;
};

}  // namespace

void StartTlsTunnel(stream::socket tcp, std::shared_ptr<ssl::context> context,
                    stream::socket inner, std::chrono::milliseconds handshake_limit) {
  auto tunnel = std::make_shared<Tunnel>(std::move(tcp), std::move(context), std::move(inner));
  tunnel->Start(handshake_limit);
}

}  // namespace zavik::http::internal
