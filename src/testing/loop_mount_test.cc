/*
 * Checks LoopMount against the kernel's mount table as well as its own accessors. One test takes a
 * filesystem through unmounting, remounting and destruction while a second one is alive; the other
 * mounts on a directory it owns and destroys the fixture while a file there is open.
 */
#include "testing/loop_mount.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "sys/file.h"

namespace zavik::testing {
namespace {

// Compares the field as the kernel wrote it, without unescaping, so mount_point must hold no
// spaces or other escaped characters.
bool mounted(const std::string& mount_point) {
  auto table = sys::ReadFile("/proc/self/mounts");
  if (!table) return false;
  for (const auto& line : Split(*table, '\n')) {
    auto f = Fields(line);
    if (f.size() >= 2 && f[1] == mount_point) return true;
  }
  return false;
}

TEST(LoopMountTest, MountsFreshFilesystemAndCleansUp) {
  // Declared outside the block so that the paths can still be checked once the fixtures are
  // destroyed.
  std::string mp, image_dir;
  {
    auto fs = LoopMount::Create();
    ASSERT_TRUE(fs) << fs.error().message();
    mp = (*fs)->MountPoint();
    // By default the mount point is a directory beside the image, so its parent is what the
    // destructor must remove.
    image_dir = std::filesystem::path(mp).parent_path();
    EXPECT_TRUE(mounted(mp));
    EXPECT_TRUE(HasPrefix((*fs)->Device(), "/dev/loop")) << (*fs)->Device();
    // 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ((*fs)->UUID().size(), 36u);
    std::ofstream(mp + "/file") << "data";

    auto second = LoopMount::Create();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE((*second)->UUID(), (*fs)->UUID());
    EXPECT_NE((*second)->Device(), (*fs)->Device());

    // Unmounted, the data is out of sight; mounted again, it is back.
    ASSERT_TRUE((*fs)->Unmount());
    EXPECT_FALSE((*fs)->Mounted());
    EXPECT_FALSE(mounted(mp));
    EXPECT_FALSE(sys::Exists(mp + "/file"));
    ASSERT_TRUE((*fs)->Mount());
    EXPECT_TRUE(sys::Exists(mp + "/file"));
  }
  EXPECT_FALSE(mounted(mp));
  EXPECT_FALSE(sys::Exists(image_dir));
}

TEST(LoopMountTest, MountsOnGivenDirectoryAndUnmountsWhenBusy) {
  TempDir tmp("loop");
  ASSERT_FALSE(tmp.path().empty());
  std::filesystem::create_directory(tmp.Sub("target"));
  auto fs = LoopMount::Create({.size_bytes = 32ull << 20, .mount_point = tmp.Sub("target")});
  ASSERT_TRUE(fs) << fs.error().message();
  const std::string image = (*fs)->Image();
  EXPECT_EQ((*fs)->MountPoint(), tmp.Sub("target"));
  EXPECT_TRUE(mounted(tmp.Sub("target")));
  EXPECT_TRUE(sys::Exists(image));

  // An open file keeps the filesystem busy at destruction.
  std::ofstream open_file(tmp.Sub("target/busy"));
  ASSERT_TRUE(open_file.is_open());
  // The open file makes a plain umount fail, so the destructor falls back to a lazy one, which
  // takes the mount out of the table while open_file still exists.
  fs->reset();
  EXPECT_FALSE(mounted(tmp.Sub("target")));
  EXPECT_TRUE(sys::Exists(tmp.Sub("target")));  // not the fixture's to remove
  EXPECT_FALSE(sys::Exists(image));
}

}  // namespace
}  // namespace zavik::testing
