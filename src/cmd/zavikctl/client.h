// Requests to the daemon's local HTTP API, over plain HTTP (net::Perform):
// on its Unix socket or over TCP, with its token when set (DaemonAccess).
//
// Every exchange has one overall time limit that covers connecting, sending
// and reading the whole answer. Errors:
//   - transport failures (refused connection, time-out) read
//     `Get "URL": <reason>`, the method as net::MethodWord spells it;
//   - a connection that cannot be made (the daemon is not running) adds
//     kNotRunningHint to that text;
//   - answers with status 400 or above read "HTTP %d: %s" with the body on
//     one line (httpError).
// Redirects are not followed, and no proxy is ever used: the daemon is
// reached directly at its listen address.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zavik::ctl {

using std::chrono::seconds;

inline constexpr seconds kRequestTimeout{20};
inline constexpr seconds kPullTimeout{2100};
inline constexpr seconds kSelfTestTimeout{600};
inline constexpr seconds kSubmitTimeout{7200};

// The largest answer read; a longer one fails with `Get "URL": answer
// exceeds 64 MiB` rather than filling memory.
inline constexpr size_t kMaxAnswerBytes = 64u << 20;

// How calls reach the daemon, chosen by daemonURL (app.h): its socket, or
// TCP with the token, or plain TCP when both are empty. The URLs are
// "http://<listen_address>/..." on the socket, and "https://" over TCP to a
// daemon serving TLS.
struct DaemonAccess {
  std::string socket;  // connect to this Unix socket instead
  std::string token;   // sent as "Authorization: Bearer <token>"
  std::string ca_file;  // verifies an https daemon against it; empty: the system's CAs
};
// Every later call goes this way.
void UseDaemonAccess(DaemonAccess access);

// Sends method to url. With a value, the body is its compact JSON and
// "Content-Type" is "application/json"; without one there is no body and no
// content type. Returns the answer body when the status is below 400,
// whatever it holds.
Result<std::string> requestJSONWithTimeout(const std::string& method, const std::string& url,
                                           const Json* value, seconds timeout);

// requestJSONWithTimeout with "GET", no body and the 20-second limit.
Result<std::string> get(const std::string& url);

// A multipart/form-data upload: text fields in order, then one file part.
struct MultipartUpload {
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string FileField;    // form field name of the file part
  std::string FileName;     // file name announced for it
  int FileDescriptor = -1;  // read to its end; not closed here
  std::string FilePath;     // for read error messages
  // Called with the count of file bytes handed to the connection so far.
  std::function<void(uint64_t)> OnSent;
};

// POSTs the upload as a chunked multipart body (fields first, then the file
// with Content-Type application/octet-stream; its name is sent as given,
// "\"" and "\\" escaped with a backslash as RFC 7578 allows), reading the file in small
// chunks while it is sent: memory use does not grow with the file. A read
// error of the file aborts the request and is the error returned (for
// example "read PATH: is a directory"); otherwise errors are those above.
Result<std::string> postMultipart(const std::string& url, const MultipartUpload& upload,
                                  seconds timeout);

class FormBody;

// POSTs body with its length declared (no chunks, no "Expect:"), written
// from a thread of this call into a socket pair that the connection reads,
// so the files are read while they are sent. on_sent, when set, is called
// from that thread with FormBody::WriteTo's counts. A read error of a file
// cancels the request and is the error returned; otherwise errors are those
// above. The thread has ended on return.
Result<std::string> postForm(const std::string& url, const FormBody& body, seconds timeout,
                             const std::function<void(uint64_t)>& on_sent);

// What a refused connection adds to its error.
inline constexpr std::string_view kNotRunningHint =
    "; is zavik-server running? (systemctl status zavik-server)";

// "HTTP %d: %s" for an answer with an error status: the body without
// surrounding white space, its line breaks each made one space; a JSON
// object with a string "error" (the daemon's errors) shows that string
// alone, as plain text ("HTTP 502: cannot verify ...&limit=1 ...").
Error httpError(long status, std::string_view body);

}  // namespace zavik::ctl
