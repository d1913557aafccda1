/*
 * Reads scheme, host and written port out of a URL through libcurl's URL API, and compares two
 * such results without regard to case. The strings libcurl hands out are copied into an Origin and
 * freed here.
 */
#include "net/url.h"

#include <curl/curl.h>

#include "base/strings.h"

namespace zavik::net {

std::optional<Origin> ParseOrigin(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = Origin{scheme, host};
      // Without CURLU_DEFAULT_PORT only a port written in the URL is given.
      if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
        out->host += ":" + std::string(port);
      }
    }
    // All three start as null, and curl_free does nothing on null, so this also covers a URL
    // without a host or port.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool SameOrigin(const Origin& a, const Origin& b) {
  return EqualFold(a.scheme, b.scheme) && EqualFold(a.host, b.host);
}

}  // namespace zavik::net
