#include "http/respond.h"

#include <algorithm>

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
  // The body grows with what arrives, never with what the head announces:
  // a client that sends a head and then trickles holds only what it sent.
  // One byte past the limit tells a body that runs over it.
  std::string body;
  char chunk[16 << 10];
  for (;;) {
    size_t want = std::min(sizeof chunk, kMaxJSONBody + 1 - body.size());
    if (want == 0) break;
    auto n = req.body->Read(chunk, want);
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    body.append(chunk, *n);
  }
  bool complete = body.size() <= kMaxJSONBody;
  if (!complete) body.resize(kMaxJSONBody);
  return ParseFirstValue(body, complete);
}

}  // namespace zavik::http
