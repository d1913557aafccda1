/*
 * Alternates passes and sleeps on one thread, while Wake reaches in from others through woken_ and
 * sleep_.
 */
#include "sys/loop.h"

namespace zavik::sys {

Loop::Loop(Clock& clock, std::chrono::nanoseconds period,
           std::function<void(std::stop_token)> pass)
    : clock_(clock), period_(period), pass_(std::move(pass)) {}

void Loop::Run(std::stop_token stop, First first) {
  bool sleepFirst = first == First::kAfterPeriod;
  while (!stop.stop_requested()) {
    if (!sleepFirst) {
      {
        std::lock_guard lock(mu_);
        // Cleared before the pass, so that a Wake during it survives until the check below.
        woken_ = false;
      }
      pass_(stop);
      if (stop.stop_requested()) return;
    }
    sleepFirst = false;
    const Clock::Steady next = clock_.SteadyNow() + period_;
    std::stop_source wake;
    std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
    {
      std::lock_guard lock(mu_);
      if (woken_) continue;  // woken during the pass: the next one runs now
      sleep_ = &wake;
    }
    (void)clock_.SleepUntil(next, wake.get_token());
    std::lock_guard lock(mu_);
    // Cleared under mu_ before wake goes out of scope, so Wake cannot reach a destroyed stop
    // source.
    sleep_ = nullptr;
  }
}

void Loop::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  if (sleep_ != nullptr) sleep_->request_stop();
}

}  // namespace zavik::sys
