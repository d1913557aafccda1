// Test support: filesystems that storage verification accepts as verified
// storage of their own, for tests of code that must only write there (jobs,
// workspaces, containers).
//
// A Volume is either a LoopMount (loop_mount.h: a real ext4 filesystem, root
// needed) or a FakeVolume (a plain directory, any user). Storage checks must
// be made through the volume's Env, which for a fake one answers findmnt;
// everything else (files, sizes, links, other programs) is the machine's.
#pragma once

#include <atomic>
#include <string>

#include "base/error.h"
#include "sys/env.h"
#include "testing/fake_processes.h"
#include "testing/temp_dir.h"

namespace zavik::testing {

class Volume {
 public:
  virtual ~Volume() = default;

  // The real path the filesystem is (or would be) mounted on.
  virtual const std::string& MountPoint() const = 0;
  // The filesystem's UUID, fixed for the life of the volume.
  virtual const std::string& UUID() const = 0;
  // Takes the filesystem away, leaving the empty mount point directory, as a
  // disk that failed to mount would; Mount brings the same contents back.
  virtual Result<void> Unmount() = 0;
  virtual Result<void> Mount() = 0;
  // The environment whose storage checks see this volume. The object must
  // outlive every use of the environment.
  virtual sys::Env Env() const = 0;
};

// A fresh random (version 4) UUID in its usual text form.
std::string RandomUUID();

// A plain temporary directory passed off as a filesystem of its own: while
// mounted, the findmnt of Env() names the device /dev/fake0, type ext4 and
// UUID() for every path; once unmounted (the contents moved aside) it names
// the system disk, another UUID. Any path answers alike because storage
// checks key what findmnt said by the real device number, which is the same
// inside and outside the directory; a test that needs two filesystems told
// apart needs LoopMounts. Other programs run for real. Safe to ask from any
// thread; Unmount and Mount are for the test's own thread.
class FakeVolume : public Volume {
 public:
  FakeVolume();

  const std::string& MountPoint() const override { return mount_point_; }
  const std::string& UUID() const override { return uuid_; }
  // Unmount moves the mount point's contents aside and leaves it empty.
  Result<void> Unmount() override;
  Result<void> Mount() override;
  sys::Env Env() const override { return programs_.MakeEnv(); }

  // The findmnt of Env(), for a FakeProcessRunner of a test's own.
  FakeProcessRunner::Program Findmnt() const;

 private:
  TempDir dir_{"volume"};
  std::string mount_point_;
  std::string hidden_;  // where the contents wait while unmounted
  std::string uuid_;
  std::atomic<bool> mounted_{true};
  mutable FakeProcessRunner programs_;  // findmnt, then the machine's
};

}  // namespace zavik::testing
