/*
 * Decides for each request whether it is answered 401 here or passed to the inner service, and
 * records served changes afterwards. Serve and Quick both ask shown and then refused, so they
 * agree on what is a refusal.
 */
#include "access/guard.h"

#include "http/respond.h"
#include "metrics/metrics.h"

namespace zavik::access {

namespace {

bool readOnly(const std::string& method) { return method == "GET" || method == "HEAD"; }

}  // namespace

Guard::Guard(std::shared_ptr<const http::Service> inner, std::optional<TokenCheck> token,
             AuditLog* audit)
    : inner_(std::move(inner)), token_(std::move(token)), audit_(audit) {}

bool Guard::shown(const http::Request& req) const {
  if (!token_) return false;
  std::string authorization = req.Header("Authorization");
  auto bearer = BearerToken(authorization);
  return bearer && token_->Matches(*bearer);
}

bool Guard::refused(const http::Request& req, bool token_shown) const {
  // Socket callers pass before the token is considered, whatever header they send.
  if (!token_ || req.peer.unix_socket) return false;
  if (readOnly(req.method) && req.Path() == "/health") return false;
  return !token_shown;
}

void Guard::Serve(http::Request& req, http::Response& res) const {
  const bool token_shown = shown(req);  // the token's digest, taken once
  if (refused(req, token_shown)) {
    metrics::Global().RequestsUnauthorized.fetch_add(1, std::memory_order_relaxed);
    http::WriteError(res, 401, kUnauthorized);
    res.headers.Set("WWW-Authenticate", "Bearer");
    return;
  }
  inner_->Serve(req, res);
  // Recorded after the inner service has answered, because the line needs its final status.
  if (audit_ != nullptr && !readOnly(req.method)) {
    audit_->Record(req, token_shown, res.status);
  }
}

bool Guard::Quick(const http::Request& req) const {
  return refused(req, shown(req)) || inner_->Quick(req);
}

}  // namespace zavik::access
