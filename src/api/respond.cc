/*
 * Writes JSON answers and error bodies, and reads a request's JSON body up to kMaxJSONBody bytes,
 * whether it comes through a reader or already sits in memory.
 */
#include "api/respond.h"

namespace zavik::api {

void writeJSON(httplib::Response& res, int status, const Json& value) {
  res.status = status;
  res.set_content(EncodeCompact(value), "application/json");
}

void writeError(httplib::Response& res, int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  writeJSON(res, status, body);
}

Result<Json> readJSON(Request& req) {
  std::string body;
  bool complete = true;
  if (req.reader != nullptr) {
    bool finished = (*req.reader)([&](const char* data, size_t len) {
      size_t room = kMaxJSONBody - body.size();
      body.append(data, std::min(len, room));
      if (len > room) {
        complete = false;
        return false;  // stop reading at the limit
      }
      return true;
    });
    // A body cut off at the limit or by a failed read stays unmarked, since part of it may still
    // be waiting on the connection.
    if (finished && complete) req.body_consumed = true;
  } else {
    body = req.http.body.substr(0, kMaxJSONBody);
    complete = req.http.body.size() <= kMaxJSONBody;
    req.body_consumed = true;
  }
  return ParseFirstValue(body, complete);
}

}  // namespace zavik::api
