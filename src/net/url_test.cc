/*
 * Runs ParseOrigin over a table of accepted and refused URLs, and checks that SameOrigin forgives
 * differences of case but not of scheme, host or port.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace zavik::net {
namespace {

TEST(URLTest, OriginsAsLibcurlReadsThem) {
  struct Case {
    std::string url;
    std::optional<Origin> origin;
  };
  // The scheme comes back in lower case while the host keeps its spelling, so the HTTPS row still
  // expects capitals in the host. User and password are left out.
  const Case cases[] = {
      {"https://objects.example.org/bucket/a?sig=1", Origin{"https", "objects.example.org"}},
      {"http://127.0.0.1:9090/dev/object/j/n", Origin{"http", "127.0.0.1:9090"}},
      {"https://a.test:443/", Origin{"https", "a.test:443"}},  // only a written port
      {"HTTPS://Objects.Example.org/", Origin{"https", "Objects.Example.org"}},
      {"http://[::1]:8080/x", Origin{"http", "[::1]:8080"}},
      {"https://user:pw@a.test/x", Origin{"https", "a.test"}},
      {"ftp://files.test/x", Origin{"ftp", "files.test"}},  // any scheme parses
      {"", std::nullopt},
      {"not a url", std::nullopt},
      {"/relative/path", std::nullopt},
      {"http://", std::nullopt},
      {"http://a.test:99999/", std::nullopt},  // port out of range
  };
  for (const auto& c : cases) {
    auto got = ParseOrigin(c.url);
    EXPECT_EQ(got, c.origin) << c.url << " gave " << (got ? got->scheme + " " + got->host : "none");
  }
}

TEST(URLTest, SameOriginIgnoresCaseOnly) {
  const Origin base{"https", "a.test"};
  EXPECT_TRUE(SameOrigin(base, Origin{"HTTPS", "A.Test"}));
  EXPECT_FALSE(SameOrigin(base, Origin{"http", "a.test"}));
  // A written 443 stays part of the host, and SameOrigin does not treat it as the https default,
  // so these two differ.
  EXPECT_FALSE(SameOrigin(base, Origin{"https", "a.test:443"}));
  EXPECT_FALSE(SameOrigin(base, Origin{"https", "b.test"}));
}

}  // namespace
}  // namespace zavik::net
