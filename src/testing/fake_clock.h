// A clock for tests: time moves only when the test calls Advance. Sleepers
// wake when time reaches their deadline or their stop token fires. Safe for
// concurrent use.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>

#include "sys/clock.h"

namespace zavik::testing {

class FakeClock : public sys::Clock {
 public:
  explicit FakeClock(Time start = *ParseRFC3339("2030-01-01T00:00:00Z"));

  Time Now() override;
  Steady SteadyNow() override;
  bool SleepUntil(Steady deadline, std::stop_token stop) override;

  // Moves both clocks forward and wakes the sleepers whose time has come.
  void Advance(std::chrono::nanoseconds d);
  // When on, a sleeper moves time forward to its own deadline at once, so
  // a loop driven from one thread runs through its periods without the
  // test advancing the clock; the time that passed shows in SteadyNow.
  void AdvanceOnSleep(bool on);
  // Blocks until at least n callers sleep in SleepUntil for a deadline
  // still ahead (or a real second has passed): lets a test wait until a
  // loop has done what was due and is idle.
  bool WaitForSleepers(int n);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Time wall_;                 // guarded by mu_
  std::chrono::nanoseconds elapsed_{0};  // guarded by mu_
  std::multiset<Steady> deadlines_;  // of the sleepers; guarded by mu_
  bool advanceOnSleep_ = false;      // guarded by mu_
};

}  // namespace zavik::testing
