// The parts of URLs that decide where a request goes, as libcurl reads
// them, so a URL is judged exactly as it will be fetched.
#pragma once

#include <optional>
#include <string>

namespace zavik::net {

// Where a URL points: its scheme and its host, the host followed by
// ":port" only when the URL writes a port ("https://a.test" and
// "https://a.test:443" are different origins here). An IPv6 host keeps
// its brackets.
struct Origin {
  std::string scheme;
  std::string host;

  bool operator==(const Origin&) const = default;
};

// The origin of url, any scheme accepted; nothing when libcurl cannot
// parse url or it names no host. Safe to call from any thread.
std::optional<Origin> ParseOrigin(const std::string& url);

// True when a and b name the same scheme and host, ignoring ASCII case.
bool SameOrigin(const Origin& a, const Origin& b);

}  // namespace zavik::net
