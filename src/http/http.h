// The HTTP request and response as the API's router and handlers see them.
// They belong to this package, not to the transport: handlers and tests
// build and read them without any HTTP library.
#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zavik::http {

// Header fields in the order given; names compare without regard to case.
class Headers {
 public:
  // The first value of name; "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of name by one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The body of a request, read as it arrives.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes into buf; 0 once the whole body has been read. Fails when
  // the body breaks off: the client went away, sent a malformed chunk, or
  // ran past a time limit. After a failure every read fails.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A body that is already in memory (tests, and requests without one).
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data = {}) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

// Who sent a request, as the connection's socket tells it.
struct Peer {
  // A Unix socket: the kernel's word on the process that connected
  // (SO_PEERCRED), -1 when it could not be had.
  bool unix_socket = false;
  int uid = -1;
  int gid = -1;
  int pid = -1;
  // TCP: the client's "host:port" ("[::1]:5000" for IPv6).
  std::string address;
};

// One request. A handler runs on a thread of its own and may block.
struct Request {
  std::string method;
  std::string target;  // path and query exactly as sent
  Headers headers;
  // Never null while a handler runs.
  BodyReader* body = nullptr;
  // Stopped when the client closes or resets its connection while the
  // request is being handled; never stopped for a quick request.
  std::stop_token disconnected;
  // The wildcard values of the matched route, percent-decoded.
  std::map<std::string, std::string> params;
  // The other end of the connection; tests' own requests leave it empty.
  Peer peer;

  // The decoded value of the wildcard {name}; "" if the pattern has none.
  std::string PathValue(const std::string& name) const;
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The target's path, without the query.
  std::string_view Path() const;
  // The first value of a query parameter, form-decoded; nullopt when the
  // parameter is absent.
  std::optional<std::string> Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The body with its "Content-Type".
  void SetContent(std::string content, std::string content_type);
};

// Answers requests: the router, or a test's own stand-in.
class Service {
 public:
  virtual ~Service() = default;
  // Answers one request; never throws.
  virtual void Serve(Request& req, Response& res) const = 0;
  // True when Serve answers this request without blocking and without its
  // body (the server then answers it on its network thread). Only asked for
  // requests that carry no body.
  virtual bool Quick(const Request& req) const { return false; }
};

}  // namespace zavik::http
