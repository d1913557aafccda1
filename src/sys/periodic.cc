#include "sys/periodic.h"

namespace zavik::sys {

void RunPeriodically(Clock& clock, std::chrono::nanoseconds period, std::stop_token stop,
                     const std::function<void()>& pass) {
  const Clock::Steady start = clock.SteadyNow();
  Clock::Steady next = start + period;
  pass();
  while (!stop.stop_requested()) {
    if (clock.SteadyNow() < next && !clock.SleepUntil(next, stop)) return;
    // The tick at `next` is taken; those that passed since are dropped.
    auto ticks = (clock.SteadyNow() - start) / period + 1;
    next = start + ticks * period;
    if (stop.stop_requested()) return;
    pass();
  }
}

}  // namespace zavik::sys
