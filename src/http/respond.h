// How every route writes its answer and reads its JSON body.
#pragma once

#include <string>

#include "http/router.h"
#include "base/error.h"
#include "base/json.h"

namespace zavik::http {

inline constexpr size_t kMaxJSONBody = 1 << 20;

// "Content-Type: application/json", the status, and the value as compact
// JSON with a newline.
void WriteJSON(Response& res, int status, const Json& value);

// {"error": message} with the status.
void WriteError(Response& res, int status, const std::string& message);

// Reads the body through the 1 MiB limit and decodes its first value. What
// it holds grows with the bytes that arrive (at most twice what has come),
// never with the length the head announces.
// Errors carry the decoder's message ("EOF", "unexpected EOF",
// "http: request body too large", ...); routes answer them 400 with the
// prefix "invalid JSON: ".
Result<Json> ReadJSON(Request& req);

// ReadJSON, then FromJson into a record. A value of the wrong type for a
// field is a decoding error too.
template <class T>
Result<void> ReadJSONInto(Request& req, T& out) {
  auto doc = ReadJSON(req);
  if (!doc) return Unexpected(doc.error());
  return DecodeValue(*doc, out, "");
}

}  // namespace zavik::http
