// Digests of published files, remembered so that a file that has not changed
// since it was last hashed is not read again at the job's next state
// change. A file is taken as unchanged while its stamp is: device, inode,
// size, and the modification and change times in nanoseconds. Any write,
// truncation, rename over it or change of its metadata changes the stamp,
// and the file is hashed again.
//
// Process-wide and safe for concurrent use. Holds at most kMaxDigests
// entries, dropping the oldest.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "sys/file.h"

namespace zavik::workspace {

inline constexpr size_t kMaxDigests = 4096;

struct FileStamp {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t SizeBytes = 0;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;
  auto operator<=>(const FileStamp&) const = default;
};

// The stamp of name in dir itself (a symbolic link is not followed): "lstat
// PATH: ...", IsNotFound() for a missing file.
Result<FileStamp> StampOf(const sys::Directory& dir, const std::string& name);
// The stamp of an open file.
Result<FileStamp> StampOfFd(int fd, const std::string& path);

// Records the SHA-256 digest of the file whose stamp this is (for example
// one taken while the file was written).
void RememberDigest(const FileStamp& stamp, const std::string& sha256);

// The digest recorded for exactly this stamp, if any.
std::optional<std::string> RememberedDigest(const FileStamp& stamp);

// The digest of the file name in dir: the remembered one when its stamp is
// unchanged, otherwise read and hashed (and remembered when the file did not
// change while it was read). `before`, when given, is the stamp the caller
// saw before it linked the file elsewhere: a link changes only the change
// time, so a digest remembered for `before` still holds when nothing but the
// change time differs. A symbolic link is never followed. Errors:
// StampOf's and sys::FileSHA256's.
Result<std::string> FileDigest(const sys::Directory& dir, const std::string& name,
                               const std::optional<FileStamp>& before = std::nullopt);

}  // namespace zavik::workspace
