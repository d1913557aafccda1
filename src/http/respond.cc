/*
 * Writes JSON answers, with errors going through the same path as values, and reads a request body
 * into a bounded buffer before parsing it.
 */
#include "http/respond.h"

namespace zavik::http {

void WriteJSON(Response& res, int status, const Json& value) {
  res.status = status;
  res.SetContent(EncodeCompact(value), "application/json");
}

void WriteError(Response& res, int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  WriteJSON(res, status, body);
}

Result<Json> ReadJSON(Request& req) {
  // One byte past the limit tells a body that runs over it.
  std::string body(kMaxJSONBody + 1, '\0');
  size_t have = 0;
  while (have < body.size()) {
    auto n = req.body->Read(body.data() + have, body.size() - have);
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    have += *n;
  }
  // A body of exactly kMaxJSONBody bytes is complete; with one more, the extra byte is cut off and
  // the parser is told so.
  bool complete = have <= kMaxJSONBody;
  body.resize(std::min(have, kMaxJSONBody));
  return ParseFirstValue(body, complete);
}

}  // namespace zavik::http
