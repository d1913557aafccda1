// Outgoing HTTP over libcurl: one blocking call at a time per HttpCall, with
// an overall time limit, a cap on the answer kept in memory, streamed
// uploads from an open file and streamed downloads into a sink.
//
// TLS certificates and host names are always verified. Redirects are
// followed only to the scheme of the original URL, so an "https" call never
// continues over plain "http", and only where HttpCall::on_redirect allows.
// Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zavik::net {

struct HttpAnswer {
  long status = 0;
  std::string body;         // at most HttpCall::max_body bytes
  bool truncated = false;   // the answer had more than max_body bytes
};

// A multipart/form-data body: text fields in order, then one file part
// (Content-Type application/octet-stream; its name sent as given, '"' and
// '\\' escaped with a backslash as RFC 7578 allows) read from file_fd to its
// end while it is sent, in chunks, so memory use does not grow with the
// file. A read error of the file ends the call and is its error ("read
// FILE_PATH: ...").
struct MultipartBody {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string file_field;  // form field name of the file part
  std::string file_name;   // file name announced for it
  int file_fd = -1;        // not closed here
  std::string file_path;   // for read error messages
  // Called with the count of file bytes handed to the connection so far.
  std::function<void(uint64_t)> on_sent;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  // "Name: value". A name must be a plain token and a value visible ASCII
  // and blanks: a control character (a line break above all) or any other
  // byte would let a value end the header and start another, so such a
  // header fails the call before anything is sent.
  std::vector<std::string> headers;
  // The request body, sent with its length; ignored when upload_fd >= 0.
  std::string body;
  bool has_body = false;
  // Streams the request body from this descriptor, from its current
  // position, declaring upload_size as the content length.
  int upload_fd = -1;
  int64_t upload_size = 0;
  // Sends this multipart body instead (chunked, length unknown).
  const MultipartBody* multipart = nullptr;
  // A call to a daemon on this machine: "http", or "https" to a daemon
  // serving TLS, never through a
  // proxy, the path sent exactly as built (no dot segments resolved), and
  // redirects not followed.
  bool local = false;
  // A local call only: connects to the Unix socket at this path instead of
  // the URL's host and port.
  std::string unix_socket;
  // Verifies an https server against the CA certificates in this PEM file
  // instead of the system's; empty: the system's.
  std::string ca_file;
  // Sent as "User-Agent" when not empty.
  std::string user_agent;
  std::chrono::seconds timeout{15};
  // When low_speed_bytes > 0, the call fails once fewer than
  // low_speed_bytes bytes per second have moved for low_speed_time in a
  // row (waiting for the answer counts): `Get "URL": transfer with HOST too
  // slow: under N bytes/s for T s`.
  int64_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Bytes of the answer kept; the rest is not read.
  size_t max_body = 4 << 20;
  // When set, the body of an answer below 400 goes here instead of into
  // HttpAnswer::body, in pieces as they arrive; an error ends the call
  // with that error. Called after on_head.
  std::function<Result<void>(std::string_view)> sink;
  // When set, called once the final answer's head has arrived, with its
  // status and declared content length (-1 when none); an error ends the
  // call before any body byte is read and is returned as it is.
  std::function<Result<void>(long status, int64_t length)> on_head;
  // When set, called with the absolute URL of every redirect before it is
  // followed; an error ends the call and is returned wrapped as
  // `redirect to "URL": <error>`.
  std::function<Result<void>(const std::string& url)> on_redirect;
  // Stops the call early; it then fails with "context canceled".
  std::stop_token stop;
};

// Performs one call. Transport failures (refused connection, name
// resolution, time limit) fail with libcurl's description, prefixed with
// the method and the URL: `Post "http://127.0.0.1:1/x": Couldn't connect
// to server`; a connection that could not be made (nothing listening, no
// such socket) carries std::errc::connection_refused. Any status is a
// successful call; callers judge it.
Result<HttpAnswer> Perform(const HttpCall& call);

// The method as messages name it: "POST" becomes "Post".
std::string MethodWord(std::string_view method);

// Refuses a header line that Perform would refuse (see HttpCall::headers),
// naming the header but never its value (a value may be a secret).
Result<void> CheckHeader(std::string_view line);

// Form encoding of a query value: letters, digits, "-_.~" kept, space as
// "+", every other byte as %XX (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);

}  // namespace zavik::net
