/*
 * Prepares a role's directory on a fake or loop-mounted volume before each test; the volume comes
 * first, since both the directory and the environment given to SaveRole depend on it.
 */
#include "testing/role_storage.h"

#include "storage/roles.h"
#include "sys/file.h"
#include "testing/loop_mount.h"

namespace zavik::testing {

void RoleStorageTest::SetUp() {
  if (loopMount_) {
    auto fs = LoopMount::Create();
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
  } else {
    fs_ = std::make_unique<FakeVolume>();
  }
  root_ = fs_->MountPoint() + "/" + role_;
  ASSERT_TRUE(sys::MkdirAll(root_));
  auto saved = storage::SaveRole(dataDir(), role_, root_, env());
  ASSERT_TRUE(saved) << saved.error().message();
}

}  // namespace zavik::testing
