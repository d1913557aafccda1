/*
 * Makes and checks the signed URLs through which job files are downloaded and uploaded.
 * SignedObjectURL and VerifyObjectSignature both go through ObjectSignature, so the two sides
 * agree only while they pass the same key and the same unescaped texts. No record of issued URLs
 * is kept: the expiry travels in the URL and is covered by the signature. The key must therefore
 * stay the same from signing to checking.
 */
#include "devbackend/signing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "sys/secure_random.h"

namespace zavik::devbackend {

namespace {

constexpr size_t kMinKeyBytes = 16;
constexpr size_t kRandomKeyBytes = 33;

// Rounds down, so 00:00:00.9 counts as 00:00:00. Signing and checking both use it, which keeps a
// URL valid through the whole of its last second.
int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

Result<std::string> SigningKey(const sys::Env& env) {
  if (env.settings.dev_signing_key) {
    const std::string& key = *env.settings.dev_signing_key;
    // A setting that is present but too short is an error; it does not fall back to a random key.
    if (key.size() < kMinKeyBytes) {
      return Fail("ZAVIK_DEV_SIGNING_KEY must hold at least {} bytes", kMinKeyBytes);
    }
    return key;
  }
  // The string is sized first and then overwritten in place through the span. A fresh key comes
  // with each call, so URLs signed under an earlier one no longer verify.
  std::string key(kRandomKeyBytes, '\0');
  auto bytes = std::span(reinterpret_cast<uint8_t*>(key.data()), key.size());
  if (auto r = sys::SecureRandom(bytes); !r) return Unexpected(r.error());
  return key;
}

// Works in one pass, so the percent signs it adds are not escaped again: "a%b/c" becomes
// "a%25b%2Fc". Escaping the slash keeps a name within a single path segment.
std::string URLPath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '%': out += "%25"; break;
      case '/': out += "%2F"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      case ' ': out += "%20"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string ObjectSignature(std::string_view key, std::string_view method, std::string_view jobID,
                            std::string_view name, std::string_view expires) {
  // The line breaks keep neighbouring fields apart; without them job "ab" with name "c" would sign
  // the same text as job "a" with name "bc".
  std::string text = fmt::format("{}\n{}\n{}\n{}", method, jobID, name, expires);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  std::string out;
  out.reserve(2 * len);
  // Two digits per byte with a leading zero, so byte 10 is "0a" and the 32 bytes always give 64
  // digits.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

std::string SignedObjectURL(std::string_view origin, std::string_view key, std::string_view method,
                            std::string_view jobID, std::string_view name, Time expires) {
  // The same text goes into the signature and the query, because the check signs the expiry as
  // received and not as a parsed number.
  std::string seconds = std::to_string(unixSeconds(expires));
  return fmt::format("{}/dev/object/{}/{}?expires={}&sig={}", origin, URLPath(jobID), URLPath(name),
                     seconds, ObjectSignature(key, method, jobID, name, seconds));
}

bool VerifyObjectSignature(std::string_view key, std::string_view method, std::string_view jobID,
                           std::string_view name, std::string_view expires, std::string_view sig,
                           Time now) {
  int64_t at = 0;
  auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), at);
  // The whole text must be a number; "18934560x0" stops at the x and is refused.
  if (ec != std::errc() || end != expires.data() + expires.size()) return false;
  if (at < unixSeconds(now)) return false;
  std::string want = ObjectSignature(key, method, jobID, name, expires);
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  return sig.size() == want.size() && CRYPTO_memcmp(sig.data(), want.data(), want.size()) == 0;
}

}  // namespace zavik::devbackend
