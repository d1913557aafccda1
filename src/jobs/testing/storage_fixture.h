// Fixture of the jobs tests: a data directory whose "jobs" role is a
// directory on a loop-mounted filesystem of its own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "testing/loop_mount.h"

namespace zavik::jobs::testing {

class JobsStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = zavik::testing::LoopMount::Create();
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    root_ = fs_->MountPoint() + "/jobs";
    ASSERT_TRUE(sys::MkdirAll(root_));
    auto saved = storage::SaveRole(dataDir(), "jobs", root_);
    ASSERT_TRUE(saved) << saved.error().message();
  }

  std::string dataDir() const { return tmp_.Sub("data"); }
  // Creates the job directory id in the jobs root and returns its path.
  std::string makeJob(const std::string& id) {
    std::string dir = root_ + "/" + id;
    EXPECT_TRUE(sys::MkdirAll(dir));
    return dir;
  }

  zavik::testing::TempDir tmp_{"jobs"};
  std::unique_ptr<zavik::testing::LoopMount> fs_;
  std::string root_;  // the jobs role directory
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
