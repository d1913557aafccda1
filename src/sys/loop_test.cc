#include "sys/loop.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace zavik::sys {
namespace {

using namespace std::chrono_literals;

// Runs a 10-second loop on a thread; each pass records the fake time since
// the start and may take fake time itself, as a slow pass would.
class LoopTest : public ::testing::Test {
 protected:
  ~LoopTest() override { Stop(); }

  void Start(std::vector<std::chrono::seconds> passLengths = {},
             Loop::First first = Loop::First::kNow) {
    lengths_ = std::move(passLengths);
    start_ = clock_.SteadyNow();
    thread_ = std::jthread([this, first](std::stop_token stop) { loop_.Run(stop, first); });
  }
  // Waits until the loop sleeps, i.e. every pass due so far has run.
  void Idle() { ASSERT_TRUE(clock_.WaitForSleepers(1)); }
  // Waits until n passes have run; a woken loop's old sleep still counts
  // as a sleeper until it has ended, so Idle alone does not tell.
  void Passes(size_t n) {
    for (int i = 0; i < 500 && count_ < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(count_, n);
  }
  std::vector<std::chrono::seconds> Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return passes_;
  }

  void pass() {
    size_t n = passes_.size();
    passes_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow() - start_));
    if (n < lengths_.size()) clock_.Advance(lengths_[n]);
    if (during_pass_) during_pass_();
    count_ = passes_.size();
  }

  testing::FakeClock clock_;
  Loop loop_{clock_, 10s, [this](std::stop_token) { pass(); }};
  Clock::Steady start_;
  std::vector<std::chrono::seconds> lengths_;
  std::function<void()> during_pass_;
  std::vector<std::chrono::seconds> passes_;  // written by the loop only
  std::atomic<size_t> count_{0};
  std::jthread thread_;
};

// The period counts from the end of a pass: a pass of 35 s at 0 is followed
// by the next at 45 s, not at once and not on a grid of the start.
TEST_F(LoopTest, FirstPassAtOnceThenAPeriodAfterTheEndOfEach) {
  Start({0s, 35s});
  Idle();
  EXPECT_EQ(count_, 1u);
  clock_.Advance(9s);
  Idle();
  EXPECT_EQ(count_, 1u);  // not yet due
  clock_.Advance(1s);     // 10 s: the second pass, which takes 35 s
  Idle();
  clock_.Advance(9s);  // 54 s: one short of a period after its end
  Idle();
  EXPECT_EQ(count_, 2u);
  clock_.Advance(1s);
  Idle();
  EXPECT_EQ(Stop(), (std::vector<std::chrono::seconds>{0s, 10s, 55s}));
}

// Wake ends a sleep at once; wakes during a pass make one more pass follow
// it, however many they are.
TEST_F(LoopTest, WakeRunsAPassAtOnceAndWakesCoalesce) {
  int wakes = 0;
  during_pass_ = [&] {
    if (wakes++ == 1) {
      for (int i = 0; i < 3; ++i) loop_.Wake();
    }
  };
  Start();
  Idle();
  clock_.Advance(2s);
  loop_.Wake();  // pass at 2 s, during which three wakes come: one pass follows
  Passes(3);
  Idle();
  EXPECT_EQ(count_, 3u);
  clock_.Advance(10s);  // and the period counts from the end of that one
  Idle();
  EXPECT_EQ(Stop(), (std::vector<std::chrono::seconds>{0s, 2s, 2s, 12s}));
}

// A stop ends the sleep without the clock moving; a loop told to wait first
// runs nothing before its period, unless woken.
TEST_F(LoopTest, StopEndsTheSleepAndTheFirstPassMayWait) {
  Start({}, Loop::First::kAfterPeriod);
  Idle();
  EXPECT_EQ(count_, 0u);
  clock_.Advance(10s);
  Idle();
  EXPECT_EQ(count_, 1u);
  EXPECT_EQ(Stop(), (std::vector<std::chrono::seconds>{10s}));

  Loop woken(clock_, 10s, [&](std::stop_token) { ++count_; });
  woken.Wake();  // before Run: the first pass does not wait
  std::jthread t([&](std::stop_token stop) { woken.Run(stop, Loop::First::kAfterPeriod); });
  Passes(2);
  Idle();
  EXPECT_EQ(count_, 2u);
}

}  // namespace
}  // namespace zavik::sys
