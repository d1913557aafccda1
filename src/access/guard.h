// Who may use the local API, and the trail of what they changed: a service
// in front of the router.
//
// On a Unix socket the file's mode and group have already decided who
// connects: every request is served. On TCP, when a token is set, every
// request but GET (and HEAD) /health must show it as "Authorization:
// Bearer <token>"; any other is answered 401 with {"error": ...} and
// "WWW-Authenticate: Bearer", without reaching the router. Without a
// token TCP is open, as the API has always been. Every request served
// with a method other than GET and HEAD goes to the audit trail when there
// is one. Refusals change nothing and are only counted
// (metrics::Counters::RequestsUnauthorized): anyone on the machine can
// send them, and a flood of them would rotate the real lines away.
#pragma once

#include <memory>
#include <optional>

#include "access/audit.h"
#include "access/token.h"
#include "http/http.h"

namespace zavik::access {

inline constexpr char kUnauthorized[] =
    "unauthorized: send the node's API token (api_token_file) as \"Authorization: Bearer "
    "TOKEN\"";

class Guard : public http::Service {
 public:
  // audit: not owned, may be null; outlives the guard.
  Guard(std::shared_ptr<const http::Service> inner, std::optional<TokenCheck> token,
        AuditLog* audit);

  void Serve(http::Request& req, http::Response& res) const override;
  // Refusals are quick; the rest is the inner service's call.
  bool Quick(const http::Request& req) const override;

 private:
  // True when the request shows the token.
  bool shown(const http::Request& req) const;
  // True when the request must be answered 401; token_shown is shown(req).
  bool refused(const http::Request& req, bool token_shown) const;

  const std::shared_ptr<const http::Service> inner_;
  const std::optional<TokenCheck> token_;
  AuditLog* const audit_;
};

}  // namespace zavik::access
