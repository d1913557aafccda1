// Read-only views that help an administrator choose storage: the real,
// disk-backed filesystems mounted now, and the machine's disks and
// partitions. Stateless; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sys/env.h"

namespace zavik::storage {

// One mounted filesystem.
struct Mount {
  std::string Device;      // mount source below /dev/, escapes decoded
  std::string MountPoint;  // escapes decoded
  std::string FSType;
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;  // available to unprivileged users
  bool Selected = false;   // the selected path lies within MountPoint
};

// One disk or partition as lsblk reports it.
struct BlockDevice {
  std::string Name;
  std::string Path;
  uint64_t SizeBytes = 0;
  std::string FSType;
  std::string Type;  // "disk" or "part"
  std::vector<std::string> MountPoints;
  std::string Model;
  std::string UUID;
};

// Keys "device", "mount_point", "fs_type", "total_bytes", "free_bytes",
// "selected", always all present.
Json ToJson(const Mount& m);
Result<void> FromJson(const Json& j, Mount& m);
// Keys "name", "path", "size_bytes", "fs_type", "type", "mount_points",
// "model", "uuid"; fs_type, mount_points, model and uuid only when not empty.
Json ToJson(const BlockDevice& d);
Result<void> FromJson(const Json& j, BlockDevice& d);

// The mounts of env.proc's "/proc/self/mounts" whose source lies below /dev/,
// loop devices included (pseudo filesystems, squashfs among them, left
// out), and whose mount point can be measured, one per source (the last selected mount of a device, else its
// first-seen shortest mount point), sorted by Device. selectedPath is
// normalized first; when that fails nothing is marked selected. Fails only
// when the mount table cannot be read, or holds a line longer than 65536
// bytes ("read PATH: mount table line longer than 65536 bytes").
Result<std::vector<Mount>> List(const std::string& selectedPath, const sys::Env& env);

// The disks and partitions lsblk reports (other node types such as loop,
// rom or lvm are left out, their children still listed), sorted by Path.
// Errors: "lsblk is required to enumerate block devices" when it is not on
// PATH, "lsblk: <exit status>: <stderr>" when it fails, and the decoder's
// error for output that is not the expected JSON.
Result<std::vector<BlockDevice>> Devices(const sys::Env& env);

}  // namespace zavik::storage
