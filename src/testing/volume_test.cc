#include "testing/volume.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "sys/file.h"
#include "testing/files.h"

namespace zavik::testing {
namespace {

// Storage verification sees a fake volume as a loop mount: verified while
// mounted, refused once unmounted with its contents out of sight, and the
// same filesystem again when mounted back.
TEST(FakeVolumeTest, VerifiedWhileMountedAndContentsHiddenWhenNot) {
  FakeVolume fs;
  const std::string dir = fs.MountPoint() + "/jobs";
  ASSERT_TRUE(sys::MkdirAll(dir));
  WriteFile(dir + "/file", "data");
  auto inspected = storage::Inspect(dir, fs.Env());
  ASSERT_TRUE(inspected) << inspected.error().message();
  EXPECT_EQ(inspected->Device, "/dev/fake0");
  EXPECT_EQ(inspected->FSUUID, fs.UUID());
  EXPECT_TRUE(storage::Usable(storage::Verify(*inspected, fs.Env())));

  ASSERT_TRUE(fs.Unmount());
  EXPECT_TRUE(std::filesystem::is_empty(fs.MountPoint()));
  EXPECT_FALSE(storage::Verify(*inspected, fs.Env()).Ready);
  storage::Selection bare = *inspected;
  bare.Path = fs.MountPoint();
  storage::Status onSystemDisk = storage::Verify(bare, fs.Env());
  EXPECT_FALSE(storage::Usable(onSystemDisk));
  EXPECT_FALSE(onSystemDisk.Reason.empty());

  ASSERT_TRUE(fs.Mount());
  EXPECT_TRUE(sys::Exists(dir + "/file"));
  EXPECT_TRUE(storage::Usable(storage::Verify(*inspected, fs.Env())));
  EXPECT_NE(FakeVolume().UUID(), fs.UUID());
}

}  // namespace
}  // namespace zavik::testing
