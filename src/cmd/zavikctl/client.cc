#include "cmd/zavikctl/client.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "base/strings.h"
#include "base/version.h"

namespace zavik::ctl {

namespace {

struct Answer {
  std::string body;
  bool too_large = false;
};

// Collects the answer; returning less than given makes curl give up.
size_t collectBody(char* data, size_t size, size_t count, void* arg) {
  auto* answer = static_cast<Answer*>(arg);
  if (answer->body.size() + size * count > kMaxAnswerBytes) {
    answer->too_large = true;
    return 0;
  }
  answer->body.append(data, size * count);
  return size * count;
}

// "GET" as Go's client names the operation in its errors: "Get".
std::string operationName(const std::string& method) {
  std::string out = method;
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// One request on its own easy handle; everything is released on destruction.
class Exchange {
 public:
  Exchange(const std::string& method, const std::string& url, seconds timeout)
      : method_(method), url_(url), curl_(curl_easy_init()) {
    if (curl_ == nullptr) return;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http");
    // The path is sent as built; curl would otherwise resolve dot segments.
    curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, (std::string("zavikctl/") + kVersion).c_str());
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_text_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
    // A file name goes out as given: '"' and '\\' escaped with a backslash,
    // not percent-encoded.
    curl_easy_setopt(curl_, CURLOPT_MIME_OPTIONS, static_cast<long>(CURLMIMEOPT_FORMESCAPE));
    // No "Expect: 100-continue" round trip before a body.
    AddHeader("Expect:");
    if (method != "GET" && method != "POST") {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }
  ~Exchange() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    if (mime_ != nullptr) curl_mime_free(mime_);
    curl_slist_free_all(headers_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* handle() const { return curl_; }

  void AddHeader(const char* line) { headers_ = curl_slist_append(headers_, line); }

  // A fixed body; an empty one is still sent, with "Content-Length: 0".
  void SetBody(const std::string& body) {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  curl_mime* Mime() {
    if (mime_ == nullptr) mime_ = curl_mime_init(curl_);
    return mime_;
  }

  // Runs the exchange: the body for a status below 400, else the error.
  Result<std::string> Perform() {
    if (curl_ == nullptr)
      return Fail("{} {}: cannot create HTTP client", operationName(method_), Quote(url_));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    if (mime_ != nullptr) curl_easy_setopt(curl_, CURLOPT_MIMEPOST, mime_);
    CURLcode rc = curl_easy_perform(curl_);
    if (answer_.too_large) {
      return Fail("{} {}: answer exceeds {} MiB", operationName(method_), Quote(url_),
                  kMaxAnswerBytes >> 20);
    }
    if (rc != CURLE_OK) {
      std::string reason = error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(rc);
      return Fail("{} {}: {}", operationName(method_), Quote(url_), reason);
    }
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return Unexpected(httpError(status, answer_.body));
    return std::move(answer_.body);
  }

 private:
  std::string method_;
  std::string url_;
  CURL* curl_;
  curl_mime* mime_ = nullptr;
  curl_slist* headers_ = nullptr;
  Answer answer_;
  char error_text_[CURL_ERROR_SIZE] = {};
};

struct FileSource {
  int fd;
  const std::string* path;
  const std::function<void(uint64_t)>* on_sent;
  uint64_t sent = 0;
  std::optional<Error> error;
};

// Hands curl the next chunk of the file; a read error aborts the request.
size_t readFileChunk(char* buffer, size_t size, size_t count, void* arg) {
  auto* source = static_cast<FileSource*>(arg);
  for (;;) {
    ssize_t n = ::read(source->fd, buffer, size * count);
    if (n >= 0) {
      source->sent += static_cast<uint64_t>(n);
      if (*source->on_sent) (*source->on_sent)(source->sent);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    source->error = ErrnoError(errno, "read " + *source->path);
    return CURL_READFUNC_ABORT;
  }
}

}  // namespace

Error httpError(long status, std::string_view body) {
  return Error(fmt::format("HTTP {}: {}", status, TrimSpace(body)), {}, static_cast<int>(status));
}

Result<std::string> requestJSONWithTimeout(const std::string& method, const std::string& url,
                                           const Json* value, seconds timeout) {
  Exchange exchange(method, url, timeout);
  std::string body;
  if (value != nullptr) {
    try {
      body = value->dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
      return Fail("json: {}", e.what());
    }
    exchange.AddHeader("Content-Type: application/json");
    exchange.SetBody(body);
  } else if (method == "POST" || method == "PUT") {
    // curl would otherwise announce a form for an empty POST.
    exchange.AddHeader("Content-Type:");
    exchange.SetBody(body);
  }
  return exchange.Perform();
}

Result<std::string> get(const std::string& url) {
  return requestJSONWithTimeout("GET", url, nullptr, kRequestTimeout);
}

Result<std::string> postMultipart(const std::string& url, const MultipartUpload& upload,
                                  seconds timeout) {
  Exchange exchange("POST", url, timeout);
  if (exchange.handle() == nullptr) return exchange.Perform();
  curl_mime* mime = exchange.Mime();
  for (const auto& [name, value] : upload.Fields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.data(), value.size());
  }
  FileSource source{upload.FileDescriptor, &upload.FilePath, &upload.OnSent, 0, std::nullopt};
  curl_mimepart* file = curl_mime_addpart(mime);
  curl_mime_name(file, upload.FileField.c_str());
  curl_mime_filename(file, upload.FileName.c_str());
  curl_mime_type(file, "application/octet-stream");
  // Size -1: unknown, so the body goes out in chunks as the file is read.
  curl_mime_data_cb(file, -1, readFileChunk, nullptr, nullptr, &source);
  // Larger pieces than the 64 KiB default: fewer reads and chunks, same
  // bounded memory.
  curl_easy_setopt(exchange.handle(), CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  auto answer = exchange.Perform();
  if (source.error) return Unexpected(*source.error);
  return answer;
}

}  // namespace zavik::ctl
