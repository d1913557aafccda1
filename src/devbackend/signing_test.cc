/*
 * Pins down the form of signed object URLs, the conditions under which a signature is accepted,
 * and the choice of signing key. The signatures are computed with ObjectSignature and not written
 * out as constants, so these tests check that signing and checking agree, not the digest values
 * themselves.
 */
#include "devbackend/signing.h"

#include <gtest/gtest.h>

namespace zavik::devbackend {
namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef!";

// Dereferences the parse result unchecked, so the text must be a valid time.
Time at(const char* text) { return *ParseRFC3339(text); }

TEST(SigningTest, URLShapeAndEscaping) {
  EXPECT_EQ(URLPath("a b/c?d#e%f+g"), "a%20b%2Fc%3Fd%23e%25f+g");
  std::string url = SignedObjectURL("http://127.0.0.1:9090", kKey, "PUT", "rjob_1", "out put/x",
                                    at("2030-01-01T00:00:00.9Z"));
  // Signed with the raw name, although the URL shows it escaped.
  std::string sig = ObjectSignature(kKey, "PUT", "rjob_1", "out put/x", "1893456000");
  EXPECT_EQ(url, "http://127.0.0.1:9090/dev/object/rjob_1/out%20put%2Fx?expires=1893456000&sig=" +
                     sig);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SigningTest, VerificationTable) {
  const std::string sig = ObjectSignature(kKey, "GET", "rjob_1", "sample.fastq", "1893456000");
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Late in the expiry second, which must still count as valid.
  const Time inSecond = at("2030-01-01T00:00:00.999Z");
  // Each row after the first changes one thing from the valid first row, so a wrong result points
  // to a single check.
  struct Case {
    const char* what;
    std::string key, method, job, name, expires, sig;
    Time now;
    bool valid;
  } cases[] = {
      {"as signed, during the named second", kKey, "GET", "rjob_1", "sample.fastq", "1893456000", sig, inSecond, true},
      {"one second later", kKey, "GET", "rjob_1", "sample.fastq", "1893456000", sig, at("2030-01-01T00:00:01Z"), false},
      {"upper-case signature", kKey, "GET", "rjob_1", "sample.fastq", "1893456000", upper, inSecond, false},
      {"other method", kKey, "PUT", "rjob_1", "sample.fastq", "1893456000", sig, inSecond, false},
      {"other name", kKey, "GET", "rjob_1", "other.fastq", "1893456000", sig, inSecond, false},
      {"other job", kKey, "GET", "rjob_2", "sample.fastq", "1893456000", sig, inSecond, false},
      {"other expiry", kKey, "GET", "rjob_1", "sample.fastq", "1893456001", sig, inSecond, false},
      {"expiry not a number", kKey, "GET", "rjob_1", "sample.fastq", "18934560x0", sig, inSecond, false},
      {"other key", std::string(kKey) + "x", "GET", "rjob_1", "sample.fastq", "1893456000", sig, inSecond, false},
      {"signature cut short", kKey, "GET", "rjob_1", "sample.fastq", "1893456000", sig.substr(1), inSecond, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyObjectSignature(c.key, c.method, c.job, c.name, c.expires, c.sig, c.now),
              c.valid)
        << c.what;
  }
}

TEST(SigningTest, KeyFromTheSettingsOrFreshRandom) {
  const sys::Env unset;
  auto a = SigningKey(unset);
  auto b = SigningKey(unset);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 33u);
  // Two calls must not share a key; equal results from 33 random bytes are too unlikely to matter.
  EXPECT_NE(*a, *b);

  struct Case {
    std::string key;
    bool valid;
  } cases[] = {{"", false}, {"short", false}, {"exactly-15-byte", false},
               {"exactly-16-bytes", true}};
  for (const auto& c : cases) {
    const sys::Env env{.settings = {.dev_signing_key = c.key}};
    auto got = SigningKey(env);
    // Stops the test on a mismatch, before the result is read as the wrong kind.
    ASSERT_EQ(bool(got), c.valid) << c.key;
    if (got) {
      EXPECT_EQ(*got, c.key);
    } else {
      EXPECT_EQ(got.error().message(), "ZAVIK_DEV_SIGNING_KEY must hold at least 16 bytes");
    }
  }
}

}  // namespace
}  // namespace zavik::devbackend
