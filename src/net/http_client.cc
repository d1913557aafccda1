/*
 * Perform turns an HttpCall into one blocking libcurl transfer: it builds the header list, sets
 * the options, attaches a multipart body if there is one, runs the transfer and maps the outcome
 * to an answer or an error. A Transfer on Perform's stack is the state shared with the callbacks,
 * which libcurl runs on the same thread inside curl_easy_perform. A callback that fails stores its
 * error there before returning the value that makes libcurl stop, and Perform looks at that error
 * before libcurl's own code. The remaining helpers check headers and build text for messages and
 * queries.
 */
#include "net/http_client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/strings.h"

namespace zavik::net {

namespace {

// These deleters tie libcurl's C objects to unique_ptr, so early returns free them too.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// What one transfer has seen so far; shared with libcurl's callbacks.
struct Transfer {
  // Borrowed, like call: Perform keeps both alive for the whole transfer.
  CURL* curl = nullptr;
  const HttpCall* call = nullptr;
  HttpAnswer answer;
  bool head_seen = false;        // on_head ran for the final answer
  std::optional<Error> failure;  // set by a callback that ended the call
  bool full = false;             // max_body reached
  std::string location;          // the Location header of the answer being read
  std::unique_ptr<curl_mime, MimeFree> mime;  // the multipart body, if any
  uint64_t file_sent = 0;                     // file bytes of it read so far
};

// location resolved against base, or "" when either does not parse.
std::string resolve(const char* base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string out;
  char* full = nullptr;
  if ((base == nullptr || curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK) &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
  }
  // full is still null when a step failed; curl_free accepts that.
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

// The head of the final answer has arrived: ask the caller whether to go on.
bool onFinalHead(Transfer& t) {
  // Set before on_head runs, so that onBody and Perform do not ask the caller again. The status is
  // stored even without an on_head, because onBody chooses between sink and memory by it.
  t.head_seen = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.answer.status);
  if (!t.call->on_head) return true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (auto ok = t.call->on_head(t.answer.status, length); !ok) {
    t.failure = ok.error();
    return false;
  }
  return true;
}

// libcurl passes one header line per call, for interim answers and redirects as well as the final
// one. The decision waits for the blank line that ends a head, when status and Location are both
// known. Returning anything but len makes libcurl end the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) t->location.clear();  // the status line of a new answer
  // "location:" is 9 characters long, so "Location: /b\r\n" leaves " /b\r\n", trimmed to "/b".
  if (line.size() > 9 && EqualFold(line.substr(0, 9), "location:")) {
    t->location = std::string(TrimSpace(line.substr(9)));
  }
  if (line != "\r\n" && line != "\n") return len;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Interim (1xx) answers and redirects that curl follows are not final.
  if (status < 200) return len;
  // A 304, or a 3xx without a Location, leads nowhere and counts as final. For other redirects
  // head_seen stays false; if libcurl does not follow one, as in a local call, onBody or the end
  // of Perform treats its head as final.
  if (status >= 300 && status < 400 && status != 304 && !t->location.empty()) {
    if (!t->call->on_redirect) return len;
    char* current = nullptr;
    curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &current);
    // An unresolvable location reaches on_redirect as an empty string; the error message then
    // quotes the raw header value instead.
    std::string next = resolve(current, t->location);
    if (auto ok = t->call->on_redirect(next); !ok) {
      t->failure = Wrap(ok.error(), "redirect to {}", Quote(next.empty() ? t->location : next));
      return 0;
    }
    return len;
  }
  return onFinalHead(*t) ? len : 0;
}

// Sends a piece of the body to the sink or to memory. An answer of 400 or above goes to memory
// even when a sink is set, so an error text does not end up in the download.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->head_seen && !onFinalHead(*t)) return 0;
  if (t->call->sink && t->answer.status < 400) {
    if (auto ok = t->call->sink(std::string_view(data, len)); !ok) {
      t->failure = ok.error();
      return 0;
    }
    return len;
  }
  // The body never grows past max_body, so this cannot wrap. With max_body 10 and 6 bytes held,
  // room is 4: a piece of 4 is kept whole and is not a truncation, while a piece of 7 keeps 4
  // bytes and ends the transfer.
  size_t room = t->call->max_body - t->answer.body.size();
  if (len > room) {
    t->answer.body.append(data, room);
    t->full = true;
    t->answer.truncated = true;
    return 0;  // ends the transfer: the rest is not read
  }
  t->answer.body.append(data, len);
  return len;
}

// A read of 0 bytes is the end of the file and also libcurl's sign that the body is complete, so
// it is passed on unchanged.
size_t onUpload(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  for (;;) {
    ssize_t got = ::read(t->call->upload_fd, buf, size * n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    // Stored first because libcurl reports the abort as CURLE_ABORTED_BY_CALLBACK, which Perform
    // would otherwise take for a cancelled call.
    t->failure = ErrnoError(errno, "read upload source");
    return CURL_READFUNC_ABORT;
  }
}

size_t onFilePart(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const MultipartBody& body = *t->call->multipart;
  for (;;) {
    ssize_t got = ::read(body.file_fd, buf, size * n);
    if (got >= 0) {
      t->file_sent += static_cast<uint64_t>(got);
      // Also called for the final empty read, so the last total is repeated: reads of 512, 100 and
      // 0 bytes report 512, 612 and 612.
      if (body.on_sent) body.on_sent(t->file_sent);
      return static_cast<size_t>(got);
    }
    if (errno == EINTR) continue;
    t->failure = ErrnoError(errno, "read " + body.file_path);
    return CURL_READFUNC_ABORT;
  }
}

// Builds t's multipart body on its handle; false when curl cannot.
bool attachMultipart(Transfer& t) {
  const MultipartBody& body = *t.call->multipart;
  // The parts belong to this object, and libcurl uses it during the transfer, so t has to own it
  // until the transfer is over.
  t.mime.reset(curl_mime_init(t.curl));
  if (!t.mime) return false;
  for (const auto& [name, value] : body.fields) {
    curl_mimepart* part = curl_mime_addpart(t.mime.get());
    if (part == nullptr) return false;
    curl_mime_name(part, name.c_str());
    // The explicit length lets a value contain NUL bytes. libcurl copies both name and value.
    curl_mime_data(part, value.data(), value.size());
  }
  curl_mimepart* file = curl_mime_addpart(t.mime.get());
  if (file == nullptr) return false;
  curl_mime_name(file, body.file_field.c_str());
  curl_mime_filename(file, body.file_name.c_str());
  curl_mime_type(file, "application/octet-stream");
  // Size -1: unknown, so the body goes out in chunks as the file is read.
  curl_mime_data_cb(file, -1, onFilePart, nullptr, nullptr, &t);
  // A file name goes out as given: '"' and '\\' escaped with a backslash,
  // not percent-encoded.
  curl_easy_setopt(t.curl, CURLOPT_MIME_OPTIONS, static_cast<long>(CURLMIMEOPT_FORMESCAPE));
  curl_easy_setopt(t.curl, CURLOPT_MIMEPOST, t.mime.get());
  // Larger pieces than the 64 KiB default: fewer reads and chunks, same
  // bounded memory.
  curl_easy_setopt(t.curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  return true;
}

// A nonzero result aborts the transfer. libcurl also calls this while no bytes move, so a stop
// request takes effect during a wait for the peer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->call->stop.stop_requested() ? 1 : 0;
}

// The host, with its port if any, of the URL curl last used, for messages.
std::string effectiveHost(CURL* c, const std::string& fallback) {
  char* url = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url);
  // Starts as the whole fallback URL, which is returned when no host can be extracted.
  std::string out = fallback;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  if (curl_url_set(u, CURLUPART_URL, url != nullptr ? url : fallback.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = host;
      if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) out += ":" + std::string(port);
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// The characters HTTP allows in a token, the form of a header name.
bool tokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The caller's headers, checked, and the headers curl would add unasked
// switched off.
Result<std::unique_ptr<curl_slist, SlistFree>> headerList(const HttpCall& call,
                                                          const std::string& what) {
  for (const auto& h : call.headers) {
    if (auto ok = CheckHeader(h); !ok) return Unexpected(Wrap(ok.error(), "{}", what));
  }
  std::unique_ptr<curl_slist, SlistFree> list;
  for (const auto& h : call.headers) {
    // On success this returns the head of the list, which is the old head once the list is not
    // empty. Ownership is therefore released before reset, which would otherwise free the list
    // just extended. On failure the old list is untouched and list still frees it.
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (next == nullptr) return Fail("{}: cannot start an HTTP request", what);
    (void)list.release();
    list.reset(next);
  }
  // curl adds "Expect: 100-continue" to large uploads, which peers need
  // not support, and "Accept: */*" to every request: only the caller's
  // headers are sent.
  std::vector<std::string> suppressed{"Expect:"};
  bool hasAccept = false;
  // The colon is part of the comparison, so "Accept-Encoding: gzip" does not count as an Accept
  // header.
  for (const auto& h : call.headers) hasAccept = hasAccept || EqualFold(h.substr(0, 7), "Accept:");
  if (!hasAccept) suppressed.push_back("Accept:");
  // A name with nothing after its colon tells libcurl to leave out its own header of that name.
  for (const auto& h : suppressed) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (next == nullptr) return Fail("{}: cannot start an HTTP request", what);
    (void)list.release();
    list.reset(next);
  }
  return list;
}

// Sets up t's handle for its call: the URL, protocols and redirects, TLS
// checks, limits, callbacks, the error buffer (CURL_ERROR_SIZE bytes) and
// the body.
void setOptions(Transfer& t, curl_slist* headers, char* errbuf) {
  const HttpCall& call = *t.call;
  CURL* c = t.curl;
  // A URL without a scheme counts as http here, which limits its redirects to http.
  const bool https = EqualFold(std::string_view(call.url).substr(0, 8), "https://");
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  // Only a local call may go to a Unix socket; the URL's host then only
  // names the request's "Host".
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH,
                   call.local && !call.unix_socket.empty() ? call.unix_socket.c_str() : nullptr);
  if (call.local) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    // "*" matches every host, which also overrides proxies set in the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  } else {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http");
  }
  if (!call.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, call.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!call.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, call.ca_file.c_str());
  // Keeps libcurl from using signals for timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Seconds to milliseconds: 15 becomes 15000. libcurl reads 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count() * 1000));
  if (call.low_speed_bytes > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(call.low_speed_bytes));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(call.low_speed_time.count()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // A streamed download reads the socket in large pieces.
  if (call.sink) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  // Progress callbacks are off by default; without this onProgress would never run and a stop
  // request would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  // The order sets precedence: an upload descriptor wins over has_body, and both win over the
  // bodiless methods. CURLOPT_UPLOAD alone would send PUT, and CURLOPT_POSTFIELDS alone POST, so
  // the caller's method is set explicitly.
  if (call.upload_fd >= 0) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.upload_size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.has_body) {
    // libcurl does not copy this data; call.body must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.method == "HEAD") {
    // Setting only the method word to HEAD would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
}

}  // namespace

// Leaves the first character as it is and lowers ASCII capitals after it: "DELETE" becomes
// "Delete", "get" stays "get".
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

Result<void> CheckHeader(std::string_view line) {
  size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return tokenChar(c); })) {
    return Fail("invalid HTTP header name {}", Quote(name));
  }
  // A space passes, but a tab (0x09) is refused along with CR, LF and the other control
  // characters.
  for (unsigned char c : line.substr(colon + 1)) {
    if (c < 0x20 || c >= 0x7f) {
      return Fail("the value of the HTTP header {} holds a control character or a byte that "
                  "is not visible ASCII",
                  Quote(name));
    }
  }
  return {};
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  // Unsigned, so that a byte above 0x7F formats as two hexadecimal digits and not as a negative
  // number: "a b/" followed by the bytes C3 A9 becomes "a+b%2F%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<HttpAnswer> Perform(const HttpCall& call) {
  // Global initialisation must happen once, before the first handle, even when several threads
  // make their first call together.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string what = fmt::format("{} {}", MethodWord(call.method), Quote(call.url));

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Fail("{}: cannot start an HTTP request", what);
  auto list = headerList(call, what);
  if (!list) return Unexpected(list.error());

  // Its address is handed to libcurl as callback data, so it must not move while the transfer
  // runs.
  Transfer t;
  t.curl = curl.get();
  t.call = &call;
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  setOptions(t, list->get(), errbuf);
  if (call.multipart != nullptr && !attachMultipart(t)) {
    return Fail("{}: cannot start an HTTP request", what);
  }

  CURLcode rc = curl_easy_perform(c);
  if (t.failure) return Unexpected(*t.failure);
  // A call that completed keeps its answer even if a stop was requested meanwhile; any other
  // result after a stop request counts as cancelled, including a body cut at max_body.
  if (rc == CURLE_ABORTED_BY_CALLBACK || (rc != CURLE_OK && call.stop.stop_requested())) {
    return Fail("{}: context canceled", what);
  }
  // libcurl uses the same code for the overall time limit and the low-speed limit; only the error
  // text tells them apart. The overall limit falls through to the general message below.
  if (rc == CURLE_OPERATION_TIMEDOUT && call.low_speed_bytes > 0 &&
      std::string_view(errbuf).starts_with("Operation too slow")) {
    return Fail("{}: transfer with {} too slow: under {} bytes/s for {} s", what,
                effectiveHost(c, call.url), call.low_speed_bytes, call.low_speed_time.count());
  }
  // A write error with full set is the deliberate stop at max_body, so the truncated answer is
  // still a success.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.full)) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_COULDNT_CONNECT) {
      return Unexpected(Error(fmt::format("{}: {}", what, TrimSpace(detail)),
                              std::make_error_code(std::errc::connection_refused)));
    }
    return Fail("{}: {}", what, TrimSpace(detail));
  }
  // Reached without a final head when, for example, a local call got a redirect with no body.
  // on_head still has its say before the answer is returned.
  if (!t.head_seen && !onFinalHead(t)) return Unexpected(*t.failure);
  return std::move(t.answer);
}

}  // namespace zavik::net
