#include "testing/role_storage.h"

#include "storage/roles.h"
#include "sys/file.h"

namespace zavik::testing {

void RoleStorageTest::SetUp() {
  auto fs = LoopMount::Create();
  ASSERT_TRUE(fs) << fs.error().message();
  fs_ = std::move(*fs);
  root_ = fs_->MountPoint() + "/" + role_;
  ASSERT_TRUE(sys::MkdirAll(root_));
  auto saved = storage::SaveRole(dataDir(), role_, root_, sys::Env{});
  ASSERT_TRUE(saved) << saved.error().message();
}

}  // namespace zavik::testing
