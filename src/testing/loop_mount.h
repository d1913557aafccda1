// Test support: real, separately identifiable filesystems for tests of code
// that must only write to verified storage (storage, containers, jobs,
// workspaces).
//
// A LoopMount is a small ext4 filesystem in a sparse image file, formatted
// with a fresh UUID and loop-mounted for the life of the object. It needs
// root, loop devices (/dev/loop-control) and the programs mkfs.ext4, mount
// and umount; when any is missing Create fails with a message saying which,
// and the test is expected to fail on it, never to skip:
//
//   auto fs = testing::LoopMount::Create();
//   ASSERT_TRUE(fs) << fs.error().message();
//   std::string dir = (*fs)->MountPoint();
//
// Destroy fixtures in the reverse order of mounting (declare the outer one
// first) when one is mounted inside another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "testing/temp_dir.h"
#include "testing/volume.h"

namespace zavik::testing {

// True when something is mounted at dir or below it, or when the mount
// table cannot be read.
bool MountedWithin(const std::string& dir);

// Removes dir and everything below it, unless something is still mounted
// there: then it is left in place (removing would reach into the mounted
// filesystem) and owner says so on standard error.
void RemoveUnlessMounted(const std::string& dir, const char* owner);

class LoopMount : public Volume {
 public:
  struct Options {
    uint64_t size_bytes = 64ull << 20;
    // An existing directory to mount on (for example a directory inside
    // another filesystem); empty for a fresh directory of the fixture's own.
    std::string mount_point;
  };

  // Makes the image, formats it and mounts it. Errors name the missing
  // capability ("loop-mount fixture needs root ...", "loop devices are
  // unavailable ...", "mkfs.ext4 not found ...") or the failing command with
  // its standard error. Nothing is left behind on failure.
  static Result<std::unique_ptr<LoopMount>> Create(Options options);
  static Result<std::unique_ptr<LoopMount>> Create() { return Create(Options{}); }

  // Unmounts (lazily when the filesystem is busy) and removes the image and
  // the directories the fixture made.
  ~LoopMount() override;
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  // The real path the filesystem is mounted on.
  const std::string& MountPoint() const override { return mount_point_; }
  // The filesystem's UUID, fixed for the life of the fixture.
  const std::string& UUID() const override { return uuid_; }
  // The loop device now holding it ("/dev/loopN"); empty while unmounted.
  const std::string& Device() const { return device_; }
  bool Mounted() const { return !device_.empty(); }
  // The image file holding the filesystem.
  const std::string& Image() const { return image_; }

  // Unmounts the filesystem, leaving the empty mount point directory, as a
  // disk that failed to mount would.
  Result<void> Unmount() override;
  // Mounts the same image again at MountPoint() (possibly on another loop
  // device).
  Result<void> Mount() override;
  // The machine's environment: findmnt sees the real mount.
  sys::Env Env() const override { return sys::Env{}; }

 private:
  LoopMount() = default;

  std::string dir_;          // the fixture's own directory (image, mnt)
  std::string image_;
  std::string mount_point_;
  std::string uuid_;
  std::string device_;
  std::string mount_bin_;
  std::string umount_bin_;
};

}  // namespace zavik::testing
