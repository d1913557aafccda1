// A test fixture whose data directory has one storage role on a volume of
// its own: a FakeVolume, or a LoopMount for tests of real filesystem
// boundaries (root needed).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sys/env.h"
#include "testing/temp_dir.h"
#include "testing/volume.h"

namespace zavik::testing {

class RoleStorageTest : public ::testing::Test {
 protected:
  explicit RoleStorageTest(const std::string& role) : role_(role), tmp_(role) {}

  // Makes the volume, makes the directory root_ on it and saves it as the
  // role's directory under dataDir(); fails the test (fatally) when any step
  // fails.
  void SetUp() override;

  std::string dataDir() const { return tmp_.Sub("data"); }
  // The environment every operation of the test runs in: its storage checks
  // see fs_.
  sys::Env env() const { return fs_->Env(); }

  std::string role_;
  bool loopMount_ = false;  // set by a derived constructor: fs_ is a LoopMount
  TempDir tmp_;
  std::unique_ptr<Volume> fs_;
  std::string root_;  // the role's directory
};

}  // namespace zavik::testing
