// A background loop on a fixed period, as a ticker drives it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "sys/clock.h"

namespace zavik::sys {

// Runs pass once at once, then at each tick: start + k * period. Passes
// never overlap. A pass that outlasts one or more ticks is followed at once
// by one more pass, and the other missed ticks are dropped. Returns when
// stop is requested; a pass in progress is not interrupted, so the loop
// returns after it.
void RunPeriodically(Clock& clock, std::chrono::nanoseconds period, std::stop_token stop,
                     const std::function<void()>& pass);

}  // namespace zavik::sys
