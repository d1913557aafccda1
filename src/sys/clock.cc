#include "sys/clock.h"

#include <condition_variable>
#include <mutex>

namespace zavik::sys {

namespace {

class RealClock : public Clock {
 public:
  Time Now() override { return zavik::Now(); }
  Steady SteadyNow() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(Steady deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so the wait ends at the deadline or with
    // stop; its result says nothing about which.
    (void)cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace zavik::sys
