#pragma once

namespace zavik {

// The version of all three programs, as printed, reported and sent.
inline constexpr char kVersion[] = "0.5.1";

}  // namespace zavik
