// The API's router: method-and-path routes with single-segment wildcards.
//
// A pattern such as "/v1/jobs/{id}/status" matches a path segment by segment;
// "{name}" matches exactly one non-empty raw segment, and its value is
// percent-decoded after matching, so "a%2Fb" is one segment whose value is
// "a/b". Literal segments compare with the decoded segment.
//
// Answers the router gives itself:
//   301 to the cleaned path for a path with ".", ".." or repeated slashes;
//   404 "404 page not found\n" when no pattern matches the path;
//   405 "Method Not Allowed\n" with "Allow" when patterns match the path
//       only under other methods (a GET pattern also answers HEAD).
// Safe for concurrent use once all routes are added.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "http/http.h"

namespace zavik::http {

using Handler = std::function<void(Request&, Response&)>;

// A route's method that matches every method; its handler answers the ones
// it does not serve itself.
inline constexpr char kAnyMethod[] = "*";

class Router : public Service {
 public:
  // Adds a route, e.g. Handle("GET", "/v1/jobs/{id}", h). Routes are tried
  // in the order added. A quick handler never blocks and never reads the
  // body: the server may run it on its network thread.
  void Handle(std::string method, const std::string& pattern, Handler handler,
              bool quick = false);

  // Answers one request: redirect, 404, 405 or the matching handler.
  void Serve(Request& req, Response& res) const override;

  // True when the request gets one of the router's own answers or matches a
  // quick route.
  bool Quick(const Request& req) const override;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
    bool quick = false;
  };
  // The route for req, with its wildcard values; null when the router
  // answers by itself.
  const Route* match(const Request& req, std::map<std::string, std::string>* params) const;

  std::vector<Route> routes_;
};

// The canonical form of a request path: resolves "." and "..", collapses
// repeated slashes, keeps a trailing slash. "" becomes "/".
std::string CleanPath(const std::string& path);

// Percent-decodes one path segment; false on a malformed escape.
bool PathUnescape(const std::string& in, std::string& out);

void WritePlainText(Response& res, int status, const std::string& body);

}  // namespace zavik::http
