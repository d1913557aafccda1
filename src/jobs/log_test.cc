#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "jobs/jobs.h"
#include "jobs/testing/storage_fixture.h"
#include "testing/files.h"

namespace zavik::jobs {
namespace {

using namespace testing;  // the fixture and the helpers the jobs tests share

class ReadLogTest : public JobsStorageTest {};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST_F(ReadLogTest, ReturnsTheTail) {
  const std::string big = pattern(100000);
  WriteFile(makeJob("big") + "/fastp.log", big);
  WriteFile(makeJob("small") + "/fastp.log", "12345");
  WriteFile(makeJob("empty") + "/fastp.log", "");

  struct Case {
    std::string id;
    int64_t tail;
    std::string want;
  } cases[] = {
      {"big", 0, big.substr(100000 - 65536)},
      {"big", -7, big.substr(100000 - 65536)},
      {"big", 100, big.substr(100000 - 100)},
      {"big", 100000, big},
      {"big", 8388608, big},
      {"small", 10, "12345"},
      {"small", 2, "45"},
      {"empty", 0, ""},
      {"empty", 10, ""},
  };
  for (const auto& c : cases) {
    auto got = ReadLog(dataDir(), c.id, c.tail, env());
    ASSERT_TRUE(got) << c.id << " " << c.tail << ": " << got.error().message();
    EXPECT_EQ(got->size(), c.want.size()) << c.id << " " << c.tail;
    EXPECT_TRUE(*got == c.want) << c.id << " " << c.tail;
  }
}

// Caps the process's address space at its present size plus extra bytes for
// the guard's life, so that reading a huge file whole fails at once (with
// std::bad_alloc) instead of filling the machine's memory.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(rlim_t extra) {
    ::getrlimit(RLIMIT_AS, &old_);
    auto statm = sys::ReadFile("/proc/self/statm");
    EXPECT_TRUE(statm);
    rlim_t pages = statm ? std::strtoull(statm->c_str(), nullptr, 10) : 0;
    struct rlimit r = old_;
    r.rlim_cur = std::min<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + extra, old_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_AS, &r), 0);
  }
  ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &old_); }

 private:
  struct rlimit old_{};
};

// A log far larger than memory: only its tail may be read.
TEST_F(ReadLogTest, HugeLogIsReadFromItsTailOnly) {
  const std::string path = makeJob("huge") + "/fastp.log";
  const off_t size = off_t{64} << 30;  // sparse: takes no space on the volume
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size - 4), 0);
  ASSERT_EQ(::pwrite(fd, "end\n", 4, size - 4), 4);
  ::close(fd);

  AddressSpaceLimit limit(rlim_t{1} << 30);
  auto got = ReadLog(dataDir(), "huge", 6, env());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::string("\0\0end\n", 6));
}

TEST_F(ReadLogTest, MissingLogOrJobIsNotFound) {
  makeJob("no-log");
  // Another file of the record's naming is not consulted.
  WriteFile(root_ + "/no-log/zavik-job.json", R"({"log_file":"other.log"})");
  WriteFile(root_ + "/no-log/other.log", "text");
  for (const std::string id : {"no-log", "no-such-job"}) {
    auto got = ReadLog(dataDir(), id, 10, env());
    ASSERT_FALSE(got) << id;
    EXPECT_TRUE(got.error().IsNotFound()) << id << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace zavik::jobs
