/*
 * Exercises ThreadSet from outside: keys, the limit on held threads, stopping, reaping, joining
 * and closing. Workers block on a shared future or on their stop token, so a test decides when
 * each may end, and ended threads are awaited by polling Running rather than by sleeping. Several
 * tests leave workers waiting at the end of their scope and rely on the set's destructor to stop
 * and join them.
 */
#include "base/thread_set.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace zavik {
namespace {

// Returns once stop is requested on token.
void waitForStop(std::stop_token token) {
  // Nobody notifies this condition variable and its predicate is false for good, so the wait
  // returns only through the token, at once if stop was requested earlier.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token, [] { return false; });
}

// Running is also false for a key that is not held, so callers check first that Start succeeded.
void waitUntilEnded(const ThreadSet& set, const std::string& key) {
  while (set.Running(key)) std::this_thread::yield();
}

TEST(ThreadSetTest, OneThreadPerKeyAnyNumberWithout) {
  ThreadSet set;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  EXPECT_TRUE(set.Start("a", [go](std::stop_token) { go.wait(); }));
  EXPECT_FALSE(set.Start("a", [](std::stop_token) {}));
  EXPECT_TRUE(set.Start([go](std::stop_token) { go.wait(); }));
  EXPECT_TRUE(set.Start([go](std::stop_token) { go.wait(); }));
  EXPECT_EQ(set.Size(), 3u);
  EXPECT_TRUE(set.Contains("a"));
  EXPECT_TRUE(set.Running("a"));
  EXPECT_FALSE(set.Contains("b"));
  EXPECT_FALSE(set.Contains(""));
  // JoinAll requests no stop and these workers ignore their tokens, so without the release it
  // would wait forever.
  release.set_value();
  set.JoinAll();
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_TRUE(set.Start("a", [](std::stop_token) {}));  // the key is free again
}

TEST(ThreadSetTest, ReapJoinsTheEndedOnesOnly) {
  ThreadSet set;
  auto held = std::make_shared<int>(0);
  EXPECT_TRUE(set.Start("quick", [held](std::stop_token) {}));
  EXPECT_TRUE(set.Start("slow", waitForStop));
  waitUntilEnded(set, "quick");
  // The work, and what it held, is gone once its thread counts as ended.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_TRUE(set.Contains("quick"));  // held until reaped
  EXPECT_EQ(set.Size(), 2u);
  EXPECT_EQ(set.ReapEnded(), 1u);
  EXPECT_FALSE(set.Contains("quick"));
  EXPECT_TRUE(set.Running("slow"));
  // "slow" still waits for its token; the reap must skip it, since joining it would block.
  EXPECT_EQ(set.ReapEnded(), 0u);
}

TEST(ThreadSetTest, StopsReachTheirThreadsOnly) {
  ThreadSet set;
  std::stop_source outer;
  EXPECT_TRUE(set.Start("a", waitForStop));
  EXPECT_TRUE(set.Start("b", waitForStop));
  // "c" can be stopped from two sides, through the set or through outer.
  EXPECT_TRUE(set.Start("c", waitForStop, outer.get_token()));
  EXPECT_TRUE(set.Start("d", waitForStop));

  EXPECT_TRUE(set.RequestStop("a"));
  EXPECT_FALSE(set.RequestStop("none"));
  waitUntilEnded(set, "a");
  outer.request_stop();
  waitUntilEnded(set, "c");
  EXPECT_TRUE(set.Running("b"));
  EXPECT_TRUE(set.Running("d"));

  set.StopAll();
  set.JoinAll();
  EXPECT_EQ(set.Size(), 0u);
}

TEST(ThreadSetTest, AStopCallbackMayUseTheSet) {
  ThreadSet set;
  std::promise<void> registered;
  std::promise<size_t> seen;
  EXPECT_TRUE(set.Start("a", [&](std::stop_token token) {
    std::stop_callback onStop(token, [&] { seen.set_value(set.Size()); });
    registered.set_value();
    waitForStop(token);
  }));
  // Had StopAll come before the registration, the stop_callback constructor would run the callback
  // on the worker, and the test would not show what StopAll does.
  registered.get_future().wait();
  set.StopAll();  // runs the callback here, without the set's lock
  EXPECT_EQ(seen.get_future().get(), 1u);
}

TEST(ThreadSetTest, MaxAndCloseRefuseStarts) {
  ThreadSet set(2);
  EXPECT_TRUE(set.Start("a", waitForStop));
  EXPECT_TRUE(set.Start("b", waitForStop));
  EXPECT_FALSE(set.Start("c", waitForStop));
  set.RequestStop("a");
  waitUntilEnded(set, "a");
  EXPECT_FALSE(set.Start("c", waitForStop));  // ended, but held until reaped
  set.ReapEnded();
  set.Close();
  // The reap left one thread of two, so this refusal can come only from Close.
  EXPECT_FALSE(set.Start("c", waitForStop));
  EXPECT_TRUE(set.Running("b"));  // the set's destruction stops and joins it
}

TEST(ThreadSetTest, JoinAllWaitsWithoutStopping) {
  ThreadSet set;
  std::promise<void> release;
  std::atomic<bool> stopped{false};
  EXPECT_TRUE(set.Start("a", [&, go = release.get_future().share()](std::stop_token token) {
    go.wait();
    stopped = token.stop_requested();
  }));
  // JoinAll blocks until the work returns, so it runs on a thread outside the set while this one
  // gives the release.
  std::jthread joiner([&] { set.JoinAll(); });
  release.set_value();
  joiner.join();
  EXPECT_FALSE(stopped);
  EXPECT_EQ(set.Size(), 0u);
}

}  // namespace
}  // namespace zavik
