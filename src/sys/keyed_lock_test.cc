#include "sys/keyed_lock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zavik::sys {
namespace {

TEST(KeyedLockTest, OneHolderPerKey) {
  KeyedLock locks;
  auto a = locks.Lock("a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(locks.Lock("b"));  // another key goes on

  // A second holder of "a" waits until the first lets go, or gives up when
  // stopped.
  std::stop_source giveUp;
  giveUp.request_stop();
  EXPECT_FALSE(locks.Lock("a", giveUp.get_token()));
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto second = locks.Lock("a");
    got = second.has_value();
  });
  EXPECT_FALSE(got);
  a.reset();
  waiter.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace zavik::sys
