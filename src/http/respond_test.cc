/*
 * Checks JSON reading and writing over a real connection: each test sends a PUT to a server
 * running on its own thread, and the route echoes the decoded value or answers 400 with the error.
 */
#include "http/respond.h"

#include <thread>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "testing/raw_http.h"

namespace zavik::http {
namespace {

// A server on a free loopback port with one route that decodes its body.
class JsonBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router r;
    r.Handle("PUT", "/echo", [](Request& req, Response& res) {
      auto doc = ReadJSON(req);
      if (!doc) return WriteError(res, 400, "invalid JSON: " + doc.error().message());
      WriteJSON(res, 200, *doc);
    });
    server_ = std::make_unique<HttpServer>(std::move(r));
    // Port 0 lets the system choose, so the port is asked for only after Listen.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    port_ = server_->port();
    serving_ = std::jthread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // Shutdown comes before the join, which waits for Serve to return.
    server_->Shutdown(std::chrono::seconds(5));
    serving_.join();
  }
  testing::HttpResponse Put(const std::string& body) {
    return testing::Request(port_, "PUT", "/echo", body, "Content-Type: application/json\r\n");
  }
  std::unique_ptr<HttpServer> server_;
  std::jthread serving_;
  int port_ = 0;
};

TEST_F(JsonBodyTest, DecodesWithinLimitAndNamesEachFailure) {
  auto ok = Put(R"({"a": "<b>"} ignored)");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"a\":\"\\u003cb\\u003e\"}\n");
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");

  // A value ending just inside the limit, followed by more bytes, decodes.
  std::string pad(kMaxJSONBody - 10, ' ');
  // The value ends at byte 1048573, three short of the limit, while the whole body runs past it.
  auto edge = Put(pad + "{\"a\":1}" + std::string(4096, ' '));
  EXPECT_EQ(edge.status, 200);
  EXPECT_EQ(edge.body, "{\"a\":1}\n");

  struct Case {
    std::string body, message;
  } cases[] = {
      {"", "invalid JSON: EOF"},
      {"{\"a\":", "invalid JSON: unexpected EOF"},
      {"{\"a\":\"" + std::string(kMaxJSONBody, 'x') + "\"}",
       "invalid JSON: http: request body too large"},
  };
  for (const auto& c : cases) {
    auto res = Put(c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"" + c.message + "\"}\n");
  }
}

}  // namespace
}  // namespace zavik::http
