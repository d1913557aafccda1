/*
 * Draws random bytes from OpenSSL and formats them as hex, handing a failure to the caller so that
 * no unfilled buffer is used.
 */
#include "sys/secure_random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

#include <fmt/format.h>

namespace zavik::sys {

Result<void> SecureRandom(std::span<uint8_t> out) {
  // RAND_bytes takes an int length, so a larger size would change value in the cast below.
  if (out.size() > INT_MAX) return Fail("random source: request too large");
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Fail("random source: {}", reason);
  }
  return {};
}

Result<std::string> RandomHex(size_t n) {
  std::vector<uint8_t> bytes(n);
  if (auto r = SecureRandom(bytes); !r) return Unexpected(r.error());
  std::string out;
  out.reserve(2 * n);
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace zavik::sys
