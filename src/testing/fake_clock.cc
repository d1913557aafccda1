/*
 * Keeps wall time and steady time as two values moved by the same amount under one mutex. Sleepers
 * and WaitForSleepers share one condition variable: a sleeper records its deadline and notifies so
 * that it can be counted, and a move of time notifies so that both check again.
 */
#include "testing/fake_clock.h"

namespace zavik::testing {

FakeClock::FakeClock(Time start) : wall_(start) {}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return wall_;
}

sys::Clock::Steady FakeClock::SteadyNow() {
  std::lock_guard lock(mu_);
  return Steady(std::chrono::duration_cast<Steady::duration>(elapsed_));
}

bool FakeClock::SleepUntil(Steady deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (advanceOnSleep_ && !stop.stop_requested() && Steady(elapsed_) < deadline) {
    auto d = deadline - Steady(elapsed_);
    wall_ += d;
    elapsed_ += d;
    cv_.notify_all();
  }
  auto mine = deadlines_.insert(deadline);
  cv_.notify_all();
  // The result is the predicate's, so a stop gives false unless the deadline has been reached too.
  bool reached = cv_.wait(lock, stop, [&] { return Steady(elapsed_) >= deadline; });
  deadlines_.erase(mine);
  return reached;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += d;
  elapsed_ += d;
  cv_.notify_all();
}

void FakeClock::AdvanceOnSleep(bool on) {
  std::lock_guard lock(mu_);
  advanceOnSleep_ = on;
}

bool FakeClock::WaitForSleepers(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(1), [&] {
    // A deadline equal to the present is not counted, since that sleeper is about to wake.
    auto ahead = std::distance(deadlines_.upper_bound(Steady(elapsed_)), deadlines_.end());
    return ahead >= n;
  });
}

}  // namespace zavik::testing
