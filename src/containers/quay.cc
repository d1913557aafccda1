// The check that a pinned Quay tag is published.
#include "base/json.h"
#include "base/strings.h"
#include "base/version.h"
#include "containers/internal.h"
#include "net/http_client.h"

namespace zavik::containers::internal {

namespace {

// The tag query runs under the pull's own deadline; this only bounds a
// registry that neither answers nor closes.
constexpr std::chrono::seconds kRegistryTimeout{30 * 60};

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

struct QuayTag {
  std::string Name;
};
constexpr RecordFields kQuayTagFields{
    "quayTag",
    Field{"name", &QuayTag::Name},
};

Result<void> FromJson(const Json& j, QuayTag& t) { return kQuayTagFields.Decode(j, t); }
struct QuayTags {
  std::vector<QuayTag> Tags;
};
constexpr RecordFields kQuayTagsFields{
    "quayTags",
    Field{"tags", &QuayTags::Tags},
};

Result<void> FromJson(const Json& j, QuayTags& t) { return kQuayTagsFields.Decode(j, t); }

// The code that marks the registry's failures (IsRegistryFailure).
class RegistryCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "registry"; }
  std::string message(int) const override { return "the registry failed the check"; }
};

const std::error_category& registryCategory() {
  static const RegistryCategory category;
  return category;
}

// err as the registry's failure, its text kept.
Unexpected registryFailure(const Error& err, int status = 0) {
  return Unexpected(Error(err.message(), std::error_code(1, registryCategory()), status));
}

}  // namespace

Result<void> validatePublishedSource(std::stop_token stop, const std::string& source,
                                     const sys::Settings& settings) {
  const std::string prefix = "docker://" + settings.quay_host + "/";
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

  std::string base = settings.quay_api_url;
  while (HasSuffix(base, "/")) base.pop_back();
  std::string url = base + "/api/v1/repository/" + pathEscape(repository) +
                    "/tag/?specificTag=" + net::QueryEscape(tag) + "&onlyActiveTags=true&limit=1";
  net::HttpCall call;
  call.url = url;
  call.headers = {"Accept: application/json", std::string("User-Agent: zavik-server/") + kVersion};
  call.timeout = kRegistryTimeout;
  call.max_body = kMaxRegistryBody;
  call.stop = stop;
  auto answer = net::Perform(call);
  if (!answer) {
    return registryFailure(Wrap(answer.error(), "cannot verify pinned Quay tag {}", tag));
  }
  if (answer->status != 200) {
    return registryFailure(
        Errorf("cannot verify pinned Quay tag {}: registry HTTP {}", tag, answer->status),
        answer->status);
  }
  auto doc = ParseFirstValue(answer->body, true);
  if (!doc) return registryFailure(Wrap(doc.error(), "cannot parse Quay tag response"));
  QuayTags tags;
  if (auto r = DecodeValue(*doc, tags, ""); !r) {
    return registryFailure(Wrap(r.error(), "cannot parse Quay tag response"));
  }
  // A JSON null decodes to no tags, as an empty list does.
  for (const auto& t : tags.Tags) {
    if (t.Name == tag) return {};
  }
  return Fail("pinned container tag is not published in Quay: {}", source);
}

}  // namespace zavik::containers::internal

namespace zavik::containers {

bool IsRegistryFailure(const Error& err) {
  return err.code() == std::error_code(1, internal::registryCategory());
}

}  // namespace zavik::containers
