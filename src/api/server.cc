#include "api/server.h"

#include "api/respond.h"
#include "base/time.h"

namespace zavik::api {

namespace {

using Shared = std::shared_ptr<const Server>;

void health(const Shared& s, Request&, httplib::Response& res) {
  Json body = Json::object();
  body["service"] = "zavik-server";
  body["status"] = "ok";
  body["time"] = FormatRFC3339(Now());
  body["version"] = s->Version;
  writeJSON(res, 200, body);
}

}  // namespace

Router Server::Handler() const {
  auto s = std::make_shared<const Server>(*this);
  auto bind = [s](void (*fn)(const Shared&, Request&, httplib::Response&)) {
    return [s, fn](Request& req, httplib::Response& res) { fn(s, req, res); };
  };
  Router r;
  r.Handle("GET", "/health", bind(health));
  return r;
}

}  // namespace zavik::api
