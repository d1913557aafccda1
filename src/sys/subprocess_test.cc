#include "sys/subprocess.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zavik::sys {
namespace {

using namespace std::chrono_literals;

// With no output to read, the wait watches the child and the stop alone:
// a stop given while it waits ends it, the group killed and the child
// reaped, long before the program's own end.
TEST(SubprocessTest, StopEndsAWaitWithNothingToRead) {
  for (Output to : {Output::kDiscard, Output::kCapture}) {
    SCOPED_TRACE(to == Output::kDiscard ? "discarded" : "captured");
    auto child = Subprocess::Start(
        {.argv = {"sh", "-c", "sleep 60 & sleep 60"}, .stdout_to = to, .stderr_to = to});
    ASSERT_TRUE(child) << child.error().message();
    std::stop_source stop;
    auto start = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    ProcessResult r = (*child)->Wait(stop.get_token());
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.term_signal, SIGKILL);
    // Captured, the wait also needed the background sleep's end: the pipe
    // closes only when the whole group is gone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

// Without a stop, Wait reports how the program ended; Kill from another
// thread ends it as a signal; a child never waited for is killed and reaped
// with its Subprocess.
TEST(SubprocessTest, WaitReportsTheEndAndKillEndsIt) {
  auto exits = Subprocess::Start({.argv = {"sh", "-c", "echo out; exit 3"},
                                  .stderr_to = Output::kDiscard});
  ASSERT_TRUE(exits);
  ProcessResult r = (*exits)->Wait();
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_FALSE(r.cancelled);

  auto killed = Subprocess::Start({.argv = {"sleep", "60"}, .stdout_to = Output::kDiscard});
  ASSERT_TRUE(killed);
  std::jthread killer([&] {
    std::this_thread::sleep_for(100ms);
    (*killed)->Kill();
  });
  r = (*killed)->Wait();
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_FALSE(r.cancelled);

  pid_t pid;
  {
    auto dropped = Subprocess::Start({.argv = {"sleep", "60"}});
    ASSERT_TRUE(dropped);
    pid = (*dropped)->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no zombie left either

  auto missing = Subprocess::Start({.argv = {"sh"}, .dir = "/zavik-no-such-directory"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();
}

// A child that prints without end on both streams is cut off at the
// command's bound: what was kept is exactly the bound, the process group
// is killed, the child reaped, and
// the check names the bound. Output of exactly the bound is no fault.
TEST(SubprocessTest, CaptureIsBoundedAndTheChildEnded) {
  constexpr size_t kCap = 100000;
  auto child = Subprocess::Start(
      {.argv = {"sh", "-c", "yes err >&2 & yes out"}, .max_output = kCap});
  ASSERT_TRUE(child) << child.error().message();
  const pid_t pid = (*child)->pid();
  ProcessResult r = (*child)->Wait();
  EXPECT_TRUE(r.output_exceeded);
  EXPECT_EQ(r.out.size() + r.err.size(), kCap);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no zombie left either
  auto checked = CheckExit(r);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "output larger than 100000 bytes");

  auto exact = RunChecked({.argv = {"head", "-c", "100000", "/dev/zero"}, .max_output = kCap});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->out.size(), kCap);
  EXPECT_FALSE(exact->output_exceeded);
}

}  // namespace
}  // namespace zavik::sys

namespace zavik::sys {
namespace {

TEST(SubprocessTest, AGroupThatCannotBeJoinedFailsTheStartNamingItsFile) {
  struct Case {
    const char* procs;
    const char* error;
  } cases[] = {
      {"/nonexistent/cgroup.procs", "join control group /nonexistent/cgroup.procs: "},
      // Opened by the parent, refused to the child's write.
      {"/dev/full", "join control group /dev/full: "},
  };
  for (const auto& tc : cases) {
    Command cmd;
    cmd.argv = {"true"};
    cmd.cgroups = {tc.procs};
    auto started = Subprocess::Start(cmd);
    ASSERT_FALSE(started) << tc.procs;
    EXPECT_TRUE(started.error().message().starts_with(tc.error)) << started.error().message();
  }
}

}  // namespace
}  // namespace zavik::sys
