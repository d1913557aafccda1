// A test fixture whose data directory has one storage role on a
// loop-mounted filesystem of its own.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/loop_mount.h"

namespace zavik::testing {

class RoleStorageTest : public ::testing::Test {
 protected:
  explicit RoleStorageTest(const std::string& role) : role_(role), tmp_(role) {}

  // Mounts the filesystem, makes the directory root_ on it and saves it as
  // the role's directory under dataDir(); fails the test (fatally) when
  // any step fails.
  void SetUp() override;

  std::string dataDir() const { return tmp_.Sub("data"); }

  std::string role_;
  TempDir tmp_;
  std::unique_ptr<LoopMount> fs_;
  std::string root_;  // the role's directory
};

}  // namespace zavik::testing
