/*
 * Speaks HTTP/1.1 over a plain loopback socket and parses just enough of the answer for tests.
 * PostForm builds its body with Multipart and passes it to Request, which adds the request line
 * and headers and hands the text to SendRaw; that connects, sends, and collects the answer through
 * ReadResponse. A failure to connect or read is not thrown but shows as status 0 or a short body.
 */
#include "testing/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <gtest/gtest.h>

namespace zavik::testing {

std::string HttpResponse::Header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // ReadResponse stores names in lower case, so the lookup must too. A missing header and an empty
  // one both give "".
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{120, 0};  // long requests (self-test, pulls) answer late
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpResponse ReadResponse(int fd) {
  HttpResponse res;
  std::string data;
  char buf[8192];
  // Here npos means not known yet: header_end until the blank line arrives, want until a
  // Content-Length is seen. Without that header, reading goes on until the peer closes or recv
  // fails or times out.
  size_t header_end = std::string::npos;
  size_t want = std::string::npos;
  for (;;) {
    // With header_end 40 and want 5 the answer is whole at 49 bytes; stopping there avoids
    // blocking on a connection kept alive.
    if (header_end != std::string::npos && want != std::string::npos &&
        data.size() >= header_end + 4 + want) {
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head = data.substr(0, header_end);
        size_t line_end = head.find("\r\n");
        std::string status_line = head.substr(0, line_end);
        // "HTTP/1.1 200" has 12 characters and its code starts at offset 9; a shorter line leaves
        // status at 0.
        if (status_line.size() >= 12) res.status = std::atoi(status_line.c_str() + 9);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          size_t end = head.find("\r\n", pos);
          // The last header has no line end of its own, because head stops just before the blank
          // line.
          if (end == std::string::npos) end = head.size();
          std::string line = head.substr(pos, end - pos);
          auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string key = line.substr(0, colon);
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            // For a value of spaces alone the search gives npos, which erases it all.
            value.erase(0, value.find_first_not_of(' '));
            res.headers[key] = value;
          }
          pos = end + 2;
        }
        if (res.headers.contains("content-length")) {
          want = std::stoul(res.headers["content-length"]);
        }
      }
    }
  }
  if (header_end != std::string::npos) {
    res.body = data.substr(header_end + 4);
    if (want != std::string::npos && res.body.size() > want) res.body.resize(want);
  }
  return res;
}

Json BodyJson(const HttpResponse& r) {
  auto doc = ParseJson(r.body);
  EXPECT_TRUE(doc) << r.status << " " << r.body;
  return doc ? *doc : Json();
}

std::string Multipart(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--zavikboundary\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + "--zavikboundary--\r\n";
}

HttpResponse SendRaw(int port, const std::string& raw) {
  int fd = Connect(port);
  // Status 0 from here is what lets Daemon::WaitHealthy keep polling while nothing listens yet.
  if (fd < 0) return {};
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  HttpResponse res = ReadResponse(fd);
  ::close(fd);
  return res;
}

HttpResponse Request(int port, const std::string& method, const std::string& target,
                     const std::string& body, const std::string& extra_headers) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  raw += extra_headers;
  // An empty POST or PUT still sends "Content-Length: 0". The extra_headers above must end each of
  // their lines with CRLF, as they are joined in unchanged.
  if (!body.empty() || method == "POST" || method == "PUT") {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n" + body;
  return SendRaw(port, raw);
}

HttpResponse PostForm(int port, const std::string& target, const std::vector<FormPart>& parts) {
  return Request(port, "POST", target, Multipart(parts),
                 "Content-Type: multipart/form-data; boundary=zavikboundary\r\n");
}

}  // namespace zavik::testing
