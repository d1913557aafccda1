// Reading and writing the small control files of the cgroup filesystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zavik::cgroups {

// A control file holds a few lines; cgroup.procs of a large group is the
// longest one read.
inline constexpr size_t kMaxControlFileBytes = 1 << 20;

// The file's text, at most kMaxControlFileBytes of it. Errors name the path
// and answer IsNotFound() when it does not exist.
Result<std::string> ReadControl(const std::string& path);

// Writes value to the file in one write, as the kernel expects ("write
// VALUE to PATH: ..."). A symbolic link is not followed.
Result<void> WriteControl(const std::string& path, std::string_view value);

// The number after "key " on a line of a flat-keyed file (memory.events,
// cpu.stat, memory.oom_control); unset when no line has the key.
std::optional<uint64_t> KeyedValue(std::string_view text, std::string_view key);

// True when path names a directory (symbolic links not followed).
bool IsDirectory(const std::string& path);

}  // namespace zavik::cgroups
