#include "sys/periodic.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace zavik::sys {
namespace {

using namespace std::chrono_literals;

// Runs the loop on a thread; each pass records the fake time since start
// and may advance the clock itself, as a slow pass would.
class PeriodicTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::chrono::seconds> passLengths) {
    lengths_ = std::move(passLengths);
    start_ = clock_.SteadyNow();
    loop_ = std::jthread([this](std::stop_token stop) {
      RunPeriodically(clock_, 10s, stop, [this] {
        size_t n = passes_.size();
        passes_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow() - start_));
        if (n < lengths_.size()) clock_.Advance(lengths_[n]);
        count_ = passes_.size();
      });
    });
  }
  // Waits until the loop sleeps, i.e. every pass due so far has run.
  void Idle() { ASSERT_TRUE(clock_.WaitForSleepers(1)); }

  testing::FakeClock clock_;
  Clock::Steady start_;
  std::vector<std::chrono::seconds> lengths_;
  std::vector<std::chrono::seconds> passes_;  // written by the loop only
  std::atomic<size_t> count_{0};
  std::jthread loop_;
};

TEST_F(PeriodicTest, FirstPassAtOnceThenOnTheGrid) {
  Start({});
  Idle();
  EXPECT_EQ(count_, 1u);
  clock_.Advance(9s);
  Idle();
  EXPECT_EQ(count_, 1u);  // not yet due
  clock_.Advance(1s);
  Idle();
  clock_.Advance(10s);
  Idle();
  loop_.request_stop();
  loop_.join();
  EXPECT_EQ(passes_, (std::vector<std::chrono::seconds>{0s, 10s, 20s}));
}

TEST_F(PeriodicTest, SlowPassIsFollowedOnceAndMissedTicksAreDropped) {
  // The first pass takes 35 s: ticks at 10, 20 and 30 s pass during it.
  // One pass follows at once (35 s); the next is on the grid at 40 s.
  Start({35s});
  Idle();
  clock_.Advance(5s);
  Idle();
  loop_.request_stop();
  loop_.join();
  EXPECT_EQ(passes_, (std::vector<std::chrono::seconds>{0s, 35s, 40s}));
}

TEST_F(PeriodicTest, StopEndsTheWait) {
  Start({});
  Idle();
  loop_.request_stop();
  loop_.join();  // returns without the clock moving
  EXPECT_EQ(count_, 1u);
}

}  // namespace
}  // namespace zavik::sys
