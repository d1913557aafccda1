// Fixture of the workspace tests: a data directory whose "workspace"
// role is a directory on a loop-mounted filesystem of its own.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/roles.h"
#include "sys/file.h"
#include "testing/loop_mount.h"

namespace zavik::workspace::testing {

class WorkspaceStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = zavik::testing::LoopMount::Create();
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    root_ = fs_->MountPoint() + "/workspace";
    ASSERT_TRUE(sys::MkdirAll(root_));
    auto saved = storage::SaveRole(dataDir(), "workspace", root_);
    ASSERT_TRUE(saved) << saved.error().message();
  }

  std::string dataDir() const { return tmp_.Sub("data"); }

  zavik::testing::TempDir tmp_{"workspace"};
  std::unique_ptr<zavik::testing::LoopMount> fs_;
  std::string root_;  // the workspace root
};

}  // namespace zavik::workspace::testing
