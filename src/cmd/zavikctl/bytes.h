// Sizes as the administrator types them and as the utility prints them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zavik::ctl {

// A byte count from text such as "64GiB", " 64 gib ", "500GB", "2.5TB",
// "1.5GiB" or "1024". Units are case-insensitive and may follow a blank:
// TiB, GiB, MiB (powers of two), TB, GB, MB (powers of ten) and B; a bare
// number counts bytes. Fractions are truncated toward zero.
// Errors: "value is required" for an empty text, else "invalid size %q"
// with the text as typed (unknown unit such as KB, negative, not a number,
// or too large for 64 bits).
Result<uint64_t> parseBytes(std::string_view text);

// For tables: "1.5 GiB", "1.0 TiB", "1.0 MiB" (one decimal), or
// "1048575 bytes" below one MiB.
std::string HumanBytes(uint64_t n);

// For the hardware report: "1024.0 GiB", or "536870912 bytes" below one GiB.
std::string HumanGiB(uint64_t n);

}  // namespace zavik::ctl
