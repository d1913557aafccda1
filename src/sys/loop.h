// The one periodic loop of the node: a pass at once, then a pass a period
// after the end of the last one, or at once when woken.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

#include "sys/clock.h"

namespace zavik::sys {

class Loop {
 public:
  enum class First {
    kNow,          // the first pass runs at once
    kAfterPeriod,  // the first pass runs one period after Run begins
  };

  // pass gets the token given to Run. clock must outlive the loop.
  Loop(Clock& clock, std::chrono::nanoseconds period, std::function<void(std::stop_token)> pass);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs passes until stop is requested: the first as `first` says, each
  // next one period after the end of the one before (so passes never
  // overlap and a long pass delays the next instead of piling up), or at
  // once after Wake. Sleeps on the clock; a stop ends the sleep at once.
  // A pass in progress is not interrupted by the loop (the pass sees the
  // token); Run returns after it. Call from one thread.
  void Run(std::stop_token stop, First first = First::kNow);

  // Makes the next pass run at once: ends the sleep of a loop that waits,
  // or, during a pass, makes one more follow it at once. Wakes before that
  // pass begins count as one. Safe to call from any thread, also before
  // Run.
  void Wake();

 private:
  // Constant after construction.
  Clock& clock_;
  const std::chrono::nanoseconds period_;
  const std::function<void(std::stop_token)> pass_;

  std::mutex mu_;  // guards woken_ and sleep_
  bool woken_ = false;                   // Wake came since the last pass began
  std::stop_source* sleep_ = nullptr;    // ends the sleep in progress
};

}  // namespace zavik::sys
