#include "sys/lock_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace zavik::sys {
namespace {

TEST(LockFileTest, OneHolderAtATimeAndReleasedWithTheProcess) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/x.lock";
  {
    auto first = LockFile::Acquire(path);
    ASSERT_TRUE(first) << first.error().message();
    // The lock belongs to the open file: a second open in this process is
    // refused just as another process would be.
    auto second = LockFile::Acquire(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(LockFile::IsHeld(second.error()));
    EXPECT_EQ(second.error().message(), fmt::format("{} is locked by process {}", path, ::getpid()));
  }
  // A holder that dies without letting go leaves nothing stale behind.
  pid_t child = ::fork();
  if (child == 0) {
    auto held = LockFile::Acquire(path);
    ::_exit(held ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(LockFile::Acquire(path));

  ASSERT_EQ(::symlink(path.c_str(), (dir.path() + "/link.lock").c_str()), 0);
  auto link = LockFile::Acquire(dir.path() + "/link.lock");
  ASSERT_FALSE(link);
  EXPECT_FALSE(LockFile::IsHeld(link.error()));
}

}  // namespace
}  // namespace zavik::sys
