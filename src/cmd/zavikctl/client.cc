#include "cmd/zavikctl/client.h"

#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/version.h"
#include "cmd/zavikctl/form_body.h"
#include "cmd/zavikctl/output.h"
#include "net/http_client.h"
#include "sys/file.h"

namespace zavik::ctl {

namespace {

// Set once, before the first call, by the program's single thread.
DaemonAccess& daemonAccess() {
  // Starts with both strings empty, which means plain TCP until UseDaemonAccess is called.
  static DaemonAccess access;
  return access;
}

// A call to the daemon with what every call of this program carries.
net::HttpCall daemonCall(const std::string& method, const std::string& url, seconds timeout) {
  net::HttpCall call;
  call.method = method;
  call.url = url;
  call.local = true;
  call.timeout = timeout;
  call.max_body = kMaxAnswerBytes;
  call.user_agent = std::string("zavikctl/") + kVersion;
  call.headers.push_back("Accept: */*");
  const DaemonAccess& access = daemonAccess();
  call.unix_socket = access.socket;
  call.ca_file = access.ca_file;
  if (!access.token.empty()) call.headers.push_back("Authorization: Bearer " + access.token);
  return call;
}

// The body for a status below 400, else the error.
Result<std::string> perform(const net::HttpCall& call) {
  auto answer = net::Perform(call);
  if (!answer && answer.error().Is(std::errc::connection_refused)) {
    return Unexpected(Error(answer.error().message() + std::string(kNotRunningHint),
                            answer.error().code()));
  }
  if (!answer) return Unexpected(answer.error());
  if (answer->truncated) {
    return Fail("{} {}: answer exceeds {} MiB", net::MethodWord(call.method), Quote(call.url),
                kMaxAnswerBytes >> 20);
  }
  if (answer->status >= 400) return Unexpected(httpError(answer->status, answer->body));
  return std::move(answer->body);
}

}  // namespace

// Replaces the previous route as a whole; daemonURL does this for each URL it returns. There is no
// lock, so it must not run alongside a call being built.
void UseDaemonAccess(DaemonAccess access) { daemonAccess() = std::move(access); }

// The text with each line break, and the blanks around it, made one space.
std::string oneLine(std::string_view text) {
  std::string out;
  bool broken = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      broken = true;
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      continue;
    }
    if (broken && (c == ' ' || c == '\t')) continue;
    if (broken) out.push_back(' ');
    broken = false;
    out.push_back(c);
  }
  return out;
}

Error httpError(long status, std::string_view body) {
  std::string_view trimmed = TrimSpace(body);
  std::string text = oneLine(trimmed);
  // The daemon's error object, bare or with a record (a 409 with the job),
  // shows its error as text: no JSON quoting, no escapes.
  if (auto doc = parseBody(trimmed); doc && doc->is_object()) {
    auto it = doc->find("error");
    if (it != doc->end() && it->is_string()) text = oneLine(it->get<std::string>());
  }
  return Error(fmt::format("HTTP {}: {}", status, text), {}, static_cast<int>(status));
}

Result<std::string> requestJSONWithTimeout(const std::string& method, const std::string& url,
                                           const Json* value, seconds timeout) {
  net::HttpCall call = daemonCall(method, url, timeout);
  // A null pointer means no body; a pointer to a JSON null is still a value and sends "null".
  if (value != nullptr) {
    try {
      // An indent of -1 gives compact output. The strict handler throws on strings that are not
      // valid UTF-8, and the catch turns that into an ordinary error before anything is sent.
      call.body = value->dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
      return Fail("json: {}", e.what());
    }
    call.headers.push_back("Content-Type: application/json");
    call.has_body = true;
  } else if (method == "POST" || method == "PUT") {
    // An empty body, sent with "Content-Length: 0" and no content type
    // (curl would otherwise announce a form).
    call.headers.push_back("Content-Type:");
    call.has_body = true;
  }
  return perform(call);
}

Result<std::string> get(const std::string& url) {
  return requestJSONWithTimeout("GET", url, nullptr, kRequestTimeout);
}

Result<std::string> postMultipart(const std::string& url, const MultipartUpload& upload,
                                  seconds timeout) {
  net::MultipartBody body{.fields = upload.Fields,
                          .file_field = upload.FileField,
                          .file_name = upload.FileName,
                          .file_fd = upload.FileDescriptor,
                          .file_path = upload.FilePath,
                          .on_sent = upload.OnSent};
  net::HttpCall call = daemonCall("POST", url, timeout);
  // The call holds only a pointer, so body has to stay alive until perform returns.
  call.multipart = &body;
  return perform(call);
}

Result<std::string> postForm(const std::string& url, const FormBody& body, seconds timeout,
                             const std::function<void(uint64_t)>& on_sent) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return Unexpected(ErrnoError(errno, "socketpair"));
  }
  sys::Fd reader(ends[0]);
  sys::Fd writer(ends[1]);
  net::HttpCall call = daemonCall("POST", url, timeout);
  call.headers.push_back("Content-Type: " + body.ContentType());
  call.headers.push_back("Expect:");
  call.upload_fd = reader.get();
  call.upload_size = static_cast<int64_t>(body.Length());
  std::stop_source cancel;
  call.stop = cancel.get_token();

  // A failure of the writer while the call runs cancels it (the call then
  // fails "context canceled") and is what the caller gets; once the call
  // is over, the reader's end is shut, and a writer still sending fails
  // with a broken pipe that nobody needs to hear of.
  std::atomic<bool> over = false;
  std::optional<Error> failure;
  Result<std::string> answer;
  {
    std::jthread feeder([&] {
      auto written = body.WriteTo(writer.get(), on_sent);
      if (!written && !over.load()) {
        failure = written.error();
        cancel.request_stop();
      }
      // The connection sees the end of the body: a cut-short one no longer
      // blocks its read, and the stop above is noticed.
      writer.reset();
    });
    answer = perform(call);
    over.store(true);
    ::shutdown(reader.get(), SHUT_RDWR);
  }
  if (failure && !answer) return Unexpected(*failure);
  return answer;
}

}  // namespace zavik::ctl
