// GET /health's body, written without building a Json value, against the
// same record encoded the usual way.
#include <gtest/gtest.h>

#include "api/routes.h"
#include "base/json.h"
#include "testing/fake_clock.h"

namespace zavik::api {
namespace {

std::string encoded(const std::string& version, Time now) {
  Json body = Json::object();
  body["service"] = "zavik-server";
  body["status"] = "ok";
  body["time"] = FormatRFC3339(now);
  body["version"] = version;
  return EncodeCompact(body);
}

TEST(HealthTest, BodyIsTheEncodedRecordAsTimeMovesOn) {
  // A version that needs escaping, and steps within a second and across
  // seconds: the time text formatted once per second must follow the clock.
  for (std::string version : {"0.5.1", "1<2 & \"q\"\\ \xff"}) {
    testing::FakeClock clock(*ParseRFC3339("2030-01-01T00:00:00.25Z"));
    Server s;
    s.Version = version;
    s.Env.clock = &clock;
    http::Handler health = HealthHandler(s);
    for (auto step : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(500'000'000),
                      std::chrono::nanoseconds(300'000'000), std::chrono::nanoseconds(86'400'000'000'000)}) {
      clock.Advance(step);
      http::Request req;
      http::Response res;
      health(req, res);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.Header("Content-Type"), "application/json");
      EXPECT_EQ(res.body, encoded(version, clock.Now())) << version;
    }
  }
}

}  // namespace
}  // namespace zavik::api
