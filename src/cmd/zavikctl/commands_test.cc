/*
 * Runs commands directly, without a daemon, and checks what they return and what reaches the
 * output stream they are given. A table of bad or incomplete command lines must each come back as
 * an error with the right exit status and message and no output; a plain version call must succeed
 * and print its line. Captured stands in for standard output in both tests.
 */
#include "cmd/zavikctl/commands.h"

#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/version.h"

namespace zavik::ctl {
namespace {

// Standard output of a command, held in memory.
class Captured {
 public:
  // open_memstream keeps the addresses of data_ and size_ and updates them on flush or close, so
  // the object must stay in place while the stream is open.
  Captured() : file_(open_memstream(&data_, &size_)) {}
  ~Captured() {
    // Closing comes first, as it may still write to the buffer; the buffer is then the caller's to
    // free.
    std::fclose(file_);
    free(data_);
  }
  // Only standard output is captured; errors go to the real stderr.
  Streams streams() const { return {file_, stderr}; }
  std::string text() {
    // Without the flush, data_ and size_ could lag behind what was printed.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  // Declared last so that it is initialised last: the defaults of data_ and size_ would otherwise
  // overwrite what open_memstream stored there.
  std::FILE* file_;
};

TEST(CommandsTest, StopsAreReturnedWithNothingWritten) {
  // No daemon and no configuration: every case stops before either is needed,
  // except the last, whose configuration cannot be loaded.
  ASSERT_EQ(setenv("ZAVIK_CONFIG", "/nonexistent/zavik/config.json", 1), 0);
  // A stop is an error value even when its status is 0, as for --help. An empty message goes with
  // --help and with an unknown option, which has status 2.
  struct Case {
    Status (*run)(const Args&, const Streams&);
    Args args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {runJobs, {"show"}, 1, "usage: zavikctl jobs show JOB_ID"},
      {runJobs, {"frob"}, 1, "usage: zavikctl jobs submit|run|list|show|status|logs|cancel"},
      {runJobs, {"submit", "bwa"}, 1, "v" + std::string(kVersion) + " supports jobs submit fastp only"},
      {runJobs, {"submit", "fastp"}, 1, "--input is required"},
      {runJobs, {"submit", "fastp", "--input", "x", "--memory", "2KB"}, 1,
       "memory: invalid size \"2KB\""},
      {runJobs, {"submit", "fastp", "--help"}, 0, ""},
      {runJobs, {"submit", "fastp", "--bogus"}, 2, ""},
      {runTools, {"pull"}, 1, "usage: zavikctl tools status|pull|self-test TOOL"},
      {runStorage, {"set-role", "jobs"}, 1, "usage: zavikctl storage set-role ROLE PATH"},
      {runResources, {"frob"}, 1, "usage: zavikctl resources show|set"},
      {runResources, {"set", "--ram", "1GiB", "--storage", "1GiB", "--gpu", "0,x"}, 1,
       "--gpu must be none, all, or comma-separated GPU indexes such as 0,1"},
      {runWorkspace, {"job", "show", "w", "p"}, 1,
       "usage: zavikctl workspace job show WORKSPACE_ID PROJECT_ID JOB_ID"},
      {runRegistration, {"again"}, 1, "usage: zavikctl registration [reset]"},
      {runRemote, {}, 1, "usage: zavikctl remote jobs"},
      {runStatus, {}, 1,
       "cannot load config: open /nonexistent/zavik/config.json: no such file or directory"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so output of one cannot be blamed on another.
    Captured out;
    Status got = c.run(c.args, out.streams());
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_FALSE(got) << joined;
    EXPECT_EQ(got.error().Status, c.status) << joined;
    EXPECT_EQ(got.error().Message, c.message) << joined;
    EXPECT_EQ(out.text(), "") << joined;
  }
  unsetenv("ZAVIK_CONFIG");
}

TEST(CommandsTest, WritesToTheStreamItIsGiven) {
  Captured out;
  Status got = runVersion({}, out.streams());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0);
  EXPECT_EQ(out.text(), "zavikctl " + std::string(kVersion) + "\n");
}

}  // namespace
}  // namespace zavik::ctl
