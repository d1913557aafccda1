/*
 * Converts sizes both ways between text and byte counts. Parsing upper-cases a trimmed copy, takes
 * off at most one known unit suffix, reads what is left as a decimal number and multiplies, while
 * the printing functions divide by a power of two and keep one decimal.
 */
#include "cmd/zavikctl/bytes.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"

namespace zavik::ctl {

namespace {

struct Unit {
  std::string_view suffix;
  double multiplier;
};

// Longer suffixes first, so "GIB" is never read as "B".
constexpr Unit kUnits[] = {
    {"TIB", 1099511627776.0},
    {"GIB", 1073741824.0},
    {"MIB", 1048576.0},
    {"TB", 1e12},
    {"GB", 1e9},
    {"MB", 1e6},
    {"B", 1.0},
};

// 2^64: the first value that no longer fits a byte count.
constexpr double kLimit = 18446744073709551616.0;

// A plain decimal number ("2", "2.5", ".5", "+3", "1e3"); no hexadecimal,
// no infinities, no NaN.
bool parseNumber(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  // from_chars takes no leading plus, hence the strip above, and stops at the first character it
  // can't use, so the end check refuses "1.2.3" (stops after 1.2) and "0x10" (stops after 0). It
  // does accept "inf" and "nan", which isfinite turns away.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(out);
}

}  // namespace

Result<uint64_t> parseBytes(std::string_view text) {
  // Tested before trimming, so blanks alone count as an invalid size, not as a missing value.
  if (text.empty()) return Fail("value is required");
  std::string upper(TrimSpace(text));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view number = upper;
  double multiplier = 1.0;
  for (const Unit& unit : kUnits) {
    if (number.ends_with(unit.suffix)) {
      // "64 GIB" leaves "64" once the blank is trimmed. "10KIB" matches only "B" and leaves
      // "10KI", which parseNumber refuses; a bare "GIB" leaves nothing and is refused too.
      number = TrimSpace(number.substr(0, number.size() - unit.suffix.size()));
      multiplier = unit.multiplier;
      break;
    }
  }
  double value = 0;
  if (!parseNumber(number, value) || value < 0) return Fail("invalid size {}", Quote(text));
  double bytes = std::trunc(value * multiplier);
  // Must come before the cast, because converting a double outside the range of uint64_t is
  // undefined. A product that overflowed to infinity is caught here as well.
  if (bytes >= kLimit) return Fail("invalid size {}", Quote(text));
  return static_cast<uint64_t>(bytes);
}

std::string HumanBytes(uint64_t n) {
  struct Step {
    uint64_t size;
    const char* name;
  };
  constexpr Step kSteps[] = {{1ULL << 40, "TiB"}, {1ULL << 30, "GiB"}, {1ULL << 20, "MiB"}};
  // Largest unit first, and the first that fits wins: 1610612736 is below 1 TiB, so it is divided
  // by 2^30 and prints "1.5 GiB".
  for (const Step& step : kSteps) {
    if (n >= step.size) {
      return fmt::format("{:.1f} {}", static_cast<double>(n) / static_cast<double>(step.size),
                         step.name);
    }
  }
  return fmt::format("{} bytes", n);
}

std::string HumanGiB(uint64_t n) {
  constexpr uint64_t kGiB = 1ULL << 30;
  if (n < kGiB) return fmt::format("{} bytes", n);
  return fmt::format("{:.1f} GiB", static_cast<double>(n) / static_cast<double>(kGiB));
}

}  // namespace zavik::ctl
