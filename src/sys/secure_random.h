// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace zavik::sys {

// Fills out with bytes that cannot be predicted, or fails with "random
// source: <reason>". Safe for concurrent use.
Result<void> SecureRandom(std::span<uint8_t> out);

// n secure random bytes as 2n lower-case hexadecimal digits.
Result<std::string> RandomHex(size_t n);

}  // namespace zavik::sys
