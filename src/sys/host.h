// Facts about the machine asked of the kernel by system call: the host name,
// the CPUs this process may run on, and the space of a filesystem. Kernel
// files (/proc, /sys) are read through ProcFs instead.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zavik::sys {

// The host name as the kernel reports it (gethostname).
Result<std::string> Hostname();

// How many logical CPUs this process may run on: the size of its CPU
// affinity set, taken once when the program started (later changes of the
// affinity are not seen). At least 1.
int64_t StartupCPUCount();

// Size of a filesystem as statfs reports it, in bytes: the block count and
// the blocks available to unprivileged users, each times the block size.
struct FilesystemSpace {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};

// The space of the filesystem holding path. Errors read "statfs PATH: ..."
// and answer IsNotFound() when path does not exist.
Result<FilesystemSpace> StatFilesystemSpace(const std::string& path);

}  // namespace zavik::sys
