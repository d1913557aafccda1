/*
 * Runs the client against small HTTP servers inside the test process and checks both ends: what
 * each call returns and what went over the wire. A test first registers canned answers by method
 * and path with On, then makes the blocking call, then inspects the result, the files on disk or
 * the recorded requests. Registering the same method and path again replaces the earlier answer,
 * which several tests use to put one call through different answers. A raw socket server stands in
 * where an answer must leave its length undeclared. The tests share a fixture with a backend and a
 * temporary directory.
 */
#include "backend/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/testing/fake_backend.h"
#include "sys/file.h"
#include "sys/sha256.h"
#include "testing/temp_dir.h"

namespace zavik::backend {
namespace {

using testing::FakeBackend;

// SHA-256 of zero bytes, the digest an empty upload has to declare.
constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class ClientTest : public ::testing::Test {
 protected:
  // The assertion sits here because a fatal failure in SetUp keeps the test body from running.
  // With an empty path, dir_ + "/input" would name a file in the root directory.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  // GoogleTest builds a new fixture for each test, so canned answers, recorded requests and files
  // of one test are not seen by the next.
  FakeBackend backend_;
  zavik::testing::TempDir tmp_{"client"};
  std::string dir_;
};

TEST_F(ClientTest, CallsCarryTheirHeadersAndEscapedPaths) {
  // The routes are registered in escaped form: "a/b;c" has to arrive as the single segment
  // "a%2Fb%3Bc", since a bare "/" would split the ID into two segments. The status route is
  // registered without its query, although the recorded target includes it.
  backend_.On("GET", "/v1/servers/a%2Fb%3Bc/jobs", 200, "");
  backend_.On("POST", "/v1/jobs/x%20y/accept", 202, "ignored");
  backend_.On("GET", "/v1/servers/register/status", 200, R"({"status":"pending"})");
  // Three slashes, to show that all trailing ones are removed and not just the last.
  Client c = Client::New(backend_.URL() + "///");
  EXPECT_EQ(c.BaseURL(), backend_.URL());

  auto jobs = c.ListRemoteJobs("tok", "a/b;c");
  ASSERT_TRUE(jobs) << jobs.error().message();
  EXPECT_TRUE(jobs->empty());  // an empty answer is an empty list
  // The answer "ignored" is not JSON; the call still succeeds because callbacks look only at the
  // status.
  ASSERT_TRUE(c.AcceptRemoteJob("tok", "x y", RemoteJobUpdate{.ServerID = "s", .Status = "accepted"}));
  auto status = c.RegisterStatus("dev 1", "AB+C/D");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "pending");

  auto reqs = backend_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/servers/a%2Fb%3Bc/jobs");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/json");
  // A GET has no body, so it declares no content type.
  EXPECT_FALSE(reqs[0].headers.Has("Content-Type"));
  EXPECT_EQ(reqs[1].target, "/v1/jobs/x%20y/accept");
  EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "application/json");
  // Empty local_job_id, error, result and uploaded are left out, while the unset time is still
  // written as the zero time. The newline after the object is part of the body.
  EXPECT_EQ(reqs[1].body,
            R"({"server_id":"s","status":"accepted","time":"0001-01-01T00:00:00Z"})" "\n");
  // Queries are escaped differently from paths: a blank becomes "+" here but "%20" in a path
  // segment. A literal "+" must therefore become "%2B", or the pairing code "AB+C/D" would be read
  // back as "AB C/D".
  EXPECT_EQ(reqs[2].target,
            "/v1/servers/register/status?device_id=dev+1&pairing_code=AB%2BC%2FD");
  // Registration runs before the node has a token, so there is none to send.
  EXPECT_FALSE(reqs[2].headers.Has("Authorization"));
}

TEST_F(ClientTest, AnswersAndTheirErrors) {
  Client c = Client::New(backend_.URL());
  // Both intervals arrive as 0, which is below 1, so the client puts 600 and 3 in their place.
  backend_.On("POST", "/v1/servers/register/start", 200,
              R"({"pairing_code":"ABCD-0123","expires_in_seconds":0,"poll_interval_seconds":0})");
  auto start = c.RegisterStart(RegisterStartRequest{.DeviceID = "d"});
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(start->PairingCode, "ABCD-0123");
  EXPECT_EQ(start->ExpiresIn, 600);
  EXPECT_EQ(start->PollInterval, 3);

  // The body ends in a newline that the expected message lacks: error bodies of JSON calls are
  // trimmed, unlike those of uploads.
  backend_.On("POST", "/v1/servers/heartbeat", 401, "{\"error\":\"unauthorized\"}\n");
  auto beat = c.Heartbeat("tok", HeartbeatRequest{});
  ASSERT_FALSE(beat);
  EXPECT_EQ(beat.error().message(), R"(backend HTTP 401: {"error":"unauthorized"})");
  EXPECT_EQ(beat.error().HttpStatus(), 401);

  backend_.On("POST", "/v1/servers/heartbeat", 200, "{not json");
  beat = c.Heartbeat("tok", HeartbeatRequest{});
  ASSERT_FALSE(beat);
  EXPECT_TRUE(beat.error().message().starts_with("invalid backend JSON: ")) << beat.error().message();

  // An empty body is not a JSON error. Nothing is decoded, so the response keeps its defaults: OK
  // false and no policy.
  backend_.On("POST", "/v1/servers/heartbeat", 200, "");
  beat = c.Heartbeat("tok", HeartbeatRequest{});
  ASSERT_TRUE(beat);
  EXPECT_FALSE(beat->OK);
  EXPECT_FALSE(beat->ResourcePolicy);

  // Port 1 on the loopback address is expected to have no listener, so this fails in the
  // transport. The error text must not carry the bearer token along.
  auto down = Client::New("http://127.0.0.1:1").Heartbeat("secret-token", HeartbeatRequest{});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message().find("secret-token"), std::string::npos);
}

// Answers one connection with a body of n bytes and no declared length.
class UndeclaredLengthServer {
 public:
  // The address is zero-initialised, so bind gets port 0 and the kernel picks a free one, which
  // getsockname reads back for URL(). The socket listens before the thread starts, so a client may
  // connect before accept runs.
  explicit UndeclaredLengthServer(size_t n) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, n] {
      int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      std::string head;
      // Reads up to the blank line that ends the request head. Closing a socket with unread input
      // can reset the connection and lose the answer on its way to the client.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::read(c, buf, sizeof buf);
        if (got <= 0) break;
        head.append(buf, static_cast<size_t>(got));
      }
      // With no Content-Length, the end of the body is marked only by the connection closing, so
      // the client cannot know the size in advance.
      std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(n, 'x');
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  // The thread still uses fd_ in accept, so it is joined before the socket is closed. The join
  // waits for a connection to be served: each instance needs one request before it goes out of
  // scope.
  ~UndeclaredLengthServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/in"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ClientTest, DownloadLimits) {
  // Transfers take a complete URL, so the base URL plays no part in this test.
  Client c = Client::New("unused");
  backend_.On("GET", "/eleven", 200, "01234567890");
  backend_.On("GET", "/ten", 200, "0123456789");
  backend_.On("GET", "/forbidden", 403, "secret details");
  const std::string dest = dir_ + "/input";

  EXPECT_EQ(c.DownloadRemoteInput(backend_.URL() + "/ten", 0, dest).error().message(),
            "invalid input download limit");
  // The length is declared here, so the message can give both numbers, 11 and 10, without any of
  // the body being read.
  EXPECT_EQ(c.DownloadRemoteInput(backend_.URL() + "/eleven", 10, dest).error().message(),
            "remote input exceeds limit: 11 > 10 bytes");
  EXPECT_FALSE(sys::Exists(dest));
  auto forbidden = c.DownloadRemoteInput(backend_.URL() + "/forbidden", 10, dest);
  // The message holds a fixed text and not the body "secret details" that storage sent.
  EXPECT_EQ(forbidden.error().message(), "backend HTTP 403: input download failed");
  EXPECT_EQ(forbidden.error().HttpStatus(), 403);
  {
    // The excess shows only when the eleventh byte arrives, so the message can say no more than ">
    // 10". By then a file may be partly written, and it must be gone afterwards.
    UndeclaredLengthServer server(11);
    EXPECT_EQ(c.DownloadRemoteInput(server.URL(), 10, dest).error().message(),
              "remote input exceeds limit: > 10 bytes");
  }
  EXPECT_FALSE(sys::Exists(dest));
  {
    // Exactly 10 bytes under a limit of 10 is accepted: the limit is inclusive. The file is
    // removed afterwards because the next download to the same path must create it anew.
    UndeclaredLengthServer server(10);
    auto got = c.DownloadRemoteInput(server.URL(), 10, dest);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->SizeBytes, 10);
    std::filesystem::remove(dest);
  }
  auto got = c.DownloadRemoteInput(backend_.URL() + "/ten", 10, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*sys::ReadFile(dest), "0123456789");
  // Compares the digest taken while the bytes arrived with one computed from the finished file.
  EXPECT_EQ(got->SHA256, *sys::FileSHA256(dest));

  // The destination is never replaced or followed.
  auto again = c.DownloadRemoteInput(backend_.URL() + "/ten", 10, dest);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(std::errc::file_exists)) << again.error().message();
}

TEST_F(ClientTest, RedirectsStayOnTheirScheme) {
  Client c = Client::New(backend_.URL());
  // The relative Location is resolved against the URL that was asked for.
  backend_.On("GET", "/moved", [](const FakeBackend::Recorded&, http::Response& res) {
    res.status = 302;
    res.headers.Set("Location", "/ten");
  });
  backend_.On("GET", "/ten", 200, "0123456789");
  // With no check given, a redirect is followed only on the scheme of the original URL, so a move
  // from http to ftp fails and leaves no file.
  backend_.On("GET", "/to-other-scheme", [](const FakeBackend::Recorded&, http::Response& res) {
    res.status = 302;
    res.headers.Set("Location", "ftp://127.0.0.1/secret");
  });
  auto same = c.DownloadRemoteInput(backend_.URL() + "/moved", 10, dir_ + "/a");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->SizeBytes, 10);
  EXPECT_FALSE(c.DownloadRemoteInput(backend_.URL() + "/to-other-scheme", 10, dir_ + "/b"));
  EXPECT_FALSE(sys::Exists(dir_ + "/b"));
}

// Each redirect of a transfer is put to the caller's check before it is
// followed; a refused one is never contacted.
TEST_F(ClientTest, RedirectsPassTheCallersCheck) {
  Client c = Client::New("unused");
  // A second server with its own port and its own record of requests, standing for a host the
  // check refuses.
  FakeBackend elsewhere;
  elsewhere.On("GET", "/x", 200, "0123456789");
  elsewhere.On("PUT", "/x", 200, "");
  // Status 307 keeps the method, so a redirected PUT stays a PUT. The handler captures location by
  // value because it outlives the call that builds it.
  auto to = [](std::string location) {
    return [location](const FakeBackend::Recorded&, http::Response& res) {
      res.status = 307;
      res.headers.Set("Location", location);
    };
  };
  backend_.On("GET", "/near", to("/ten"));
  backend_.On("GET", "/ten", 200, "0123456789");
  backend_.On("GET", "/far", to(elsewhere.URL() + "/x"));
  // The first hop passes the check and the second does not, which shows that the check runs for
  // every hop and not just the first.
  backend_.On("GET", "/near-then-far", to("/far"));
  backend_.On("PUT", "/far", to(elsewhere.URL() + "/x"));
  std::vector<std::string> asked;
  // The "/" after the URL is needed in the prefix: without it, a port that merely starts with the
  // same digits, such as 8080 against 808, would match.
  const URLCheck sameHost = [&](const std::string& url) -> Result<void> {
    asked.push_back(url);
    if (url.starts_with(backend_.URL() + "/")) return {};
    return Fail("not trusted");
  };

  auto near = c.DownloadRemoteInput(backend_.URL() + "/near", 10, dir_ + "/near", {}, sameHost);
  ASSERT_TRUE(near) << near.error().message();
  // The check sees the absolute URL of the redirect target, though Location was relative, and is
  // not asked about the URL the caller passed in.
  EXPECT_EQ(asked, std::vector<std::string>{backend_.URL() + "/ten"});

  for (const char* path : {"/far", "/near-then-far"}) {
    auto far = c.DownloadRemoteInput(backend_.URL() + path, 10, dir_ + "/far", {}, sameHost);
    ASSERT_FALSE(far) << path;
    EXPECT_EQ(far.error().message(), "redirect to \"" + elsewhere.URL() + "/x\": not trusted");
    EXPECT_FALSE(sys::Exists(dir_ + "/far"));
  }
  std::string data = tmp_.Write("data.txt", "hello");
  auto up = c.UploadRemoteFile(backend_.URL() + "/far", data, {}, sameHost);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "redirect to \"" + elsewhere.URL() + "/x\": not trusted");
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// A header value that could end its line is never sent: a token with a
// line break would let whoever chose it add headers of their own.
TEST_F(ClientTest, RefusesHeaderValuesThatCouldSplitTheRequest) {
  Client c = Client::New(backend_.URL());
  backend_.On("POST", "/v1/servers/heartbeat", 200, "{}");
  // Covers CR LF, a lone LF, DEL (0x7f), the two bytes above 0x7f of a UTF-8 letter, and a NUL.
  // The last token gives its length, 5, because a string built from the plain literal would end at
  // the NUL.
  for (const std::string& token : std::vector<std::string>{"tok\r\nX-Injected: 1", "tok\nX-Injected: 1", "tok\x7f",
                            "t\xc3\xb6k", std::string("tok\0x", 5)}) {
    auto beat = c.Heartbeat(token, HeartbeatRequest{});
    ASSERT_FALSE(beat) << token;
    EXPECT_NE(beat.error().message().find("the value of the HTTP header \"Authorization\" holds"),
              std::string::npos)
        << beat.error().message();
    // The error names the header but must not repeat the token.
    EXPECT_EQ(beat.error().message().find("tok"), std::string::npos) << beat.error().message();
  }
  EXPECT_TRUE(backend_.Requests().empty());
  // Holds all seven punctuation marks of the bearer token syntax, so the refusal above does not
  // reach well-formed tokens.
  EXPECT_TRUE(c.Heartbeat("a-b_c.d~e+f/g=", HeartbeatRequest{}));

  // Where the token comes from: the pairing answer is refused whole.
  for (const char* token : {"tok\r\nX-Injected: 1", "tok en", "tok\t"}) {
    // The answer is valid JSON with its control characters escaped, so the token is the sole
    // reason to refuse it. "tok en" fails too: a blank may stand in a header value but not in a
    // token.
    backend_.On("GET", "/v1/servers/register/status", 200,
                EncodeCompact(Json{{"status", "authorized"},
                                   {"server_id", "srv_1"},
                                   {"access_token", token}}));
    auto status = c.RegisterStatus("d", "p");
    ASSERT_FALSE(status) << token;
    EXPECT_EQ(status.error().message(),
              "invalid backend answer: access token holds a control character, a blank or a "
              "byte that is not visible ASCII");
  }
}

// One job that does not decode is set apart with what could be read of it;
// the others are listed in their order.
TEST_F(ClientTest, ListsTheJobsThatDecodeAndSetsTheOthersApart) {
  Client c = Client::New(backend_.URL());
  // Of the five entries, "a" and "c" decode although many of their keys are absent. The second has
  // a string for its resources, the third has wrong types for id and server_id and no valid time,
  // and the fourth is not an object.
  backend_.On("GET", "/v1/servers/srv_1/jobs", 200,
              R"([{"id":"a","tool":"fastp","inputs":[{"expires_at":"9999-12-31T23:59:59Z"}]},)"
              R"( {"id":"b","server_id":"srv_1","resources":"lots"},)"
              R"( {"id":7,"server_id":["x"],"created_at":"yesterday"},)"
              R"( "not a job",)"
              R"( {"id":"c","created_at":"2026-12-14T05:45:55Z"}])");
  std::vector<UndecodedJob> undecoded;
  auto jobs = c.ListRemoteJobs("tok", "srv_1", &undecoded);
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].ID, "a");
  EXPECT_EQ((*jobs)[0].Inputs.at(0).ExpiresAt, kLatestTime);
  EXPECT_EQ((*jobs)[1].ID, "c");
  ASSERT_EQ(undecoded.size(), 3u);
  EXPECT_EQ(undecoded[0].ID, "b");
  EXPECT_EQ(undecoded[0].ServerID, "srv_1");
  EXPECT_TRUE(undecoded[0].Problem.message().starts_with("json: cannot unmarshal string"))
      << undecoded[0].Problem.message();
  // The third entry's id is the number 7 and its server_id a list. Neither is text, so both stay
  // empty instead of being converted.
  EXPECT_EQ(undecoded[1].ID, "");
  EXPECT_EQ(undecoded[1].ServerID, "");
  EXPECT_EQ(undecoded[2].ID, "");

  // Undecodable entries are left out of the result whether or not the caller asks for them.
  EXPECT_EQ(c.ListRemoteJobs("tok", "srv_1")->size(), 2u);  // without the list of the others
  // A single object in place of the list fails the whole call, since there are no entries to tell
  // apart.
  backend_.On("GET", "/v1/servers/srv_1/jobs", 200, R"({"id":"a"})");
  auto notList = c.ListRemoteJobs("tok", "srv_1");
  ASSERT_FALSE(notList);
  EXPECT_TRUE(notList.error().message().starts_with("invalid backend JSON: "))
      << notList.error().message();
}

TEST_F(ClientTest, UploadsStreamRegularFilesOnly) {
  Client c = Client::New("unused");
  backend_.On("PUT", "/obj", 200, R"({"ok":true})");
  backend_.On("PUT", "/full", 507, "  no room  ");

  // An empty file is a valid upload: it still declares a length of 0 and a digest.
  std::string empty = tmp_.Write("empty.fastq", "");
  auto up = c.UploadRemoteFile(backend_.URL() + "/obj", empty);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->Name, "empty.fastq");
  EXPECT_EQ(up->SizeBytes, 0);
  EXPECT_EQ(up->SHA256, kEmptySHA256);

  std::string data = tmp_.Write("data.txt", "hello");
  std::string link = dir_ + "/link.txt";
  std::filesystem::create_symlink(data, link);
  up = c.UploadRemoteFile(backend_.URL() + "/obj", link);
  ASSERT_TRUE(up) << up.error().message();
  // The name comes from the path as given, while size and content come from the file the link
  // points to.
  EXPECT_EQ(up->Name, "link.txt");
  EXPECT_EQ(up->SizeBytes, 5);

  auto reqs = backend_.Requests("PUT", "/obj");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].headers.Get("Content-Length"), "0");
  EXPECT_EQ(reqs[0].headers.Get("X-ZAVIK-SHA256"), kEmptySHA256);
  EXPECT_EQ(reqs[1].body, "hello");
  EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[1].headers.Get("X-ZAVIK-SHA256"), *sys::FileSHA256(data));
  // A signed URL carries its own authorisation, so the headers of the JSON calls stay off
  // transfers.
  EXPECT_FALSE(reqs[1].headers.Has("Authorization"));
  EXPECT_FALSE(reqs[1].headers.Has("Accept"));

  std::string fifo = dir_ + "/fifo";
  // Opening a FIFO to read normally blocks until a writer appears, and none does here. The refusal
  // therefore has to come without waiting, or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir_, fifo}) {
    auto refused = c.UploadRemoteFile(backend_.URL() + "/obj", path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message(), "upload source is not a regular file");
  }
  auto full = c.UploadRemoteFile(backend_.URL() + "/full", data);
  ASSERT_FALSE(full);
  // The blanks around the text are kept: upload errors are passed on untrimmed.
  EXPECT_EQ(full.error().message(), "backend HTTP 507:   no room  ");
  EXPECT_TRUE(c.UploadRemoteFile(backend_.URL() + "/obj", dir_ + "/missing").error().IsNotFound());
}

}  // namespace
}  // namespace zavik::backend
