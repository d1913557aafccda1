/*
 * Matches a request's method and path against the routes in the order added, and answers by itself
 * when none fits. Both Serve and Quick go through match, which works on views of the path and
 * copies only for escapes, wildcard values and unclean paths. A null from match doesn't say why,
 * so Serve then works out the reason in a fixed order: a bad path, a redirect, a malformed escape,
 * another method, or no such path.
 */
#include "http/router.h"

#include <algorithm>
#include <set>

#include <boost/container/small_vector.hpp>

#include "base/strings.h"

namespace zavik::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsWildcard(const std::string& seg) {
  // "{}" has no name between the braces and so counts as a literal segment.
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

std::vector<std::string> PathSegments(const std::string& path) {
  // path starts with "/"; "/" alone has one empty segment.
  return Split(std::string_view(path).substr(1), '/');
}

// True when CleanPath(path) == path, found without building it: path
// starts with "/" and has no "." or ".." segment and no empty one but the
// last.
bool isClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (size_t start = 1; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view seg = path.substr(start, end - start);
    // For "/a/" the last segment is empty and ends at the path's size, so it passes; in "/a//b"
    // the empty one ends earlier and fails.
    if (seg == "." || seg == ".." || (seg.empty() && end != path.size())) return false;
    start = end + 1;
  }
  return true;
}

// Routes have few segments: those of a request path stay on the stack.
template <class T>
using Segments = boost::container::small_vector<T, 8>;

// The segments of path (which starts with "/"), as PathSegments gives them.
void splitSegments(std::string_view path, Segments<std::string_view>& out) {
  for (size_t start = 1;;) {
    size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace

// Clears out first, so it must not be the same string as in. On failure out keeps what was decoded
// up to the bad escape. A "+" stays as it is.
bool PathUnescape(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must be there: "%41" passes with i + 2 = 2 below 3, while "%4" fails.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return "/";
  std::vector<std::string> parts;
  for (auto& seg : Split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root is dropped, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = "/" + Join(parts, "/");
  // A final "." or ".." names a directory and keeps a slash: "/a/b/.." becomes "/a/", but "/a/.."
  // is just "/".
  bool trailing = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..");
  if (trailing && out != "/") out.push_back('/');
  return out;
}

void WritePlainText(Response& res, int status, const std::string& body) {
  res.status = status;
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.SetContent(body, "text/plain; charset=utf-8");
}

void Router::Handle(std::string method, const std::string& pattern, Handler handler,
                    bool quick) {
  routes_.push_back(
      Route{std::move(method), pattern, PathSegments(pattern), std::move(handler), quick});
}

const Router::Route* Router::match(const Request& req,
                                   std::map<std::string, std::string>* params) const {
  std::string_view path = req.Path();
  if (path.empty() || path[0] != '/') return nullptr;
  // The cheap check runs first, so a clean path never pays for building its cleaned copy. A null
  // here makes Serve send the redirect.
  if (!isClean(path) && CleanPath(std::string(path)) != path && req.method != "CONNECT") {
    return nullptr;
  }
  Segments<std::string_view> raw;
  splitSegments(path, raw);
  // Decoded segments are views of raw ones unless the path escapes some.
  Segments<std::string_view> decoded(raw.begin(), raw.end());
  Segments<std::string> unescaped;
  if (path.find('%') != std::string_view::npos) {
    // Sized once, before any view is taken: growing it later could move the strings that decoded
    // points into.
    unescaped.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (!PathUnescape(std::string(raw[i]), unescaped[i])) return nullptr;
      decoded[i] = unescaped[i];
    }
  }
  for (const auto& route : routes_) {
    if (route.segments.size() != raw.size()) continue;
    // The first fitting route wins, so a HEAD route of its own must be added before a GET or
    // any-method route for the same path.
    if (route.method != req.method && route.method != kAnyMethod &&
        !(route.method == "GET" && req.method == "HEAD")) {
      continue;
    }
    std::map<std::string, std::string> values;
    bool ok = true;
    for (size_t i = 0; i < raw.size() && ok; ++i) {
      const std::string& want = route.segments[i];
      if (IsWildcard(want)) {
        // Emptiness is judged on the raw segment: "/v1/jobs/" ends in an empty one and doesn't
        // match "/v1/jobs/{id}".
        if (raw[i].empty()) ok = false;
        else if (params != nullptr) values[want.substr(1, want.size() - 2)] = decoded[i];
      } else {
        ok = want == decoded[i];
      }
    }
    if (!ok) continue;
    // Filled only on a full match, so values from a route that failed halfway never reach the
    // caller.
    if (params != nullptr) *params = std::move(values);
    return &route;
  }
  return nullptr;
}

bool Router::Quick(const Request& req) const {
  const Route* route = match(req, nullptr);
  // With no route, Serve calls no handler and only writes a short answer.
  return route == nullptr || route->quick;
}

void Router::Serve(Request& req, Response& res) const {
  std::map<std::string, std::string> params;
  if (const Route* route = match(req, &params)) {
    req.params = std::move(params);
    route->handler(req, res);
    return;
  }

  std::string path(req.Path());
  // Whatever follows the path in the target goes along with the redirect: "/a//b?x=1" leads to
  // "/a/b?x=1".
  std::string query = req.target.substr(path.size());
  if (path.empty() || path[0] != '/') {
    WritePlainText(res, 404, "404 page not found\n");
    return;
  }
  if (std::string clean = CleanPath(path); clean != path && req.method != "CONNECT") {
    res.status = 301;
    res.headers.Set("Location", clean + query);
    if (req.method == "GET" || req.method == "HEAD") {
      res.SetContent("<a href=\"" + clean + query + "\">Moved Permanently</a>.\n\n",
                     "text/html; charset=utf-8");
    }
    return;
  }

  std::vector<std::string> raw = PathSegments(path);
  std::vector<std::string> decoded(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Checked before the routes, so a malformed escape gets 400 whether or not a pattern has that
    // shape.
    if (!PathUnescape(raw[i], decoded[i])) {
      WritePlainText(res, 400, "400 Bad Request: invalid URL escape\n");
      return;
    }
  }
  // No route for this method: the methods that would match, if any.
  std::set<std::string> allowed;
  for (const auto& route : routes_) {
    if (route.segments.size() != raw.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < raw.size() && ok; ++i) {
      const std::string& want = route.segments[i];
      ok = IsWildcard(want) ? !raw[i].empty() : want == decoded[i];
    }
    if (!ok) continue;
    // A kAnyMethod route never gets here, since match would have returned it for the same
    // segments. The set sorts the methods and drops duplicates.
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    WritePlainText(res, 404, "404 page not found\n");
    return;
  }
  res.headers.Set("Allow", Join(std::vector<std::string>(allowed.begin(), allowed.end()), ", "));
  WritePlainText(res, 405, "Method Not Allowed\n");
}

}  // namespace zavik::http
