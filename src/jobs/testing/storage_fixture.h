// Fixture of the jobs tests: a data directory whose "jobs" role is a
// directory on a volume of its own (see RoleStorageTest).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/time.h"
#include "sys/file.h"
#include "testing/files.h"
#include "testing/role_storage.h"

namespace zavik::jobs::testing {

using zavik::testing::WriteFile;

class JobsStorageTest : public zavik::testing::RoleStorageTest {
 protected:
  JobsStorageTest() : RoleStorageTest("jobs") {}

  // Creates the job directory id in the jobs root and returns its path.
  std::string makeJob(const std::string& id) {
    std::string dir = root_ + "/" + id;
    EXPECT_TRUE(sys::MkdirAll(dir));
    return dir;
  }
};

// Sets the modification time of path (a directory's changes with every
// file written into it, so set it last).
inline void setModTime(const std::string& path, Time t) {
  auto ns = t.time_since_epoch().count();
  struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline Time mustParse(const std::string& text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : kZeroTime;
}

}  // namespace zavik::jobs::testing
