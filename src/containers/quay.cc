// The check that a pinned Quay tag is published, and the one HTTP GET it
// needs.
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/version.h"
#include "containers/internal.h"
#include "net/http_client.h"

namespace zavik::containers::internal {

namespace {

std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

// The repository as a URL path: its '/' kept, every other byte outside the
// unreserved set percent-escaped, so it cannot reach into the query.
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct Transfer {
  std::stop_token stop;
  size_t max_body;
  std::string body;
  bool full = false;  // max_body reached; the rest was not read
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->max_body - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->full = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct QuayTag {
  std::string Name;
};
Result<void> FromJson(const Json& j, QuayTag& t) {
  return ObjectReader(j, "quayTag").Read("name", t.Name).Done();
}
struct QuayTags {
  std::vector<QuayTag> Tags;
};
Result<void> FromJson(const Json& j, QuayTags& t) {
  return ObjectReader(j, "quayTags").Read("tags", t.Tags).Done();
}

}  // namespace

Result<HttpAnswer> httpGet(std::stop_token stop, const std::string& url,
                           const std::vector<std::string>& headers, size_t maxBody) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Fail("cannot start an HTTP request");
  std::unique_ptr<curl_slist, SlistFree> list;
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (next == nullptr) return Fail("cannot start an HTTP request");
    (void)list.release();
    list.reset(next);
  }
  Transfer t{.stop = stop, .max_body = maxBody, .body = {}, .full = false};
  CURL* c = curl.get();
  bool https = HasPrefix(url, "https://");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK || (rc != CURLE_OK && stop.stop_requested())) {
    return Fail("Get {}: context canceled", Quote(url));
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.full)) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Fail("Get {}: {}", Quote(url), detail);
  }
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(t.body);
  return answer;
}

Result<void> validatePublishedSource(std::stop_token stop, const std::string& source) {
  const std::string prefix = "docker://" + setting(kQuayHostEnv, "quay.io") + "/";
  if (!HasPrefix(source, prefix) || source.find("@sha256:") != std::string::npos) return {};

  std::string_view rest = std::string_view(source).substr(prefix.size());
  size_t colon = rest.rfind(':');
  size_t slash = rest.rfind('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash) ||
      colon + 1 == rest.size()) {
    return Fail("Quay source must use an explicit tag or digest: {}", source);
  }
  std::string repository(rest.substr(0, colon));
  std::string tag(rest.substr(colon + 1));

  std::string base = setting(kQuayAPIURLEnv, "https://quay.io");
  while (HasSuffix(base, "/")) base.pop_back();
  std::string url = base + "/api/v1/repository/" + pathEscape(repository) +
                    "/tag/?specificTag=" + net::QueryEscape(tag) + "&onlyActiveTags=true&limit=1";
  auto answer = httpGet(stop, url,
                        {"Accept: application/json",
                         std::string("User-Agent: zavik-server/") + kVersion},
                        kMaxRegistryBody);
  if (!answer) return Unexpected(Wrap(answer.error(), "cannot verify pinned Quay tag {}", tag));
  if (answer->status != 200) {
    return Fail("cannot verify pinned Quay tag {}: registry HTTP {}", tag, answer->status);
  }
  auto doc = ParseFirstValue(answer->body, true);
  if (!doc) return Unexpected(Wrap(doc.error(), "cannot parse Quay tag response"));
  QuayTags tags;
  if (auto r = DecodeValue(*doc, tags, ""); !r) {
    return Unexpected(Wrap(r.error(), "cannot parse Quay tag response"));
  }
  // A JSON null decodes to no tags, as an empty list does.
  for (const auto& t : tags.Tags) {
    if (t.Name == tag) return {};
  }
  return Fail("pinned container tag is not published in Quay: {}", source);
}

}  // namespace zavik::containers::internal
