#include "cmd/zavikctl/app.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "access/token.h"
#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/output.h"

namespace zavik::ctl {

std::unexpected<Stop> fail(std::string message) {
  return std::unexpected(Stop{1, std::move(message)});
}

std::unexpected<Stop> usage(std::string_view form) {
  return fail("usage: zavikctl " + std::string(form));
}

Outcome<config::Config> loadConfig() {
  // The commands reach the configuration from many helpers that are not
  // handed the Streams; the setting is read here, in the program itself.
  auto cfg = config::Load(config::Path(sys::Settings::FromProcessEnvironment()));
  if (!cfg) return fail("cannot load config: " + cfg.error().message());
  return *std::move(cfg);
}

namespace {

// 0 when a connection to the Unix socket at path succeeds, else the error.
int trySocket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

std::unexpected<Stop> refusal(const std::string& path, const std::string& group) {
  return fail(fmt::format("permission denied on {}: add your account to the group {}, or run as "
                          "root",
                          path, group));
}

// The way in: the socket when it answers; else the token over TCP when its
// file is set and readable; else plain TCP. A way this account is not let
// in, with no other left, is refused with what to do about it.
Outcome<DaemonAccess> chooseAccess(const config::Config& cfg) {
  int socket_error = ENOENT;
  if (!cfg.APISocket.empty()) {
    socket_error = trySocket(cfg.APISocket);
    if (socket_error == 0) return DaemonAccess{.socket = cfg.APISocket, .token = {}, .ca_file = {}};
  }
  bool socket_refused = socket_error == EACCES || socket_error == EPERM;
  if (!cfg.APITokenFile.empty()) {
    auto token = access::ReadToken(cfg.APITokenFile);
    if (token) return DaemonAccess{.socket = {}, .token = *std::move(token), .ca_file = {}};
    if (socket_refused) return refusal(cfg.APISocket, cfg.APIGroup);
    if (token.error().Is(std::errc::permission_denied)) {
      return refusal(cfg.APITokenFile, cfg.APIGroup);
    }
    return fail(token.error().message());
  }
  if (socket_refused) return refusal(cfg.APISocket, cfg.APIGroup);
  return DaemonAccess{};
}

}  // namespace

Outcome<std::string> daemonURL(std::string_view path) {
  auto cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  // Chosen afresh with every URL (a probe of the socket, a read of the
  // token): the calls that follow go that way.
  auto access = chooseAccess(*cfg);
  if (!access) return std::unexpected(access.error());
  // Over TCP to a daemon serving TLS, its certificate is verified against
  // tls_ca_file, or the system's CAs without one.
  bool tls = access->socket.empty() && !cfg->TLSCertificateFile.empty();
  access->ca_file = cfg->TLSCAFile;
  UseDaemonAccess(*std::move(access));
  return (tls ? "https://" : "http://") + cfg->ListenAddress + std::string(path);
}

std::string Segment(std::string_view value) {
  auto unreserved = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
  };
  bool dots_only = value == "." || value == "..";
  std::string out;
  for (char c : value) {
    if (unreserved(c) && !(dots_only && c == '.')) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

Outcome<void> printAnswer(std::FILE* out, const Result<std::string>& answer) {
  if (!answer) return fail(answer.error().message());
  Print(out, prettyJSON(*answer));
  return {};
}

Outcome<void> showGET(std::FILE* out, std::string_view path) {
  auto url = daemonURL(path);
  if (!url) return std::unexpected(url.error());
  return printAnswer(out, get(*url));
}

Outcome<void> send(std::FILE* out, const std::string& method, std::string_view path,
                   const Json* body, seconds timeout) {
  auto url = daemonURL(path);
  if (!url) return std::unexpected(url.error());
  return printAnswer(out, requestJSONWithTimeout(method, *url, body, timeout));
}

Outcome<void> parseOptions(FlagSet& flags, const Args& args) {
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      return {};
    case FlagSet::Outcome::kHelp:
      return std::unexpected(Stop{0, ""});
    case FlagSet::Outcome::kError:
      break;
  }
  return std::unexpected(Stop{2, ""});
}

}  // namespace zavik::ctl
