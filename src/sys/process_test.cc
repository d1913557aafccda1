/*
 * Runs small real programs through Run and RunChecked and compares their output, exit description
 * and error text with exact strings. The cases cover argument and environment passing, inherited
 * descriptors, failed starts, standard input from a file, and ending a child by stop token or
 * timeout. They need the usual Unix tools on PATH and a mounted /proc. Elapsed time is bounded
 * where a fault would show as waiting.
 */
#include "sys/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace zavik::sys {
namespace {

TEST(ProcessTest, RunsWithoutShellCapturesAndAddsEnvironment) {
  // With sh -c, "x" becomes $0 and "$HOME;" becomes $1. It must come back unexpanded, which shows
  // that no extra shell has read the arguments.
  auto r = sys::Run({.argv = {"sh", "-c", "echo \"$1 $ZAVIK_T\"; echo err >&2; exit 3", "x", "$HOME;"},
                .env = {"ZAVIK_T=added"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "$HOME; added\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->Describe(), "exit status 3");

  // Exact equality proves that not even PATH is passed on when clean_env is set.
  auto clean = sys::Run({.argv = {"env"}, .env = {"ONLY=1"}, .clean_env = true});
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->out, "ONLY=1\n");

  auto in = sys::Run({.argv = {"cat"}});
  ASSERT_TRUE(in);
  EXPECT_EQ(in->out, "");  // standard input is /dev/null
}

// A descriptor opened without close-on-exec, as a library's listening socket
// is, never reaches the program; its standard streams do.
TEST(ProcessTest, ProgramInheritsOnlyItsStandardStreams) {
  int inherited[2];
  ASSERT_EQ(::pipe(inherited), 0);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // Checks the premise: were the socket already close-on-exec, its absence in the child would
  // prove nothing.
  ASSERT_EQ(::fcntl(sock, F_GETFD) & FD_CLOEXEC, 0);
  std::string script;
  // Each leaked descriptor would print its own "open N" line, so a failure names the number that
  // got through.
  for (int fd : {inherited[0], inherited[1], sock}) {
    script += "test -e /proc/self/fd/" + std::to_string(fd) + " && echo open " + std::to_string(fd) + "; ";
  }
  script += "ls /proc/self/fd >/dev/null && echo streams";
  auto r = sys::Run({.argv = {"sh", "-c", script}});
  ::close(inherited[0]);
  ::close(inherited[1]);
  ::close(sock);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "streams\n");
}

TEST(ProcessTest, MissingProgramIsAnError) {
  auto r = sys::Run({.argv = {"zavik-no-such-program"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "exec: \"zavik-no-such-program\": executable file not found in $PATH");
  // The program starts normally and exits with 1. It prints nothing to stderr, so no colon and
  // detail follow the status.
  auto checked = RunChecked({.argv = {"false"}});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "exit status 1");
}

// The input may lie where a job writes: only a regular file is read, and
// a FIFO planted there fails the start rather than holding it.
TEST(ProcessTest, StandardInputFromARegularFileOnly) {
  testing::TempDir dir("process-stdin");
  const std::string file = dir.Write("reads.txt", "line 1\nline 2\n");
  auto in = sys::Run({.argv = {"cat"}, .stdin_file = file});
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->out, "line 1\nline 2\n");

  ASSERT_EQ(::symlink(file.c_str(), dir.Sub("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Sub("dir").c_str(), 0700), 0);
  struct Case {
    std::string name, want;
  } cases[] = {
      {"link", "open " + dir.Sub("link") + ": is a symbolic link"},
      {"fifo", "open " + dir.Sub("fifo") + ": not a regular file"},
      {"dir", "read " + dir.Sub("dir") + ": is a directory"},
      {"missing", "open " + dir.Sub("missing") + ": no such file or directory"},
  };
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
  // four starts are timed together.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    auto r = sys::Run({.argv = {"cat"}, .stdin_file = dir.Sub(c.name)});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ProcessTest, CancelKillsTheWholeProcessGroup) {
  std::stop_source stop;
  auto start = std::chrono::steady_clock::now();
  std::jthread canceller([&] {
    // The delay leaves the shell time to start its background sleep, so that the stop meets a
    // group of several processes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  // The grandchild keeps the output pipe open: only killing the group ends it.
  auto r = sys::Run({.argv = {"sh", "-c", "sleep 30 & sleep 30"}}, stop.get_token());
  // Cancelling is an outcome, not a failed start: the result is present and its fields tell what
  // happened.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->Describe(), "signal: killed");
  // Well under the 30 seconds of either sleep, so the bound fails if Run waits for one to finish
  // by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // No stop token is given, so only the timeout can end this child early.
  auto slow = sys::Run({.argv = {"sleep", "30"}, .timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
}

}  // namespace
}  // namespace zavik::sys
