// The server on a Unix socket: the file's mode and group, the peer's
// credentials, and what it does with a file already at the path.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/http_server.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

namespace zavik::http {
namespace {

using namespace std::chrono_literals;

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts
// connections at path. The address starts zeroed and the copy leaves out the last byte, so
// sun_path stays terminated; a path too long for it is cut.
int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Answers with who asked.
Router peerRouter() {
  Router r;
  r.Handle("GET", "/who", [](Request& req, Response& res) {
    const Peer& p = req.peer;
    // The address comes last, so a caller without one leaves a trailing space in the body. The
    // tests below compare that space too.
    res.SetContent(fmt::format("{} {} {} {} {}", p.unix_socket, p.uid, p.gid, p.pid, p.address),
                   "text/plain");
  });
  return r;
}

// Runs a server's Serve on its own thread for as long as the object lives. The server must already
// be listening when it is handed over, because the constructor only starts serving and the tests
// connect without waiting for the thread.
class Served {
 public:
  explicit Served(std::unique_ptr<HttpServer> server) : server_(std::move(server)) {
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  ~Served() {
    // Shutdown must come before join: join waits for Serve to return, and Shutdown is what makes
    // it return. The server is destroyed only after the thread has ended.
    server_->Shutdown(5s);
    thread_.join();
  }

 private:
  std::unique_ptr<HttpServer> server_;
  std::jthread thread_;
};

// Sends one request and takes over fd, which is closed before returning. A -1 from connectUnix
// shows up here as a failed send.
testing::HttpResponse ask(int fd) {
  std::string req = "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  auto res = testing::ReadResponse(fd);
  ::close(fd);
  return res;
}

TEST(UnixSocketTest, ServesWithTheGroupAndModeAndKnowsTheCaller) {
  testing::TempDir dir("unix-socket");
  std::string path = dir.Sub("api.sock");
  // Another group than the process's when the test may give one away.
  gid_t gid = ::geteuid() == 0 ? 100 : ::getegid();
  auto server = std::make_unique<HttpServer>(peerRouter());
  // gid is 100 when running as root, who may assign any group, and otherwise the process's own
  // effective group, which needs no privilege.
  ASSERT_TRUE(server->ListenUnix(path, static_cast<int>(gid)));
  EXPECT_EQ(server->port(), 0);
  {
    // The inner block ends the server's life before the last check, which expects the path to be
    // gone.
    Served served(std::move(server));
    // lstat does not follow symbolic links, so the checks below apply to the entry at path itself.
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so none of those three may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, gid);
    // Nothing is left beside it from making it.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);

    auto res = ask(connectUnix(path));
    EXPECT_EQ(res.status, 200);
    // Client and server share one process, so the peer's credentials must equal the test's own
    // IDs. The text ends in a space because a Unix peer has an empty address.
    EXPECT_EQ(res.body, fmt::format("true {} {} {} ", ::getuid(), ::getgid(), ::getpid()));

    // A second server leaves the live one's socket alone.
    HttpServer second(peerRouter());
    auto refused = second.ListenUnix(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("listen unix {}: another server is listening there", path));
    // Asking again shows that the refused attempt neither removed nor replaced the first server's
    // socket.
    EXPECT_EQ(ask(connectUnix(path)).status, 200);
  }
  // Gone with its server.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(UnixSocketTest, ReplacesAStaleSocketButNoOtherFile) {
  testing::TempDir dir("unix-socket");
  std::string path = dir.Sub("api.sock");
  {
    // A socket file whose server is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind creates the file and closing the descriptor does not remove it. What remains is a
    // socket file that refuses connections, as a server that died would leave behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto server = std::make_unique<HttpServer>(peerRouter());
  ASSERT_TRUE(server->ListenUnix(path));
  {
    Served served(std::move(server));
    EXPECT_EQ(ask(connectUnix(path)).status, 200);
  }

  std::string file = dir.Write("not-a-socket", "keep me\n");
  struct Case {
    std::string path, error;
  } cases[] = {
      {file, fmt::format("listen unix {}: exists and is not a socket", file)},
      {"relative.sock", "listen unix \"relative.sock\": the socket's path must be absolute"},
      {dir.Sub("missing/api.sock"),
       fmt::format("listen unix {}: make a directory in {}: no such file or directory",
                   dir.Sub("missing/api.sock"), dir.Sub("missing"))},
  };
  for (const auto& c : cases) {
    HttpServer refused(peerRouter());
    auto r = refused.ListenUnix(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The error message alone would not show that the file survived, so its content is read back as
  // well.
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep me\n");
}

TEST(UnixSocketTest, TcpPeerIsTheClientsAddress) {
  auto server = std::make_unique<HttpServer>(peerRouter());
  ASSERT_TRUE(server->Listen("127.0.0.1:0"));
  // The port must be read before the move below leaves `server` null. Port 0 in the address lets
  // the system pick a free one.
  int port = server->port();
  Served served(std::move(server));
  int fd = testing::Connect(port);
  // The client's local address is what the server sees as its peer. The port is in network byte
  // order, hence ntohs in the comparison.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  auto res = ask(fd);
  // TCP carries no user credentials, so uid, gid and pid are all -1.
  EXPECT_EQ(res.body, fmt::format("false -1 -1 -1 127.0.0.1:{}", ntohs(local.sin_port)));
}

}  // namespace
}  // namespace zavik::http
