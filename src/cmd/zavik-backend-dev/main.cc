// zavik-backend-dev: an in-memory imitation of the network backend on the
// loopback interface, for pairing a node and running remote jobs on one
// machine. Nothing survives a restart.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/version.h"
#include "devbackend/routes.h"
#include "devbackend/signing.h"
#include "devbackend/store.h"
#include "sys/env.h"

namespace zavik {
namespace {

constexpr char kDefaultListen[] = "127.0.0.1:9090";

// Only loopback addresses: the backend has no TLS and trusts every caller.
bool loopback(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Flags and address are checked before anything is built, and a mistake in either exits with 2.
int Main(int argc, char** argv) {
  // Writing to a connection the client has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  std::string listen;
  FlagSet flags("zavik-backend-dev");
  flags.String("listen", &listen, kDefaultListen, "loopback address to listen on (host:port)");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }
  auto hostPort = http::SplitHostPort(listen);
  if (!hostPort || !loopback(hostPort->first)) {
    std::fprintf(stderr, "-listen: %s is not a loopback address with a port, such as %s\n",
                 listen.c_str(), kDefaultListen);
    return 2;
  }
  const sys::Env env{.settings = sys::Settings::FromProcessEnvironment()};
  auto key = devbackend::SigningKey(env);
  if (!key) Fatalf("signing key: {}", key.error().message());

  devbackend::Store store("", std::move(*key));
  http::HttpServer http(devbackend::Routes(store, *env.clock));
  if (auto r = http.Listen(listen); !r) Fatalf("{}", r.error().message());
  // An IPv6 address needs brackets before a port: ::1 and 9090 become [::1]:9090.
  std::string host = hostPort->first.find(':') != std::string::npos
                         ? "[" + hostPort->first + "]"
                         : hostPort->first;
  std::string address = host + ":" + std::to_string(http.port());
  // The origin uses the port reported by the server, so it is set after Listen, and before Serve
  // so that requests are handled with it in place.
  store.SetOrigin("http://" + address);

  Logf("ZAVIK development backend v{} listening on {}", kVersion, address);
  if (auto r = http.Serve(); !r) Fatalf("{}", r.error().message());
  return 0;
}

}  // namespace
}  // namespace zavik

int main(int argc, char** argv) { return zavik::Main(argc, argv); }
