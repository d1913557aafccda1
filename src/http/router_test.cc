/*
 * Sends requests through a Router with a small fixed route table and checks which handler ran,
 * what it received and what was answered when none did. The handlers do no real work: each stores
 * its name and the wildcard values in the fixture, where the test reads them after Serve returns.
 * Serve clears both first, so an empty hit_ means that the latest request reached no handler.
 * CleanPath, which normalises paths, is also checked on its own.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace zavik::http {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds a handler for each route. The name is captured by value because record's argument is
    // gone by the time a request arrives; `this` stays valid because the router is a member of the
    // same fixture.
    auto record = [this](std::string name) {
      return [this, name](Request& req, Response& res) {
        hit_ = name;
        params_ = req.params;
        res.status = 200;
      };
    };
    router_.Handle("GET", "/health", record("health"));
    router_.Handle("GET", "/v1/jobs", record("list"));
    router_.Handle("GET", "/v1/jobs/{id}/status", record("status"));
    router_.Handle("POST", "/v1/jobs/{id}/cancel", record("cancel"));
    router_.Handle("GET", "/v1/jobs/{id}", record("job"));
    router_.Handle("PUT", "/v1/storage/roles/{role}", record("put-role"));
    router_.Handle("DELETE", "/v1/storage/roles/{role}", record("delete-role"));
  }

  Response Serve(const std::string& method, const std::string& target) {
    hit_.clear();
    params_.clear();
    Request req;
    req.method = method;
    req.target = target;
    Response res;
    router_.Serve(req, res);
    return res;
  }

  Router router_;
  std::string hit_;
  std::map<std::string, std::string> params_;
};

TEST_F(RouterTest, MatchesWholePathsAndDecodesWildcards) {
  EXPECT_EQ(Serve("GET", "/v1/jobs/job-1/status").status, 200);
  EXPECT_EQ(hit_, "status");
  EXPECT_EQ(params_["id"], "job-1");

  // The path is matched before %2F becomes a slash, so "a%2Fb" remains one segment and fits {id}.
  // Decoded first, it would be /v1/jobs/a/b, which has no route.
  EXPECT_EQ(Serve("GET", "/v1/jobs/a%2Fb?x=1").status, 200);
  EXPECT_EQ(hit_, "job");
  EXPECT_EQ(params_["id"], "a/b");

  // Only GET is registered for /health, so HEAD is served by the GET handler.
  EXPECT_EQ(Serve("HEAD", "/health").status, 200);
  EXPECT_EQ(hit_, "health");
  // %6a is "j": literal segments are compared in decoded form.
  EXPECT_EQ(Serve("GET", "/v1/%6aobs").status, 200);
  EXPECT_EQ(hit_, "list");
}

TEST_F(RouterTest, NotFoundMethodNotAllowedAndRedirects) {
  // An empty body means the body is not checked, while allow and location are compared for every
  // case, so an empty string there demands that the header has no value.
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow, location;
  } cases[] = {
      {"GET", "/nope", 404, "404 page not found\n", "", ""},
      {"GET", "/v1/jobs/", 404, "404 page not found\n", "", ""},
      {"GET", "/v1/jobs/x/status/more", 404, "404 page not found\n", "", ""},
      {"POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      {"GET", "/v1/storage/roles/jobs", 405, "Method Not Allowed\n", "DELETE, PUT", ""},
      {"DELETE", "/v1/jobs/x/cancel", 405, "Method Not Allowed\n", "POST", ""},
      {"GET", "/v1//jobs", 301, "", "", "/v1/jobs"},
      {"GET", "/v1/./jobs/../jobs?all=1", 301, "", "", "/v1/jobs?all=1"},
      {"POST", "/v1/jobs/x/../y/cancel", 301, "", "", "/v1/jobs/y/cancel"},
      {"GET", "/v1/jobs/%zz", 400, "", "", ""},
      // A path ending in "." or "..", or starting with "//", is not clean
      // either.
      {"GET", "/v1/jobs/x/status/.", 301, "", "", "/v1/jobs/x/status/"},
      {"GET", "/health/..", 301, "", "", "/"},
      {"GET", "//health", 301, "", "", "/health"},
  };
  for (const auto& c : cases) {
    auto res = Serve(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(hit_, "") << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.target;
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(res.Header("Allow"), c.allow) << c.target;
    EXPECT_EQ(res.Header("Location"), c.location) << c.target;
  }
}

TEST(CleanPathTest, Table) {
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("/a//b/"), "/a/b/");
  // The first ".." removes "a", the second has nothing left to remove and stays at the root, then
  // "b" is added.
  EXPECT_EQ(CleanPath("/a/../../b"), "/b");
  EXPECT_EQ(CleanPath("/a/b/.."), "/a/");
}

}  // namespace
}  // namespace zavik::http
