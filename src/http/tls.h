// TLS on a TCP listener: the certificate and key, re-read when their files
// change, and the tunnel that carries one client's TLS connection to an
// ordinary Connection. Internal to the http package; see http_server.h for
// the contract.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "base/error.h"

namespace zavik::http::internal {

namespace ssl = boost::asio::ssl;

// The server's certificate chain and key. Safe for concurrent use.
class TlsCredentials {
 public:
  // How often Current looks at the files at most.
  static constexpr std::chrono::seconds kCheckEvery{2};

  // Reads the PEM certificate chain and the PEM private key. Errors read
  // like "tls: certificate /etc/z/node.crt: ..." or "tls: key
  // /etc/z/node.key: key values mismatch (...)" (OpenSSL's reason).
  static Result<std::unique_ptr<TlsCredentials>> Load(std::string certificate_file,
                                                       std::string key_file);

  // The context for a new connection: TLS 1.2 and 1.3 only. When either
  // file's inode, size or modification time has changed since the last
  // look (at most once every kCheckEvery), the pair is read again; a pair
  // that fails to load keeps the context in use and is logged once.
  std::shared_ptr<ssl::context> Current();

 private:
  // What identifies the files' contents: inode, size and mtime of each.
  struct Stamp {
    ino_t ino[2] = {0, 0};
    off_t size[2] = {0, 0};
    int64_t mtime_ns[2] = {0, 0};
    bool operator==(const Stamp&) const = default;
  };

  TlsCredentials(std::string certificate_file, std::string key_file)
      : certificate_file_(std::move(certificate_file)), key_file_(std::move(key_file)) {}
  Stamp stamp() const;
  Result<std::shared_ptr<ssl::context>> load() const;

  // Constant after construction.
  const std::string certificate_file_;
  const std::string key_file_;

  std::mutex mu_;  // guards the members below
  std::shared_ptr<ssl::context> current_;
  Stamp loaded_;        // the files as current_ was read from them
  Stamp failed_;        // the last files that failed to load (logged)
  std::chrono::steady_clock::time_point checked_;
};

// Carries the TLS connection on tcp (a socket just accepted) to and from
// inner, the far end of a socket pair whose near end a Connection serves:
// the handshake must end within handshake_limit, then bytes flow both ways
// until either side closes. An end on one side closes the other. Runs on
// tcp's executor (a strand); lives as long as its operations.
void StartTlsTunnel(boost::asio::generic::stream_protocol::socket tcp,
                    std::shared_ptr<ssl::context> context,
                    boost::asio::generic::stream_protocol::socket inner,
                    std::chrono::milliseconds handshake_limit);

}  // namespace zavik::http::internal
