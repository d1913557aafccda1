// The least a program can do to take a large input over loopback: receive
// it, write it to a file while a second thread takes its SHA-256, and
// optionally fsync it. bench/submit.sh and bench/remote_job.sh time it beside
// the daemon, which has to do the same work and more; they build it with
//   g++ -O2 -std=c++2b bench/floor_bench.cc -o floor_bench -lcrypto -lpthread
//
//   floor_bench serve PORT OUTFILE [--sync]
//     Accepts one HTTP/1.1 request on 127.0.0.1:PORT and takes its body as
//     it is (no multipart parsing). Content-Length is required (411
//     otherwise). Answers 200 with the hex digest as the body.
//   floor_bench fetch URL OUTFILE [--sync]
//     GETs URL, http://IPV4:PORT/PATH, whose answer must be a 200 with a
//     Content-Length, and takes its body.
//
// OUTFILE is created and must not exist; it is never overwritten, and is
// removed again when the transfer fails. On success stdout gets two lines:
// the hex digest, then "cpu USER SYSTEM", the seconds of CPU the process
// used (every thread). A failure is one line on stderr and exit status 1; a
// usage error exits with 2.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace {

// A failure, as the one line main prints.
using Status = std::expected<void, std::string>;

std::unexpected<std::string> errnoFail(std::string_view what) {
  return std::unexpected(std::string(what) + ": " + std::strerror(errno));
}

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A buffer small enough to still be in the CPU's cache when it is written
// out: 1 MiB buffers took twice the CPU time in all (three times the system
// time), the copy into the page cache reading from memory. 128 KiB to 256
// KiB measured alike; 8 slots keep 1 MiB in flight.
constexpr size_t kBufferSize = 128 << 10;
constexpr size_t kSlots = 8;

// A ring of kSlots buffers between one producer, which fills a buffer and
// writes it out, and a thread of its own that hashes the buffers in order,
// so writing and hashing overlap. Only one thread may call the methods.
class HashRing {
 public:
  HashRing() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    for (auto& b : buffers_) b.reset(static_cast<char*>(std::aligned_alloc(4096, kBufferSize)));
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    thread_ = std::jthread([this] { hashLoop(); });
  }
  // Stops the hashing thread, also when Digest was never called.
  ~HashRing() {
    if (thread_.joinable()) (void)Digest();
  }

  // The next buffer to fill (kBufferSize bytes); waits while all are being
  // hashed. Returns the same buffer until it is handed over.
  char* Next() {
    if (!taken_) {
      free_.acquire();
      taken_ = true;
    }
    return buffers_[head_ % kSlots].get();
  }
  // Hands the first n bytes of the buffer from Next to the hashing thread.
  void Hash(size_t n) {
    lengths_[head_ % kSlots] = n;
    ++head_;
    taken_ = false;
    filled_.release();
  }
  // Waits until every buffer handed over is hashed; the hex digest.
  std::string Digest() {
    Next();
    Hash(0);
    thread_.join();
    return hex_;
  }

 private:
  void hashLoop() {
    for (size_t tail = 0;; ++tail) {
      filled_.acquire();
      size_t n = lengths_[tail % kSlots];
      if (n == 0) break;
      EVP_DigestUpdate(ctx_.get(), buffers_[tail % kSlots].get(), n);
      free_.release();
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
      hex_ += kHex[md[i] >> 4];
      hex_ += kHex[md[i] & 15];
    }
  }

  struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
  };
  // Buffers and lengths pass between the threads through the semaphores.
  std::array<std::unique_ptr<char, FreeDeleter>, kSlots> buffers_;
  std::array<size_t, kSlots> lengths_{};
  std::counting_semaphore<kSlots> free_{kSlots};
  std::counting_semaphore<kSlots> filled_{0};
  size_t head_ = 0;     // producer's only
  bool taken_ = false;  // producer's only
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  std::string hex_;  // written by the hashing thread before it ends
  std::jthread thread_;
};

Status sendAll(int sock, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoFail("send");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errnoFail("write");
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// A message head and the bytes received after it.
struct Head {
  std::string text;  // up to and including the blank line
  std::string rest;
};

constexpr size_t kMaxHead = 64 << 10;

std::expected<Head, std::string> readHead(int sock) {
  std::string data;
  for (;;) {
    if (auto end = data.find("\r\n\r\n"); end != std::string::npos) {
      return Head{data.substr(0, end + 4), data.substr(end + 4)};
    }
    if (data.size() >= kMaxHead) return std::unexpected("head longer than 64 KiB");
    char buf[16 << 10];
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoFail("receive head");
    if (n == 0) return std::unexpected("connection closed before the end of the head");
    data.append(buf, static_cast<size_t>(n));
  }
}

// What the transfer needs from a head's fields.
struct Fields {
  std::optional<uint64_t> length;  // Content-Length
  bool chunked = false;            // any Transfer-Encoding
  bool expect_continue = false;
};

// The fields of head (past its first line); an error for a malformed or
// repeated, differing Content-Length.
std::expected<Fields, std::string> parseFields(std::string_view head) {
  Fields f;
  size_t pos = head.find("\r\n") + 2;
  for (size_t end; (end = head.find("\r\n", pos)) != std::string_view::npos && end > pos;
       pos = end + 2) {
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected("header line without ':'");
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (strcasecmp(name.c_str(), "content-length") == 0) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || value.empty()) {
        return std::unexpected("bad Content-Length '" + std::string(value) + "'");
      }
      if (f.length && *f.length != n) return std::unexpected("two different Content-Length");
      f.length = n;
    } else if (strcasecmp(name.c_str(), "transfer-encoding") == 0) {
      f.chunked = true;
    } else if (strcasecmp(name.c_str(), "expect") == 0) {
      f.expect_continue = value.size() == 12 && strncasecmp(value.data(), "100-continue", 12) == 0;
    }
  }
  return f;
}

// Receives length bytes of body from sock, of which the first bytes may
// already be in received, writes them to out and hashes them in ring.
Status takeBody(int sock, std::string_view received, uint64_t length, int out, HashRing& ring) {
  uint64_t done = 0;
  while (done < length) {
    char* buf = ring.Next();
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, length - done));
    size_t n = std::min(received.size(), want);
    std::memcpy(buf, received.data(), n);
    received.remove_prefix(n);
    while (n < want) {
      ssize_t r = ::recv(sock, buf + n, want - n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errnoFail("receive body");
      if (r == 0) {
        return std::unexpected("connection closed after " + std::to_string(done + n) + " of " +
                               std::to_string(length) + " body bytes");
      }
      n += static_cast<size_t>(r);
    }
    if (auto w = writeAll(out, buf, n); !w) return w;
    ring.Hash(n);
    done += n;
  }
  return {};
}

// The output file: created by Open, removed by the destructor unless Keep
// was called.
class OutFile {
 public:
  static std::expected<OutFile, std::string> Open(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errnoFail(std::string("create ") + path);
    return OutFile(path, fd);
  }
  OutFile(OutFile&& o) noexcept : path_(std::exchange(o.path_, nullptr)), fd_(std::move(o.fd_)) {}
  ~OutFile() {
    if (path_) ::unlink(path_);
  }
  int fd() const { return fd_.get(); }
  // Closes the file; an error from close (a failed deferred write) is a
  // failed transfer.
  Status Close() {
    if (::close(fd_.release()) != 0) return errnoFail("close");
    return {};
  }
  void Keep() { path_ = nullptr; }

 private:
  OutFile(const char* path, int fd) : path_(path), fd_(fd) {}
  const char* path_;
  Fd fd_;
};

// Takes the body into out and ends with its hex digest, the file synced
// first when sync is set (while the last buffers are hashed) and closed.
std::expected<std::string, std::string> takeInto(int sock, const Head& head, uint64_t length,
                                                 OutFile& out, bool sync) {
  HashRing ring;
  if (auto r = takeBody(sock, head.rest, length, out.fd(), ring); !r) {
    return std::unexpected(r.error());
  }
  if (sync && ::fsync(out.fd()) != 0) return errnoFail("fsync");
  if (auto r = out.Close(); !r) return std::unexpected(r.error());
  return ring.Digest();
}

// Sends a short plain-text answer and closes the sending side; what the
// client may still send is read and dropped for up to 2 s, so that it sees
// the answer rather than a reset.
void answer(int sock, std::string_view status, const std::string& body) {
  std::string text = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!sendAll(sock, text)) return;
  ::shutdown(sock, SHUT_WR);
  timeval two_seconds{2, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
  char sink[64 << 10];
  while (::recv(sock, sink, sizeof sink, 0) > 0) {
  }
}

std::expected<Fd, std::string> listenOn(uint16_t port) {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return errnoFail("socket");
  int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return errnoFail("bind 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(sock.get(), 1) != 0) return errnoFail("listen");
  return sock;
}

// serve: one request on 127.0.0.1:port, its body into out.
std::expected<std::string, std::string> serve(uint16_t port, OutFile& out, bool sync) {
  auto listener = listenOn(port);
  if (!listener) return std::unexpected(listener.error());
  Fd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (conn.get() < 0) return errnoFail("accept");
  auto head = readHead(conn.get());
  if (!head) {
    answer(conn.get(), "400 Bad Request", head.error() + "\n");
    return std::unexpected(head.error());
  }
  auto fields = parseFields(head->text);
  if (!fields) {
    answer(conn.get(), "400 Bad Request", fields.error() + "\n");
    return std::unexpected(fields.error());
  }
  if (!fields->length || fields->chunked) {
    std::string why = "the request has no Content-Length";
    answer(conn.get(), "411 Length Required", why + "\n");
    return std::unexpected(why);
  }
  if (fields->expect_continue && head->rest.empty()) {
    if (auto r = sendAll(conn.get(), "HTTP/1.1 100 Continue\r\n\r\n"); !r) {
      return std::unexpected(r.error());
    }
  }
  auto digest = takeInto(conn.get(), *head, *fields->length, out, sync);
  if (!digest) {
    answer(conn.get(), "500 Internal Server Error", digest.error() + "\n");
    return digest;
  }
  answer(conn.get(), "200 OK", *digest + "\n");
  return digest;
}

// The address and the request target of an http://IPV4:PORT/PATH URL.
struct Target {
  sockaddr_in addr{};
  std::string host;  // IPV4:PORT, for the Host field
  std::string path;
};

std::expected<Target, std::string> parseURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return std::unexpected("URL " + std::string(url) + ": " + std::string(why));
  };
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return bad("not http://");
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  Target t;
  t.host = std::string(rest.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = t.host.rfind(':');
  if (colon == std::string::npos) return bad("no port");
  unsigned port = 0;
  std::string_view digits = std::string_view(t.host).substr(colon + 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || p != digits.data() + digits.size() || port == 0 || port > 65535) {
    return bad("bad port");
  }
  t.addr.sin_family = AF_INET;
  t.addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, t.host.substr(0, colon).c_str(), &t.addr.sin_addr) != 1) {
    return bad("the host must be a numeric IPv4 address");
  }
  return t;
}

// fetch: a GET of url, its body into out.
std::expected<std::string, std::string> fetch(std::string_view url, OutFile& out, bool sync) {
  auto target = parseURL(url);
  if (!target) return std::unexpected(target.error());
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return errnoFail("socket");
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&target->addr), sizeof target->addr) != 0) {
    return errnoFail("connect " + target->host);
  }
  std::string request = "GET " + target->path + " HTTP/1.1\r\nHost: " + target->host +
                        "\r\nUser-Agent: floor_bench\r\nConnection: close\r\n\r\n";
  if (auto r = sendAll(sock.get(), request); !r) return std::unexpected(r.error());
  auto head = readHead(sock.get());
  if (!head) return std::unexpected(head.error());
  std::string_view status_line = std::string_view(head->text).substr(0, head->text.find("\r\n"));
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") ||
      status_line.substr(8, 4) != " 200") {
    return std::unexpected("GET " + std::string(url) + " answered '" + std::string(status_line) + "'");
  }
  auto fields = parseFields(head->text);
  if (!fields) return std::unexpected(fields.error());
  if (!fields->length || fields->chunked) return std::unexpected("the answer has no Content-Length");
  return takeInto(sock.get(), *head, *fields->length, out, sync);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

int usage() {
  std::fprintf(stderr,
               "usage: floor_bench serve PORT OUTFILE [--sync]\n"
               "       floor_bench fetch http://IPV4:PORT/PATH OUTFILE [--sync]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) return usage();
  std::string_view mode = argv[1];
  bool sync = argc == 5;
  if (sync && std::string_view(argv[4]) != "--sync") return usage();
  unsigned port = 0;
  if (mode == "serve") {
    std::string_view p = argv[2];
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535) {
      std::fprintf(stderr, "floor_bench: bad port '%s'\n", argv[2]);
      return 2;
    }
  } else if (mode != "fetch") {
    return usage();
  }
  auto out = OutFile::Open(argv[3]);
  if (!out) {
    std::fprintf(stderr, "floor_bench: %s\n", out.error().c_str());
    return 1;
  }
  auto digest = mode == "serve" ? serve(static_cast<uint16_t>(port), *out, sync)
                                : fetch(argv[2], *out, sync);
  if (!digest) {
    std::fprintf(stderr, "floor_bench: %s\n", digest.error().c_str());
    return 1;
  }
  out->Keep();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%s\ncpu %.3f %.3f\n", digest->c_str(), seconds(usage.ru_utime),
              seconds(usage.ru_stime));
  return 0;
}
