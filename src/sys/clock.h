// Time as the node's loops see it: the wall clock for what is stored and
// sent, a monotonic clock for periods and deadlines, and sleeping that a
// stop request cuts short.
//
// SystemClock is the real one. FakeClock (testing/fake_clock.h) lets tests
// move time by hand, so periods and missed ticks are shown without
// sleeping.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/time.h"

namespace zavik::sys {

class Clock {
 public:
  using Steady = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The wall clock, UTC.
  virtual Time Now() = 0;
  // The monotonic clock.
  virtual Steady SteadyNow() = 0;
  // Returns once SteadyNow() has reached deadline (true) or stop was
  // requested (false), whichever comes first.
  virtual bool SleepUntil(Steady deadline, std::stop_token stop) = 0;
};

// The real clocks. Safe for concurrent use; lives for the whole process.
Clock& SystemClock();

}  // namespace zavik::sys
