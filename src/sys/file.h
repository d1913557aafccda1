// File access used by every package that keeps state on disk.
//
// Modes follow one rule: directories the system creates are 0750 (parents
// included), files 0640, credentials 0600. Every state file is replaced
// atomically by WriteFileAtomic, so a crash leaves either the old or the new
// contents, never a truncated file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zavik::sys {

inline constexpr mode_t kDirMode = 0750;
inline constexpr mode_t kFileMode = 0640;
inline constexpr mode_t kSecretFileMode = 0600;

// The whole file. Errors read "open PATH: no such file or directory" and
// answer IsNotFound() when the file does not exist.
Result<std::string> ReadFile(const std::string& path);

// Creates path and any missing parents with kDirMode. An existing directory
// is fine; an existing non-directory is an error ("mkdir PATH: not a
// directory").
Result<void> MkdirAll(const std::string& path, mode_t mode = kDirMode);

// Writes data to a temporary file beside PATH (PATH.tmp.XXXXXX, mode as
// given), flushes it to disk, renames it over PATH and flushes the
// directory. On failure PATH is unchanged and the temporary file is removed.
// Concurrent writers of one PATH never disturb each other; the last rename
// wins. The parent directory must exist.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             mode_t mode = kFileMode);

// True when something exists at path (any type, symbolic links not followed).
bool Exists(const std::string& path);

// The directory part of a path ("a/b/c" gives "a/b", "c" gives ".").
std::string Dir(const std::string& path);
// path joined to name with one "/".
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace zavik::sys
