// Calls to a daemon on this machine ("local") and multipart bodies, against
// a server on a loopback port that answers with what it received.
#include "net/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::net {
namespace {

// "/moved" redirects to "/target"; everything else is answered with the
// method, the target exactly as sent and the body.
class Echo : public http::Service {
 public:
  void Serve(http::Request& req, http::Response& res) const override {
    if (req.target == "/moved") {
      res.status = 302;
      res.headers.Set("Location", "/target");
      return;
    }
    std::string body;
    char buf[4096];
    // A zero-byte read and a failed read both end the loop, so after an error the reply carries
    // just what arrived before it.
    for (;;) {
      auto n = req.body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    res.SetContent(req.method + " " + req.target + "\n" + body, "text/plain");
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : server_(std::make_shared<Echo>()) {
    // Port 0 lets the system pick a free port, which url() reads back from the server. Listening
    // before the thread starts means a test can connect as soon as the constructor is done.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~HttpClientTest() override {
    // Shutdown has to come before join: it is what makes Serve return in the other thread, and
    // destroying a std::thread that is still joinable would terminate the process.
    server_.Shutdown(std::chrono::seconds(1));
    serving_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  http::HttpServer server_;
  std::thread serving_;
};

TEST_F(HttpClientTest, LocalCallsSendThePathAsBuiltAndFollowNoRedirect) {
  // Each path runs with and without local. Without it, "/moved" ends at "/target" with 200 and
  // "/a/../target" is collapsed before it is sent. With it, the 302 comes back with its empty body
  // and the dots reach the server unchanged.
  struct Case {
    std::string path;
    bool local;
    long status;
    std::string body;
  } cases[] = {
      {"/moved", false, 200, "GET /target\n"},
      {"/moved", true, 302, ""},
      {"/a/../target", false, 200, "GET /target\n"},
      {"/a/../target", true, 200, "GET /a/../target\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.local ? " local" : ""));
    HttpCall call{.url = url(c.path), .local = c.local};
    auto answer = Perform(call);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

TEST_F(HttpClientTest, MultipartStreamsTheFileAfterTheFields) {
  zavik::testing::TempDir tmp("multipart");
  // Far more than the 4096 bytes Echo reads at a time, so the file has to arrive intact across
  // many reads.
  const std::string content(300000, 'x');
  zavik::testing::WriteFile(tmp.Sub("reads.fq"), content);
  int fd = ::open(tmp.Sub("reads.fq").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint64_t sent = 0;
  // The quote in the file name tests escaping: the part's header must show it with a backslash in
  // front.
  MultipartBody body{.fields = {{"tool", "fastp"}},
                     .file_field = "file",
                     .file_name = "a\"b.fq",
                     .file_fd = fd,
                     .file_path = tmp.Sub("reads.fq"),
                     .on_sent = [&](uint64_t n) { sent = n; }};
  HttpCall call{.method = "POST", .url = url("/jobs"), .multipart = &body, .local = true};
  auto answer = Perform(call);
  ::close(fd);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  const std::string& got = answer->body;
  EXPECT_TRUE(got.starts_with("POST /jobs\n")) << got.substr(0, 40);
  size_t field = got.find("name=\"tool\"\r\n\r\nfastp\r\n");
  size_t file = got.find("name=\"file\"; filename=\"a\\\"b.fq\"");
  ASSERT_NE(field, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  EXPECT_LT(field, file);
  // The blank line before the content and the CRLF with two dashes after it pin down where the
  // part starts and ends, so a missing or extra byte fails.
  EXPECT_NE(got.find("\r\n\r\n" + content + "\r\n--"), std::string::npos);
  // on_sent overwrites sent on each call, so its last value has to be a running total; it counts
  // the file's bytes without the fields or part headers.
  EXPECT_EQ(sent, content.size());
}

// A file that cannot be read ends the call with that error, naming it.
TEST_F(HttpClientTest, MultipartReadErrorIsTheCallsError) {
  zavik::testing::TempDir tmp("multipart");
  // Opening a directory read-only succeeds, but reading from the descriptor fails with EISDIR, so
  // the error comes up while the body is being read.
  int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  MultipartBody body{.file_field = "file", .file_name = "x", .file_fd = fd,
                     .file_path = tmp.path()};
  HttpCall call{.method = "POST", .url = url("/jobs"), .multipart = &body, .local = true};
  auto answer = Perform(call);
  ::close(fd);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "read " + tmp.path() + ": is a directory");
}

}  // namespace
}  // namespace zavik::net
