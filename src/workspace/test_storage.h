// Test support for the workspace tests: a data directory whose "workspace"
// role is a directory on a loop-mounted filesystem of its own.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/roles.h"
#include "storage/testing/loop_mount.h"
#include "sys/file.h"

namespace zavik::workspace {

class WorkspaceStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = storage::testing::LoopMount::Create();
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    root_ = fs_->MountPoint() + "/workspace";
    ASSERT_TRUE(sys::MkdirAll(root_));
    auto saved = storage::SaveRole(dataDir(), "workspace", root_, sys::Env{});
    ASSERT_TRUE(saved) << saved.error().message();
  }

  std::string dataDir() const { return tmp_.Sub("data"); }

  storage::testing::TempDir tmp_{"workspace"};
  std::unique_ptr<storage::testing::LoopMount> fs_;
  std::string root_;  // the workspace root
};

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0640) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline mode_t permissions(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace zavik::workspace
