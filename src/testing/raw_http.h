// A bare HTTP/1.1 client for tests: sends bytes exactly as given, so tests
// control paths, escapes and malformed requests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace zavik::testing {

struct HttpResponse {
  int status = 0;  // 0 when no answer could be read
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const;
};

// Connects to 127.0.0.1:port, writes raw, reads the answer until the
// connection closes (or until one whole answer when keep-alive).
HttpResponse SendRaw(int port, const std::string& raw);

// A request with "Connection: close" and, for a body, its Content-Length.
HttpResponse Request(int port, const std::string& method, const std::string& target,
                     const std::string& body = "", const std::string& extra_headers = "");

// The answer's body as JSON; a body that does not parse fails the current
// test (not fatally) and gives null.
Json BodyJson(const HttpResponse& r);

// One field of a multipart/form-data body; a file when filename is set.
struct FormPart {
  std::string name, filename, value;
};
// A multipart/form-data body of parts, in order, with the boundary
// "zavikboundary".
std::string Multipart(const std::vector<FormPart>& parts);
// POSTs parts to target as a multipart/form-data Request.
HttpResponse PostForm(int port, const std::string& target, const std::vector<FormPart>& parts);

// Opens a connection and returns the socket, or -1.
int Connect(int port);
// Reads one answer from an open socket.
HttpResponse ReadResponse(int fd);

}  // namespace zavik::testing
